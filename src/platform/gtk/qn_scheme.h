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
//
// A request that carries an Origin other than `body_origin` is answered 403
// without its body being read: WebKit ends the process when a body built
// from a Blob, File or FormData is read, and only pages of `body_origin` run
// the script that turns such bodies into bytes first (workers and frames of
// other origins don't).
void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                     MainThread& main_thread, std::string body_origin);

}  // namespace qn
