#pragma once
// The line layout shared by the crash log and the media log:
//   "[" seconds "] v" version " " text "\n"
// and an append that writes one entry with a single write() to a descriptor
// opened for appending, so entries of several threads never interleave.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qn {

// Whole seconds since 1970, 0 when the clock is set before 1970.
std::int64_t unix_seconds_now() noexcept;

std::string format_log_entry(std::int64_t seconds, std::string_view version, std::string_view text);

// Creates `dir` (and its parents) when missing, then appends `entry` to
// dir/file. Returns false on any failure; never throws.
bool append_log_entry(const std::filesystem::path& dir, const char* file, std::string_view entry) noexcept;

}  // namespace qn
