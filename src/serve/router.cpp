/*
 * Splits the scheme's requests by path: API paths become a task on the runtime, all others a job
 * on the blocking pool. Both get a wrapped responder that notes the reply's size before passing it
 * on. The work outlives route_request(), so whatever it needs is moved or copied into it.
 */
#include "serve/router.h"

#include "common/fatal.h"
#include "serve/api_proxy.h"
#include "serve/response_cache.h"

namespace qn {

// The slash matters: "/api/x" is an API path, while "/apiary" goes to the asset server.
bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool is_document(const HttpHeaders& headers) {
  // A readable Sec-Fetch-Dest settles it alone: "iframe" gives false even when Accept begins with
  // "text/html".
  if (const std::string* dest = find_header(headers, "sec-fetch-dest"); dest != nullptr && is_visible_ascii(*dest)) {
    return *dest == "document";
  }
  const std::string* accept = find_header(headers, "accept");
  return accept != nullptr && is_visible_ascii(*accept) && accept->starts_with("text/html");
}

Router::Router(Runtime& runtime, const Api* api, AssetServe serve_asset)
    : runtime_(runtime), api_(api), serve_asset_(std::move(serve_asset)), trim_(std::make_shared<MemoryTrim>(runtime)) {}

void Router::route_request(SchemeRequest request, Responder answer) const {
  trim_->note(request.body.size());
  // Fetched before `answer` moves into the lambda below, so the wrapped responder still tells when
  // the asker has given up.
  std::shared_ptr<Cancellation> gave_up = answer.gave_up();
  Responder responder(
      [trim = trim_, answer = std::move(answer)](SchemeResponse response) {
        // The size is read before the response is moved away.
        trim->note(response.body.size());
        answer.respond(std::move(response));
      },
      std::move(gave_up));
  // An own copy that the blocking job can keep after `request` is gone.
  std::string path(request_path(request.uri));
  if (is_api_path(path)) {
    if (api_ == nullptr) fatal("the Api state is not managed");
    runtime_.spawn(api_request_task(std::move(request), api_->client, api_->cache, api_->service_origin,
                                    std::move(responder)),
                   "api request");
    return;
  }
  const bool document = is_document(request.headers);
  // Straight onto the blocking pool, which gives the request a thread of its
  // own: no hop through a runtime worker, and no file request waits behind
  // another one's slow read.
  runtime_.spawn_blocking([serve = serve_asset_, path = std::move(path), document,
                           responder = std::move(responder)] { serve_asset_task(serve, path, document, responder); },
                          "asset request");
}

void serve_asset_task(const AssetServe& serve_asset, const std::string& path, bool is_document,
                      const Responder& responder) {
  responder.respond(serve_asset(path, is_document));
}

}  // namespace qn
