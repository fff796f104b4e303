#pragma once
// The custom scheme `qn` on a WebKit web context: registered as secure and
// CORS-enabled, each request handed to the program with its method, headers
// and body, and answered (from any thread) with status, headers and body.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "common/main_thread.h"
#include "platform/scheme_exchange.h"

namespace qn {

using SchemeHandler = std::function<void(SchemeRequest, Responder)>;

// The requests of a scheme that came and are not answered yet, so that the
// way out can wait for those a leaving page started. Main thread only.
class SchemeTraffic {
 public:
  [[nodiscard]] int in_flight() const { return in_flight_; }
  // Runs `idle` once no request is in flight: at once when none is, else
  // when the last one is answered. A later call replaces an earlier one.
  void when_idle(std::function<void()> idle);

  void began() { ++in_flight_; }
  void ended();

 private:
  int in_flight_ = 0;
  std::function<void()> idle_;
};

// Must run before the first web view of `context` exists. `main_thread`
// carries the answers back to the GTK thread; `traffic` (which outlives the
// context) counts the requests until they are answered.
//
// A request that carries an Origin other than `body_origin` is answered 403
// without its body being read: WebKit ends the process when a body built
// from a Blob, File or FormData is read, and only pages of `body_origin` run
// the script that turns such bodies into bytes first (workers and frames of
// other origins don't).
void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                     MainThread& main_thread, std::string body_origin, SchemeTraffic& traffic);

}  // namespace qn
