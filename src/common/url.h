#pragma once
// URLs parsed and written out by the WHATWG URL Standard, the rules browsers
// (and the web view) use, so that the program and the page agree on what an
// address means.
//
// Usage:
//   auto u = qn::Url::parse("HTTPS://Example.COM:443/a/../b?x#y");
//   if (!u) return u.error().context("channel address");
//   u->href();      // "https://example.com/b?x#y"
//   u->scheme();    // "https"            (lower case, no ":")
//   u->host();      // "example.com"      (lower case; "[::1]" for IPv6)
//   u->port();      // nullopt            (a default port is dropped)
//   u->origin();    // "https://example.com"
//   auto rel = qn::Url::parse("bundles/17.tar.gz", *u);   // relative to u
//
// Custom schemes parse too: "qn://localhost/x" has host "localhost" and path
// "/x"; "qnvarnolt:" and "mailto:a@b.c" have no host and an opaque path.
// Note that the Standard gives every scheme other than http, https, ws, wss,
// ftp (and blob: of those) the opaque origin "null", "qn://localhost"
// included: test a local page by scheme() and host(), not by origin().
//
// Hosts: ASCII domains are lower-cased, percent-escapes in them decoded;
// IPv4 addresses in any of the Standard's forms become dotted decimal
// ("http://0x7f.1/" is 127.0.0.1); IPv6 addresses are written compressed.
// "xn--" labels are checked to be valid Punycode. Hosts that hold other
// non-ASCII characters are refused ("international domain names are not
// supported"): the Unicode mapping tables they need are not carried.
// Input that is not valid UTF-8 is read with U+FFFD in place of bad bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qn {

class Url {
 public:
  // An absolute URL. Errors: "relative URL without a base", "empty host",
  // "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
  // "invalid domain character", "invalid international domain name",
  // "international domain names are not supported", "missing host after
  // user information".
  static Result<Url> parse(std::string_view input);
  // `input` resolved against `base` (an absolute URL is taken as it is).
  static Result<Url> parse(std::string_view input, const Url& base);

  // The whole URL in its serialised form.
  [[nodiscard]] const std::string& href() const { return href_; }
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // Percent-encoded, empty when absent.
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  // Serialised host; empty when there is none (see has_host) or it is empty.
  [[nodiscard]] const std::string& host() const { return host_; }
  // False for URLs like "mailto:x" and "qnvarnolt:"; "file:///p" has an
  // (empty) host.
  [[nodiscard]] bool has_host() const { return has_host_; }
  // The port written in the URL, unless it is the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  // port(), else the default port of the scheme (80, 443, 21), else none.
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
  // Serialised path: "/a/b", "" for "foo://h", or an opaque path ("blank" in
  // "about:blank", "a@b.c" in "mailto:a@b.c"). Percent-escapes kept.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
  // Without the leading "?" / "#"; none when the URL has no "?" / "#".
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
  // The path, then "?" and the query when there is one: the request target.
  [[nodiscard]] std::string path_and_query() const;
  // http, https, ws, wss, ftp, file.
  [[nodiscard]] bool is_special() const;
  // "scheme://host[:port]" for http, https, ws, wss, ftp and blob: URLs of
  // those; "null" for every other URL.
  [[nodiscard]] std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  Url() = default;
  friend class UrlParser;
  void serialise();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  bool has_host_ = false;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// This computer's own addresses as a parsed host names them: "localhost",
// "[::1]", or an IPv4 address 127.x.y.z (dotted decimal, as the parser
// writes IPv4). A domain that merely begins "127." is not one of them.
bool is_loopback_host(std::string_view host);

}  // namespace qn
