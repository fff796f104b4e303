#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/fd_write.h"

namespace qn {
namespace fs = std::filesystem;

namespace {

Error io_error(const char* what, const fs::path& path, int err) {
  return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  // A name of our own next to the target, so two writers never share one.
  std::random_device rd;
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return io_error("could not create", temp, errno);
  Status written = write_all(fd, bytes);
  int err = 0;
  if (!written) {
    err = EIO;
  } else if (::fsync(fd) != 0) {
    err = errno;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (!written || err != 0) {
    ::unlink(temp.c_str());
    if (!written) return written.error().context("could not write " + path.string());
    return io_error("could not write", path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return io_error("could not replace", path, err);
  }
  // The rename itself reaches the disk with the folder's entry.
  flush_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return {};
}

void flush_folder(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

}  // namespace qn
