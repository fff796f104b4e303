#pragma once
// The note an install that failed after the program had ended leaves for
// the program it starts again: the version it tried to install and why it
// failed. Two lines of text, written by the installer:
//
//   0.2.6
//   unpacking the package: gzip: stdin: unexpected end of file
//
// The program reads it once at start and removes it, so the page hears of
// the failure once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

struct InstallFailure {
  std::string version;
  std::string reason;
  friend bool operator==(const InstallFailure&, const InstallFailure&) = default;
};

// The note's text read: none when the version line is empty or not a
// version's characters. Control characters of the reason become blanks and
// it is cut to a readable length; an empty reason gets a general one.
std::optional<InstallFailure> parse_install_failure(std::string_view text);

// Reads the note at `path` (a small regular file) and removes it, readable
// or not. None when there is none.
std::optional<InstallFailure> take_install_failure(const std::filesystem::path& path);

}  // namespace qn
