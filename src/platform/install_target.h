#pragma once
// Whether a copy of the program can update itself: only a folder that the
// program's installer set up (it leaves its install record there) and that
// this user can still write can take a new version. A source build, a
// package manager's copy or a read-only folder cannot; such a copy is
// updated the way it was installed.

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace qn {

// The installer's record in the program's folder: what it placed outside
// that folder, read again by `--uninstall`.
inline constexpr std::string_view kInstallRecordName = ".qn-varnolt-install";

// Success when `folder` holds the installer's record (or the layout an
// earlier installer left: its desktop-entry script and icons folder beside
// the program) and a new entry can be made in it. The error says which of
// the two fails, naming the folder.
Status check_install_target(const std::filesystem::path& folder);

}  // namespace qn
