#include "serve/api_proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"

// GCC 12 mistakes asio's coroutine frame allocator for a mismatched pair in
// the larger coroutines below (a false positive; the frame's operator new and
// delete are asio's own matching pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qn {
namespace {

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (const auto n : names) {
    if (equals_ignore_ascii_case(name, n)) return true;
  }
  return false;
}

// Hop-by-hop headers, the client's own framing and encoding, and the two
// that name the page's origin (rewritten below) stay behind.
constexpr std::array<std::string_view, 10> kRequestDropped = {
    "host", "connection", "content-length", "transfer-encoding", "te",
    "upgrade", "accept-encoding", "keep-alive", "origin", "referer"};

// The body handed on is decoded and framed anew, and the service's transport
// policies concern its own origin, not the local one.
constexpr std::array<std::string_view, 7> kReplyDropped = {
    "alt-svc", "connection", "keep-alive", "content-length", "content-encoding",
    "transfer-encoding", "strict-transport-security"};

constexpr std::string_view kOfflineBody = R"({"success":false,"error":"Could not reach QN VARNOLT"})";

// Values may carry any byte but the control characters (tab aside).
bool is_valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string rewrite_location(const std::string& value, std::string_view service_origin) {
  if (!is_visible_ascii(value)) return {};
  const std::string_view v = value;
  if (v.size() >= service_origin.size() + 5 && v.starts_with(service_origin) &&
      v.substr(service_origin.size()).starts_with("/api/")) {
    return std::string(v.substr(service_origin.size()));
  }
  return value;
}

// For a request the page gave up: nobody reads it, and the service was not
// found unreachable, so no "[api] " line.
SchemeResponse cancelled_reply() {
  SchemeResponse r;
  r.status = 502;
  r.body = "request cancelled";
  return r;
}

SchemeResponse bad_reply() {
  SchemeResponse r;
  r.status = 502;
  r.body = "Bad reply";
  return r;
}

}  // namespace

std::optional<SchemeResponse> reply_for_page(HttpResponse&& from, std::string_view service_origin) {
  if (from.status < 100 || from.status > 999) return std::nullopt;
  SchemeResponse r;
  r.status = from.status;
  r.headers.reserve(from.headers.size());
  // All values of one name together, names in the order of their first
  // appearance, the way the reply's header map keeps them.
  std::vector<bool> taken(from.headers.size(), false);
  for (std::size_t i = 0; i < from.headers.size(); ++i) {
    if (taken[i]) continue;
    const std::string& name = from.headers[i].first;
    if (!is_http_token(name)) return std::nullopt;
    const bool dropped = is_one_of(name, kReplyDropped);
    const bool is_location = name == "location";
    for (std::size_t j = i; j < from.headers.size(); ++j) {
      if (taken[j] || from.headers[j].first != name) continue;
      taken[j] = true;
      if (dropped) continue;
      std::string value = std::move(from.headers[j].second);
      if (!is_valid_header_value(value)) return std::nullopt;
      if (is_location) value = rewrite_location(value, service_origin);
      r.headers.emplace_back(name, std::move(value));
    }
  }
  r.body = std::move(from.body);
  return r;
}

namespace {

void spawn_detached(asio::any_io_executor ex, Task<void> task, const char* name) {
  asio::co_spawn(ex, std::move(task), [name](std::exception_ptr error) {
    if (error) report_escaped_exception(error, name);
  });
}

}  // namespace

std::string request_path(std::string_view uri) {
  if (const auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos &&
                                               uri.find_first_of("/?#") > scheme_end) {
    uri.remove_prefix(scheme_end + 3);
    uri.remove_prefix(std::min(uri.find_first_of("/?#"), uri.size()));
  }
  uri = uri.substr(0, uri.find_first_of("?#"));
  return uri.empty() ? std::string("/") : std::string(uri);
}

std::string request_target(std::string_view uri) {
  std::string target(request_path(uri));
  const auto fragment = uri.find('#');
  const auto query = uri.substr(0, fragment).find('?');
  if (query != std::string_view::npos) target += uri.substr(query, fragment == std::string_view::npos ? fragment : fragment - query);
  return target;
}

