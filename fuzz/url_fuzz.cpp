// Addresses from links, settings and servers. The input is one URL, or a
// base URL, a line feed and a URL relative to it. Whatever parses must
// serialise to a text that parses again to the same URL, and that text
// must not change on the way (the program and the page keep URLs as text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/url.h"
#include "fuzz_check.h"

namespace {

void check_round_trip(const qn::Url& url) {
  const auto again = qn::Url::parse(url.href());
  if (!again) {
    std::fprintf(stderr, "href %s does not parse: %s\n", url.href().c_str(), again.error().text.c_str());
  } else if (again->href() != url.href()) {
    std::fprintf(stderr, "href %s reads back as %s\n", url.href().c_str(), again->href().c_str());
  }
  QN_FUZZ_CHECK(again && *again == url);
  QN_FUZZ_CHECK(again->scheme() == url.scheme() && again->host() == url.host() && again->port() == url.port() &&
                again->path() == url.path() && again->query() == url.query() &&
                again->fragment() == url.fragment() && again->has_host() == url.has_host());
  // The other views must be computable for every URL.
  (void)url.origin();
  (void)url.path_and_query();
  (void)url.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) {
    if (auto url = qn::Url::parse(input)) check_round_trip(*url);
    return 0;
  }
  auto base = qn::Url::parse(input.substr(0, newline));
  if (!base) return 0;
  check_round_trip(*base);
  if (auto url = qn::Url::parse(input.substr(newline + 1), *base)) check_round_trip(*url);
  return 0;
}
