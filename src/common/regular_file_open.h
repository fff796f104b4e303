#pragma once
// Opening one of the program's own files for appending when whatever lies at
// its path may be hostile: a FIFO that would block open() or write() for
// ever, a link to somebody else's file, a device. The open never blocks and
// never follows a link in the last component; only a regular file is kept.
//
// Async-signal-safe (open, fstat, close only): the crash-signal path uses it.

#include <sys/types.h>

namespace qn {

struct RegularFileOpen {
  enum class Outcome {
    opened,       // `fd` is the file, opened for appending
    not_regular,  // a FIFO, a link, a folder, a device: nothing to write to
    failed,       // open() failed otherwise; `error` is its errno
  };
  Outcome outcome = Outcome::failed;
  int fd = -1;
  int error = 0;
};

// Opens `path` write-only for appending, creating a regular file with `mode`
// when nothing is there. The caller closes `fd`.
RegularFileOpen open_regular_for_append(const char* path, mode_t mode) noexcept;

}  // namespace qn
