#pragma once
// Reads the body of a `qn` request without holding up the window: GLib reads
// the stream in chunks on its worker threads (WebKit's body stream has no
// reads of its own that could wait on the main loop), the main thread only
// collects them.
//
// Memory: a body declared over the cap is refused before anything is read;
// every body takes its share of the budget for bodies in flight before it
// grows (none left: the body is turned away as busy), and keeps it until its
// last holder lets go; the bytes land in one buffer sized up front, so they
// are never copied on the way in, nor on the way out (the body is shared).

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/body_budget.h"
#include "common/http_body.h"

namespace qn {

struct BodyRead {
  enum class Outcome { kComplete, kTooLarge, kBusy, kFailed };
  Outcome outcome = Outcome::kComplete;
  HttpBody body;      // the whole body when complete; holds its share of the budget
  std::string error;  // the stream's error text when failed
};

struct BodyLimits {
  std::size_t max_bytes = 0;             // more ends the read with kTooLarge
  std::optional<std::size_t> declared;   // the request's Content-Length, when it gave one
  BodyBudget budget{0};                  // bodies in flight, shared with other requests
};

// Starts reading `stream` to its end and calls `done` once, on the thread
// whose main context was current here (the main thread for scheme
// requests); a body declared over the cap, or with no room in the budget,
// is answered before this returns. Takes its own reference to the stream.
void read_body_async(GInputStream* stream, const BodyLimits& limits, std::function<void(BodyRead)> done);

// The value of a Content-Length header: digits only, no sign or blank;
// none otherwise.
std::optional<std::size_t> parse_content_length(std::string_view value);

}  // namespace qn
