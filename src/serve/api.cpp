/*
 * Moves the settings' parts into one client and cache, which requests then share, and spawns the
 * warm-up as a separate task.
 */
#include "serve/api.h"

#include "common/fatal.h"
#include "context/config.h"

namespace qn {

ApiSettings release_api_settings() {
  ApiSettings s;
  s.service_origin = release_settings().service_origin;
  return s;
}

Api Api::make(ApiSettings settings) {
  auto client = HttpClient::create(std::move(settings.client));
  // Taking the value below relies on `fatal` not returning.
  if (!client) fatal(client.error().text);
  return Api{std::move(client).value(), ResponseCache::create(std::move(settings.clock)),
             std::move(settings.service_origin)};
}

void start_warm_up(Runtime& runtime, const Api& api) {
  runtime.spawn(warm_up_task(api.client, api.service_origin + "/robots.txt"), "warm-up");
}

// Parameters are taken by value so the suspended coroutine owns them after `start_warm_up`
// returns.
Task<void> warm_up_task(HttpClient client, std::string url) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = std::move(url);
  (void)co_await client.send(std::move(request));
}

}  // namespace qn
