#include "common/regular_file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn {

RegularFileOpen open_regular_for_append(const char* path, mode_t mode) noexcept {
  using Outcome = RegularFileOpen::Outcome;
  // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO), one with a
  // reader opens without waiting and is turned away below. It means nothing
  // for a regular file.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    const int err = errno;
    // ELOOP: the last component is a link; ENXIO: a FIFO nobody reads, or
    // a device without its driver; EISDIR: a folder.
    if (err == ELOOP || err == ENXIO || err == EISDIR) return {Outcome::not_regular, -1, err};
    return {Outcome::failed, -1, err};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return {Outcome::failed, -1, err};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {Outcome::not_regular, -1, 0};
  }
  return {Outcome::opened, fd, 0};
}

}  // namespace qn
