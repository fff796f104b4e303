#pragma once
// Reads the body of a `qn` request without holding up the window: GLib reads
// the stream in chunks on its worker threads (WebKit's body stream has no
// reads of its own that could wait on the main loop), the main thread only
// collects them, and a body beyond the cap is refused before it is whole.

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <string>

namespace qn {

struct BodyRead {
  enum class Outcome { kComplete, kTooLarge, kFailed };
  Outcome outcome = Outcome::kComplete;
  std::string body;   // the whole body when complete
  std::string error;  // the stream's error text when failed
};

// Starts reading `stream` to its end and calls `done` once, on the thread
// whose main context was current here (the main thread for scheme
// requests). Takes its own reference to the stream. More than `max_bytes`
// ends the read with kTooLarge.
void read_body_async(GInputStream* stream, std::size_t max_bytes, std::function<void(BodyRead)> done);

}  // namespace qn
