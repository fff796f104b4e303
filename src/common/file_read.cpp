#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace qn {
namespace {

Error errno_error(int code) { return make_error(std::system_category().message(code)); }

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);

  // Size the buffer from the file, but keep reading to the end: the file
  // may grow or shrink between fstat and read.
  std::string out;
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  std::size_t want = sized ? static_cast<std::size_t>(st.st_size) : 0;
  out.resize(want + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2 + 4096);
    const std::size_t room = out.size() - have;
    const ssize_t n = ::read(fd, out.data() + have, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // A regular file reads short only at its end: no second call to see 0.
    // Files of procfs and sysfs claim size 0 and may read short before
    // their end, so they are read until read() says so.
    if (sized && static_cast<std::size_t>(n) < room) break;
  }
  out.resize(have);
  return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, SymbolicLinks links) {
  struct stat st {};
  const bool follow = links == SymbolicLinks::follow;
  // Looked at before it is opened: opening a device may already do something.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno_error(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The name may have been given to something else in between.
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  const Error too_large = make_error("larger than " + std::to_string(max_bytes) + " bytes");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large;

  // Room for what fstat said and one byte more, to see growth since then.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_bytes) return too_large;
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_regular_file(path, max_bytes);
}

}  // namespace qn