SchemeResponse offline_reply(std::string_view cause) {
  std::string line = "[api] ";
  line += cause;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  SchemeResponse r;
  r.status = 502;
  r.headers = {{"Content-Type", "application/json"}, {"X-QN-Desktop", "offline"}};
  r.body = std::string(kOfflineBody);
  return r;
}

Task<SchemeResponse> forward_to_service(const HttpClient& client, const SchemeRequest& request,
                                        std::string_view service_origin, std::shared_ptr<Cancellation> gave_up) {
  HttpRequest out;
  out.method = request.method;
  out.url = std::string(service_origin) + request_target(request.uri);
  out.headers.reserve(request.headers.size() + 2);
  for (const auto& [name, value] : request.headers) {
    if (!is_one_of(name, kRequestDropped)) out.headers.emplace_back(name, value);
  }
  if (find_header(request.headers, "origin") != nullptr) out.headers.emplace_back("Origin", std::string(service_origin));
  if (const std::string* referer = find_header(request.headers, "referer"); referer != nullptr && is_visible_ascii(*referer)) {
    std::string value = *referer;
    if (const auto at = value.find(kLocalOrigin); at != std::string::npos) {
      value.replace(at, kLocalOrigin.size(), service_origin);
    }
    out.headers.emplace_back("Referer", std::move(value));
  }
  out.body = request.body;
  // A page that stopped waiting takes the transfer with it.
  Result<HttpResponse> sent = co_await client.send(std::move(out), gave_up);
  if (!sent && gave_up && gave_up->cancelled()) co_return cancelled_reply();
  if (!sent) co_return offline_reply(sent.error().text);
  auto reply = reply_for_page(std::move(sent).value(), service_origin);
  if (!reply) co_return bad_reply();
  co_return std::move(*reply);
}

SchemeRequest clone_request_for_refresh(const SchemeRequest& request) {
  SchemeRequest r;
  r.method = "GET";
  r.uri = request.uri;
  r.headers = request.headers;
  r.webview_label = request.webview_label;
  return r;
}

Task<void> api_request_task(SchemeRequest request, HttpClient client, std::shared_ptr<ResponseCache> cache,
                            std::string service_origin, Responder responder) {
  SchemeResponse reply;
  if (request.method == "GET") {
    const auto key = cache_key(request_target(request.uri), request.headers);
    bool answered = false;
    if (key && !request_wants_fresh(request.headers)) {
      CacheLookup hit = cache->lookup(*key);
      if (hit.kind == CacheLookup::Kind::Fresh) {
        reply = response_from_cache(*hit.entry, "hit");
        answered = true;
      } else if (hit.kind == CacheLookup::Kind::Stale) {
        if (cache->begin_refresh(*key)) {
          spawn_detached(co_await asio::this_coro::executor,
                         revalidate_task(clone_request_for_refresh(request), client, cache, service_origin, *key),
                         "cache refresh");
        }
        reply = response_from_cache(*hit.entry, "stale");
        answered = true;
      }
    }
    if (!answered) {
      reply = co_await forward_to_service(client, request, service_origin, responder.gave_up());
      if (key) cache->store(*key, reply);
    }
  } else if (request.method == "HEAD") {
    reply = co_await forward_to_service(client, request, service_origin, responder.gave_up());
  } else {
    // A write may change what any cached reply says.
    cache->clear();
    reply = co_await forward_to_service(client, request, service_origin, responder.gave_up());
    cache->clear();
  }
  cache.reset();
  { HttpClient released = std::move(client); }
  responder.respond(std::move(reply));
}

Task<void> revalidate_task(SchemeRequest request, HttpClient client, std::shared_ptr<ResponseCache> cache,
                           std::string service_origin, std::string key) {
  // The mark goes also when the refresh ends by an exception, or the key
  // would never be refreshed again.
  struct Unmark {
    ResponseCache& cache;
    const std::string& key;
    ~Unmark() { cache.finish_refresh(key); }
  } unmark{*cache, key};
  const SchemeResponse reply = co_await forward_to_service(client, request, service_origin);
  cache->store(key, reply);
}

}  // namespace qn
