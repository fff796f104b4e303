#include "platform/install_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qn {
namespace fs = std::filesystem;

namespace {

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool made_by_installer(const fs::path& folder) {
  if (is_plain_file(folder / kInstallRecordName)) return true;
  // The installer before the record kept its script and icons here.
  return is_plain_file(folder / "install-desktop-entry.sh") && is_real_directory(folder / "icons");
}

}  // namespace

Status check_install_target(const fs::path& folder) {
  if (!made_by_installer(folder)) {
    return make_error(folder.string() +
                      " was not set up by the QN VARNOLT installer (a source build or a package manager's "
                      "copy is updated the way it was installed)");
  }
  // What the installer does first: a new folder beside the program. Only
  // trying it answers for read-only mounts, immutable folders and access
  // rules alike.
  std::string probe = (folder / ".write-test-XXXXXX").string();
  if (::mkdtemp(probe.data()) == nullptr) {
    return make_error("the folder " + folder.string() + " cannot be written: " + std::strerror(errno));
  }
  ::rmdir(probe.c_str());
  return {};
}

}  // namespace qn
