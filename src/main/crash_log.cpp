#include "main/crash_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd_write.h"
#include "common/log_entry.h"
#include "common/paths.h"
#include "common/regular_file_open.h"
#include "context/config.h"

namespace qn {

namespace {

constexpr std::string_view kNotRegularWhat = "the crash log drops its entries";
// Said once per process, by whichever path meets it first.
std::atomic<bool> g_said_not_regular{false};

}  // namespace

void write_crash_entry(const FatalInfo& info) noexcept {
  try {
    auto dir = logs_dir();
    if (!dir) return;
    std::string report = std::string(info.file) + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
    if (!info.message.empty()) {
      report += '\n';
      report += info.message;
    }
    if (append_log_entry(*dir, "crash.log", format_log_entry(unix_seconds_now(), kAppVersion, report)) ==
        LogAppend::not_regular) {
      say_log_not_regular(g_said_not_regular, *dir / "crash.log", kNotRegularWhat);
    }
  } catch (...) {
  }
}

namespace {

// What a crash signal's entry needs, made at installation: the folder (its
// path ends in "/"), the file and the entry's fixed middle. The signal path
// may not allocate, lock or use buffered I/O.
struct SignalEntryParts {
  char folder[4096] = {};
  char file[4096 + 16] = {};
  char version[64] = {};
  char not_regular_line[4096 + 128] = {};  // say_log_not_regular's line
};
SignalEntryParts g_signal_parts;
std::atomic<bool> g_signal_parts_ready{false};

// Copies `text` with its terminating NUL; false when it does not fit.
template <std::size_t N>
bool copy_text(char (&out)[N], std::string_view text) {
  if (text.size() + 1 > N) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// Appends to `out` at `at`; stops at the end of the buffer.
void append(char* out, std::size_t cap, std::size_t& at, std::string_view text) {
  const std::size_t n = std::min(text.size(), cap - at);
  std::memcpy(out + at, text.data(), n);
  at += n;
}

// Async-signal-safe: mkdir, open, fstat, clock_gettime, poll, write, close.
// Nothing here waits: the file is opened without blocking and written only
// when it is a regular file.
void write_signal_entry(const char* report, std::size_t size) noexcept {
  if (!g_signal_parts_ready.load()) return;
  // Each missing folder on the way, as the hook chain's entry would make it.
  char partial[sizeof g_signal_parts.folder];
  for (std::size_t i = 1; g_signal_parts.folder[i] != '\0'; ++i) {
    if (g_signal_parts.folder[i] != '/') continue;
    std::memcpy(partial, g_signal_parts.folder, i);
    partial[i] = '\0';
    ::mkdir(partial, 0755);
  }
  const RegularFileOpen opened = open_regular_for_append(g_signal_parts.file, 0644);
  if (opened.outcome == RegularFileOpen::Outcome::not_regular && !g_said_not_regular.exchange(true)) {
    write_within(STDERR_FILENO, g_signal_parts.not_regular_line, 200);
  }
  if (opened.outcome != RegularFileOpen::Outcome::opened) return;
  const int fd = opened.fd;
  timespec now{};
  std::int64_t seconds = 0;
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec > 0) seconds = now.tv_sec;
  char digits[24];
  std::size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0 && n < sizeof digits);
  // One write, as every entry is written, so entries never interleave.
  char entry[1024];
  std::size_t at = 0;
  append(entry, sizeof entry, at, "[");
  append(entry, sizeof entry, at, std::string_view(digits + sizeof digits - n, n));
  append(entry, sizeof entry, at, "] v");
  append(entry, sizeof entry, at, g_signal_parts.version);
  append(entry, sizeof entry, at, " ");
  append(entry, sizeof entry, at, std::string_view(report, std::min(size, sizeof entry - 64)));
  append(entry, sizeof entry, at, "\n");
  std::size_t done = 0;
  while (done < at) {
    const ssize_t w = ::write(fd, entry + done, at - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

void prepare_signal_entry() noexcept {
  try {
    auto dir = logs_dir();
    if (!dir) return;
    std::string folder = dir->lexically_normal().string();
    if (folder.empty() || folder.front() != '/') folder = std::filesystem::absolute(folder).string();
    if (folder.back() != '/') folder += '/';
    const std::string file = folder + "crash.log";
    if (!copy_text(g_signal_parts.folder, folder) || !copy_text(g_signal_parts.file, file) ||
        !copy_text(g_signal_parts.version, kAppVersion) ||
        !copy_text(g_signal_parts.not_regular_line,
                   file + " is not a regular file: " + std::string(kNotRegularWhat) + "\n")) {
      return;
    }
    g_signal_parts_ready.store(true);
    set_crash_signal_writer(write_signal_entry);
  } catch (...) {
  }
}

}  // namespace

void install_crash_log_hook() {
  prepare_signal_entry();
  FatalHook previous = set_fatal_hook(nullptr);
  set_fatal_hook([previous = std::move(previous)](const FatalInfo& info) {
    write_crash_entry(info);
    if (previous) previous(info);
  });
}

}  // namespace qn
