#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Where a write lands: a symbolic link (the user's own, to a file kept
// elsewhere) is followed to its target, which may not exist yet. A chain
// that does not end is left to the rename, which replaces the first link.
fs::path write_target(const fs::path& path) {
  fs::path target = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec) return target;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return target;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return path;
}

}  // namespace

Status write_file_atomically(const fs::path& link_or_file, std::string_view bytes) {
  const fs::path path = write_target(link_or_file);
  // A name of our own next to the target, so two writers never share one.
  std::random_device rd;
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return io_error("could not create", temp, errno);
  int err = 0;
  // The permission bits of the file it replaces (a record the user closed
  // to others stays closed), but always readable and writable by the user:
  // a record the program cannot read back would be lost at every start.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd, (old.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
    err = errno;
  }
  Status written = write_all(fd, bytes);
  if (err != 0) {
    // fchmod's failure stands.
  } else if (!written) {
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
