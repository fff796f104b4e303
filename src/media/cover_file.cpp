/*
 * Keeps at most one current cover picture on disk and gives out its URL. `replace` writes a new
 * file before it drops the old one, and `remove`, which the destructor also calls, deletes the
 * last. A mutex guards the current path and the counter, so these calls may come from different
 * threads.
 */
#include "media/cover_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/fd_write.h"
#include "common/paths.h"
#include "common/unix_socket.h"

namespace qn {
namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

}  // namespace

std::optional<std::filesystem::path> cover_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value gives no folder, and `replace` then returns an error.
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return std::filesystem::path(runtime) / std::string(kIdentifier);
}

std::string file_url(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Bytes are taken as unsigned so that those above 127 index `kHex` correctly: a space (0x20)
  // becomes "%20", and the two UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

Result<std::string> CoverFile::replace(std::string_view image) {
  std::lock_guard lock(mutex_);
  if (!folder_) return make_error("no private runtime folder (XDG_RUNTIME_DIR) for the picture");
  if (Status ok = make_private_folder(*folder_, OpenFolder::close); !ok) return ok.error();
  const std::filesystem::path file =
      *folder_ / ("cover-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
  // O_EXCL makes the open fail if anything, even a link, already has this name, so no existing
  // file is overwritten.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot write " + file.string() + ": " + errno_text(errno));
  Status written = write_all(fd, image);
  ::close(fd);
  if (!written) {
    ::unlink(file.c_str());
    return written.error().context("cannot write " + file.string());
  }
  // Reached only after a complete write: a failed one leaves the previous picture and its URL
  // valid.
  if (current_) ::unlink(current_->c_str());
  current_ = file;
  return file_url(file);
}

void CoverFile::remove() {
  std::lock_guard lock(mutex_);
  if (current_) ::unlink(current_->c_str());
  current_.reset();
}

std::optional<std::filesystem::path> CoverFile::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace qn
