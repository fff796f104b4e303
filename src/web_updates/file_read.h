#pragma once
// Whole-file reads for bundle files, with the operating system's error text.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace qn {

// Reads the whole file at `path`. The error is the system's text for the
// failure ("No such file or directory", "Permission denied", ...). A
// folder counts as unreadable ("Is a directory").
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace qn
