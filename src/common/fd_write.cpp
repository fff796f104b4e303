/*
 * Two loops that write a buffer piece by piece, dropping from the view what the kernel took. One
 * reports failure to its caller, the other gives up silently.
 */
#include "common/fd_write.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qn {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(std::strerror(errno));
    // Zero sets no errno, and trying again could loop forever.
    if (n == 0) return make_error("nothing was written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void write_within(int fd, std::string_view bytes, int patience_ms) noexcept {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, patience_ms);
    // An interrupted wait starts over with the full patience.
    if (ready < 0 && errno == EINTR) continue;
    // A timeout, a poll error or no POLLOUT abandons the rest.
    if (ready <= 0 || (p.revents & POLLOUT) == 0) return;
    // Room for one page at least: a write of up to PIPE_BUF bytes then
    // completes at once.
    const std::size_t piece = bytes.size() < PIPE_BUF ? bytes.size() : PIPE_BUF;
    const ssize_t n = ::write(fd, bytes.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qn
