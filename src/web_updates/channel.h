#pragma once
// The web channel: the small JSON document on the media host that names the
// newest web bundle, the address it is fetched from, the settings of the
// requests that fetch it and its archive, and whether this program is new
// enough for the bundle it names.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/semver.h"
#include "common/url.h"

namespace qn {

inline constexpr std::string_view kWebChannelEnv = "QN_DESKTOP_WEB_CHANNEL";

struct Channel {
  std::string version;     // the bundle version; judged by the check, not here
  std::string url;         // the archive, absolute or relative to the channel
  std::uint64_t size = 0;  // exact length of the archive
  std::string sha256;      // hexadecimal
  std::string signature;   // base64 of the minisign signature file
  std::string min_desktop; // "minDesktop"
};

// One JSON object with the six keys (others skipped): the strings must be
// JSON strings, `size` a JSON integer within 64 bits. Errors name the
// problem and its place ("missing field `signature` at line 1 column 80").
Result<Channel> read_channel(std::string_view body);

// The channel address: QN_DESKTOP_WEB_CHANNEL when it is set (https, or http
// to this computer only), else `default_url`. Reads the environment on
// every call.
Result<Url> channel_url(std::string_view default_url);

// The client for one check: the channel request and the archive download
// (15 s to connect, `total_timeout` for a whole request). `ca_file` adds
// trust anchors (tests with a private CA).
Result<HttpClient> bundle_http_client(std::chrono::milliseconds total_timeout = std::chrono::seconds(600),
                                      const std::string& ca_file = {});
// The options of both requests: up to 10 redirects (to http and https),
// 600 s for the whole request.
HttpRequestOptions bundle_request_options();

// Whether the program version reaches `min_desktop`: exactly three
// dot-separated bundle-version numbers (white space around the text
// ignored; counting stops at the first piece that is not one), compared in
// order. Anything else is not satisfied.
bool desktop_satisfies(const SemVer& program, std::string_view min_desktop);

}  // namespace qn
