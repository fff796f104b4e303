#pragma once
// Writing a whole buffer to a file descriptor.

#include <string_view>

#include "common/error.h"

namespace qn {

// Writes all of `bytes`, again after short writes and interruptions. The
// error is the system's text. On a descriptor opened for appending, or a
// pipe with at most PIPE_BUF bytes, a single write() carries the whole
// buffer, so concurrent writers' lines do not interleave.
Status write_all(int fd, std::string_view bytes);

// Writes what `fd` takes within `patience_ms` milliseconds per piece of at
// most PIPE_BUF bytes, waiting in poll() for room before each: a pipe that
// nobody reads any more loses the rest instead of holding the caller.
// Async-signal-safe (poll, write); for the way out of a crash.
void write_within(int fd, std::string_view bytes, int patience_ms) noexcept;

}  // namespace qn
