#pragma once
// The handler of the custom scheme `qn`: requests under /api go to the API
// proxy as a task on the runtime, every other request to the asset server on
// the blocking pool. It returns at once; the task answers through the
// responder, exactly once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/memory_trim.h"
#include "common/runtime.h"
#include "serve/api.h"
#include "platform/scheme_exchange.h"

namespace qn {

// Answers one file request; runs on the blocking pool.
using AssetServe = std::function<SchemeResponse(const std::string& path, bool is_document)>;

// Whether the path is "/api" or below "/api/".
bool is_api_path(std::string_view path);

// Whether a file request is a page load. Sec-Fetch-Dest decides when it is
// present and text; otherwise an Accept that begins with "text/html" (the
// Linux web view sends no Sec-Fetch-* headers, only that Accept for
// documents and frames).
bool is_document(const HttpHeaders& headers);

class Router {
 public:
  // `api` must outlive the router; nullptr means the state is missing, which
  // is fatal at the first API request.
  Router(Runtime& runtime, const Api* api, AssetServe serve_asset);

  // Large request and reply bodies are noted with `trim`, which gives the
  // allocator's unused memory back once requests have gone quiet.
  void route_request(SchemeRequest request, Responder responder) const;

 private:
  Runtime& runtime_;
  const Api* api_;
  AssetServe serve_asset_;
  std::shared_ptr<MemoryTrim> trim_;
};

// The body of a file request's blocking job: answers it from the asset
// server. A server that throws leaves the responder to answer 500 when the
// job drops it.
void serve_asset_task(const AssetServe& serve_asset, const std::string& path, bool is_document,
                      const Responder& responder);

}  // namespace qn
