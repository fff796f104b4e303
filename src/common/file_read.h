#pragma once
// Whole-file reads, with the operating system's error text.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace qn {

// Reads the whole file at `path`. The error is the system's text for the
// failure ("No such file or directory", "Permission denied", ...). A
// folder counts as unreadable ("Is a directory"). Callers that report the
// error add their own context (the path, what the file was for).
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace qn
