#pragma once
// The custom scheme `qn` on a WebKit web context: registered as secure and
// CORS-enabled, each request handed to the program with its method, headers
// and body, and answered (from any thread) with status, headers and body.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "common/main_thread.h"
#include "serve/scheme.h"

namespace qn {

using SchemeHandler = std::function<void(SchemeRequest, Responder)>;

// Must run before the first web view of `context` exists. `main_thread`
// carries the answers back to the GTK thread.
void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                     MainThread& main_thread);

}  // namespace qn
