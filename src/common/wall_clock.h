#pragma once
// The wall clock as Unix milliseconds, the unit of the records the program
// keeps and reports.

#include <chrono>
#include <cstdint>

namespace qn {

// Whole milliseconds since 1970-01-01 00:00 UTC; 0 when the clock reads
// earlier than that.
inline std::int64_t unix_millis_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace qn
