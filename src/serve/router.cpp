#include "serve/router.h"

#include "common/fatal.h"
#include "serve/api_proxy.h"
#include "serve/response_cache.h"

namespace qn {

bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool is_document(const HeaderList& headers) {
  if (const std::string* dest = find_header(headers, "sec-fetch-dest"); dest != nullptr && is_visible_ascii(*dest)) {
    return *dest == "document";
  }
  const std::string* accept = find_header(headers, "accept");
  return accept != nullptr && is_visible_ascii(*accept) && accept->starts_with("text/html");
}

Router::Router(Runtime& runtime, const Api* api, AssetServe serve_asset)
    : runtime_(runtime), api_(api), serve_asset_(std::move(serve_asset)) {}

void Router::route_request(SchemeRequest request, Responder responder) const {
  std::string path(request_path(request.uri));
  if (is_api_path(path)) {
    if (api_ == nullptr) fatal("the Api state is not managed");
    runtime_.spawn(api_request_task(std::move(request), api_->client, api_->cache, api_->service_origin,
                                    std::move(responder)),
                   "api request");
    return;
  }
  const bool document = is_document(request.headers);
  runtime_.spawn(serve_asset_task(runtime_, serve_asset_, std::move(path), document, std::move(responder)),
                 "asset request");
}

Task<void> serve_asset_task(Runtime& runtime, AssetServe serve_asset, std::string path, bool is_document,
                            Responder responder) {
  // The answer is given on the blocking thread itself: nothing of the file's
  // work waits for a runtime worker.
  co_await runtime.blocking([&serve_asset, &path, is_document, &responder] {
    responder.respond(serve_asset(path, is_document));
  });
}

}  // namespace qn
