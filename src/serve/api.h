#pragma once
// The `Api` state: the one HTTP client and the one response cache that all
// traffic to the service shares, and the warm-up request sent at start-up.

#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/runtime.h"
#include "serve/response_cache.h"

namespace qn {

struct ApiSettings {
  std::string service_origin;  // "https://host", no trailing slash
  HttpClientOptions client;
  ResponseCache::Clock clock;  // the monotonic clock when empty
};

// The program's settings: the compiled-in service origin and the client's
// product time-outs.
ApiSettings release_api_settings();

struct Api {
  HttpClient client;
  std::shared_ptr<ResponseCache> cache;
  std::string service_origin;

  // Builds the client and an empty cache. A client that cannot be built is
  // a fatal error ("HTTP client: ...").
  static Api make(ApiSettings settings);
};

// Opens a connection to the service early, while the window still loads:
// a HEAD of "/robots.txt" whose outcome is dropped, never retried or logged.
void start_warm_up(Runtime& runtime, const Api& api);
Task<void> warm_up_task(HttpClient client, std::string url);

}  // namespace qn
