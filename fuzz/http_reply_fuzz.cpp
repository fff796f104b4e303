// A service's reply headers on their way to the page: the raw header block
// is cut into lines as libcurl hands them over, read into headers, and made
// into the page's reply. What reaches the web view has token names, values
// without control characters (no header can be smuggled in), none of the
// dropped hop-by-hop or transport headers, each name's values together, and
// no Location that still points at the service's API. The same headers then
// go through the response cache's rules, as a reply to keep and as a page's
// request: an entry is only ever made of a plain 200 without cookies.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "fuzz_check.h"
#include "serve/api_proxy.h"
#include "serve/response_cache.h"

namespace {

constexpr std::string_view kService = "https://api.example.com";

constexpr std::array<std::string_view, 7> kDropped = {
    "alt-svc", "connection", "keep-alive", "content-length", "content-encoding", "transfer-encoding",
    "strict-transport-security"};

// The status code of a status line ("HTTP/1.1 204 No Content"), 0 if none.
int status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (const char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qn::HttpResponse response;
  bool block_open = false;
  for (std::size_t start = 0; start < input.size();) {
    const auto lf = input.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? input.size() : lf + 1;
    const std::string_view line = input.substr(start, end - start);
    if (line.starts_with("HTTP/")) response.status = status_of(line);
    qn::take_header_line(line, response.headers, block_open);
    start = end;
  }
  for (const auto& [name, value] : response.headers) {
    QN_FUZZ_CHECK(!name.empty() && !std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    QN_FUZZ_CHECK(value.find('\n') == std::string::npos);
  }

  const int status = response.status;
  const std::size_t received = response.headers.size();
  const auto reply = qn::reply_for_page(std::move(response), kService);
  if (!reply) return 0;
  QN_FUZZ_CHECK(reply->status == status && reply->headers.size() <= received);
  std::set<std::string> finished;
  std::string current;
  for (const auto& [name, value] : reply->headers) {
    QN_FUZZ_CHECK(qn::is_http_token(name));
    QN_FUZZ_CHECK(std::find(kDropped.begin(), kDropped.end(), name) == kDropped.end());
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      QN_FUZZ_CHECK((u >= 0x20 || u == '\t') && u != 0x7F);
    }
    if (name != current) {
      QN_FUZZ_CHECK(finished.insert(name).second);
      current = name;
    }
    if (name == "location") QN_FUZZ_CHECK(!value.starts_with(std::string(kService) + "/api/"));
  }

  const auto entry = qn::ResponseCache::make_entry(*reply, std::chrono::steady_clock::time_point{});
  if (entry) {
    QN_FUZZ_CHECK(entry->status == 200 && !qn::find_header(entry->headers, "set-cookie"));
    QN_FUZZ_CHECK(entry->fresh_for.count() >= 0 && entry->stale_for.count() >= 0);
  }
  if (const auto key = qn::cache_key("/api/v1/me", reply->headers)) QN_FUZZ_CHECK(key->ends_with(" /api/v1/me"));
  (void)qn::request_wants_fresh(reply->headers);
  return 0;
}
