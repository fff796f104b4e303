/*
 * Supplies the steps of a channel check as functions that share no state: one picks the address,
 * two set up the client and its requests, one parses the reply, and the last compares the
 * program's version with the minimum that reply names.
 */
#include "web_updates/channel.h"

#include <cstdlib>

#include "common/json_read.h"
#include "common/text.h"
#include "web_updates/bundle_version.h"

namespace qn {

Result<Channel> read_channel(std::string_view body) {
  Channel c;
  Status s = json::read_object(body, {
                                         json::required(json::field("version", c.version)),
                                         json::required(json::field("url", c.url)),
                                         json::required(json::field("size", c.size)),
                                         json::required(json::field("sha256", c.sha256)),
                                         json::required(json::field("signature", c.signature)),
                                         json::required(json::field("minDesktop", c.min_desktop)),
                                     });
  if (!s) return s.error();
  return c;
}

Result<Url> channel_url(std::string_view default_url) {
  const char* value = std::getenv(std::string(kWebChannelEnv).c_str());
  // A value that is not UTF-8 counts as unset, but an empty one is still parsed as an address. The
  // default returns here, before the scheme rules below.
  if (value == nullptr || !is_valid_utf8(value)) return Url::parse(default_url);
  auto url = Url::parse(value);
  if (!url) return url.error().context(kWebChannelEnv);
  if (url->scheme() == "https") return url;
  if (url->scheme() == "http" && is_loopback_host(url->host())) return url;
  return make_error(std::string(kWebChannelEnv) + " must be https, or http on this computer");
}

Result<HttpClient> bundle_http_client(std::chrono::milliseconds total_timeout, const std::string& ca_file) {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = total_timeout;
  options.ca_file = ca_file;
  return HttpClient::create(options);
}

HttpRequestOptions bundle_request_options() {
  HttpRequestOptions options;
  options.max_redirects = 10;
  options.total_timeout = std::chrono::seconds(600);
  return options;
}

bool desktop_satisfies(const SemVer& program, std::string_view min_desktop) {
  std::string_view rest = trim_white_space(min_desktop);
  std::uint64_t numbers[3] = {};
  int count = 0;
  while (true) {
    const auto dot = rest.find('.');
    // Without a dot, substr takes all that is left. "1.2.x" stops with two numbers and fails,
    // while "1.2.3.x" stops with three and passes.
    const auto number = parse_bundle_version(rest.substr(0, dot));
    if (!number) break;
    if (count == 3) return false;  // a fourth number
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != 3) return false;
  const std::uint64_t have[3] = {program.major, program.minor, program.patch};
  for (int i = 0; i < 3; ++i) {
    // The first difference decides, so 1.10.0 satisfies 1.9.5 on the second number and the third
    // is not looked at.
    if (have[i] != numbers[i]) return have[i] > numbers[i];
  }
  return true;
}

}  // namespace qn
