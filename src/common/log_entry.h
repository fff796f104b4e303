#pragma once
// The line layout shared by the crash log and the media log:
//   "[" seconds "] v" version " " text "\n"
// and an append that writes one entry with a single write() to a descriptor
// opened for appending, so entries of several threads never interleave.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qn {

// Whole seconds since 1970, 0 when the clock is set before 1970.
std::int64_t unix_seconds_now() noexcept;

std::string format_log_entry(std::int64_t seconds, std::string_view version, std::string_view text);

enum class LogAppend {
  written,
  not_regular,  // dir/file is a FIFO, a link, a folder or a device: left alone
  failed,
};

// Creates `dir` (and its parents) when missing, then appends `entry` to
// dir/file, which is opened without blocking and without following a link,
// and written only when it is a regular file. Never throws.
LogAppend append_log_entry(const std::filesystem::path& dir, const char* file, std::string_view entry) noexcept;

// The one line a log says on standard error, the first time its file turns
// out not to be a regular file: "<path> is not a regular file: <what>".
// `said` makes it once per process.
void say_log_not_regular(std::atomic<bool>& said, const std::filesystem::path& path, std::string_view what) noexcept;

}  // namespace qn
