/*
 * Builds a log line as one finished string, then appends it to a regular file through a single
 * write_all call, so no file is open while text is being put together. The append turns every
 * failure, exceptions included, into a LogAppend value. The caller owns the flag that limits the
 * standard error notice to one.
 */
#include "common/log_entry.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/fd_write.h"
#include "common/regular_file_open.h"

namespace qn {

std::int64_t unix_seconds_now() noexcept {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : secs;
}

std::string format_log_entry(std::int64_t seconds, std::string_view version, std::string_view text) {
  std::string out;
  // 32 covers the rest: brackets, "v", spaces and line feed take 6 characters, a signed 64-bit
  // number at most 20.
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

LogAppend append_log_entry(const std::filesystem::path& dir, const char* file, std::string_view entry) noexcept {
  try {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return LogAppend::failed;
    const std::string path = (dir / file).string();
    const RegularFileOpen opened = open_regular_for_append(path.c_str(), 0644);
    if (opened.outcome == RegularFileOpen::Outcome::not_regular) return LogAppend::not_regular;
    if (opened.outcome != RegularFileOpen::Outcome::opened) return LogAppend::failed;
    const bool written = write_all(opened.fd, entry).ok();
    ::close(opened.fd);
    return written ? LogAppend::written : LogAppend::failed;
  } catch (...) {
    return LogAppend::failed;
  }
}

void say_log_not_regular(std::atomic<bool>& said, const std::filesystem::path& path, std::string_view what) noexcept {
  // exchange sets the flag and reads its old value in one step, so of several threads arriving
  // together one goes on. It stays set even if the write fails.
  if (said.exchange(true)) return;
  try {
    std::string line = path.string() + " is not a regular file: ";
    line += what;
    line += '\n';
    // Not waited on: a standard error nobody reads must not hold up a log.
    write_within(STDERR_FILENO, line, 200);
  } catch (...) {
  }
}

}  // namespace qn
