#include "common/log_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/fd_write.h"

namespace qn {

std::int64_t unix_seconds_now() noexcept {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : secs;
}

std::string format_log_entry(std::int64_t seconds, std::string_view version, std::string_view text) {
  std::string out;
  out.reserve(text.size() + version.size() + 32);
  out += '[';
  out += std::to_string(seconds);
  out += "] v";
  out += version;
  out += ' ';
  out += text;
  out += '\n';
  return out;
}

bool append_log_entry(const std::filesystem::path& dir, const char* file, std::string_view entry) noexcept {
  try {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    const std::string path = (dir / file).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write_all(fd, entry).ok();
    ::close(fd);
    return written;
  } catch (...) {
    return false;
  }
}

}  // namespace qn
