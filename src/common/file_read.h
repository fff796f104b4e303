#pragma once
// Whole-file reads, with the operating system's error text.

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace qn {

// Reads the whole file at `path`. The error is the system's text for the
// failure ("No such file or directory", "Permission denied", ...). A
// folder counts as unreadable ("Is a directory"). Callers that report the
// error add their own context (the path, what the file was for).
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The cap of the program's own small records (settings, install record,
// window state): each is a few hundred bytes.
inline constexpr std::size_t kMaxRecordFileBytes = 64 * 1024;

// Reads a small file that the user's folders hold: only a regular file (a
// symbolic link to one is fine), opened without blocking, so that a FIFO or
// a device in its place never holds up the caller, and at most `max_bytes`.
// Anything else is an error ("not a regular file", "larger than N bytes").
Result<std::string> read_small_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes = kMaxRecordFileBytes);

// The same rules for files of any size up to `max_bytes` (a web bundle's
// files): memory follows the file's size, not the cap. With
// `SymbolicLinks::refuse` a symbolic link in the file's place is refused too ("not a
// regular file"): for folders the program fills itself, where a link was
// put there by someone else.
enum class SymbolicLinks { follow, refuse };
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      SymbolicLinks links = SymbolicLinks::follow);

}  // namespace qn
