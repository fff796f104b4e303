#pragma once
// Replacing writes for the program's small records.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qn {

// Replaces the file's content by `bytes` through a temporary file in the
// same folder, flushed to disk, and a rename: a reader (or the next start
// after a crash or a kill) sees the old or the new content, never a part.
// The file keeps its permission bits, with read and write for the user
// added; when `path` is a symbolic link, its target is replaced and the link
// stays.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries to disk, so that a rename into it survives a
// power loss. Best effort: a folder that cannot be opened is left as it is.
void flush_folder(const std::filesystem::path& folder);

}  // namespace qn
