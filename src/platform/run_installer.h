#pragma once
// The Linux installer of the program: a self-extracting archive (see
// packaging/linux/) that installs the program into a folder of the user's,
// without root, and registers its desktop entry.
//
// install() first makes sure the program's folder can take the update (the
// installer set it up and it can be written): otherwise nothing is started
// and the program goes on. It then writes the package into a new private
// folder (0700) of the work folder as "installer.run", and starts it through
// /bin/sh (a home mounted noexec still works), without a shell command line,
// with the fixed arguments
//
//   installer.run --passive --target <program folder> --wait-pid <pid>
//                 --start --remove-installer --report <work folder>/install-failed
//
// that is: install without questions into the folder this program came
// from, wait until this process has ended, start the installed program,
// remove the installer's own folder, and when the install fails, leave its
// reason where the program started again finds it. Its standard streams are
// this program's; it runs in a session of its own and inherits no other file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer.h"

namespace qn {

inline constexpr std::string_view kInstallerFileName = "installer.run";
// The note of a failed install, in the work folder.
inline constexpr std::string_view kInstallFailedName = "install-failed";

// The work folder of program updates: "updates" in the program's data
// folder, or in its folder under $XDG_RUNTIME_DIR when there is no usable
// data folder. Never a folder that other users can write, such as /tmp: an
// error when neither exists.
Result<std::filesystem::path> installer_work_folder();

class RunInstaller final : public Installer {
 public:
  // `work_parent`: where the private folder is made; `target`: the folder
  // to install into; `pid`: the process the installer waits for; `shell`:
  // what runs the installer.
  RunInstaller(std::filesystem::path work_parent, std::filesystem::path target, long pid,
               std::string shell = "/bin/sh");

  // The program's own folder (of /proc/self/exe) as target, this process's
  // id, and the private folder under `work_parent`.
  static Result<RunInstaller> for_this_program(std::filesystem::path work_parent);

  // Whether the target folder can take an update (check_install_target).
  [[nodiscard]] Status check_target() const;

  Status install(std::string_view package) override;

  // The argument list after the installer's path.
  [[nodiscard]] std::vector<std::string> arguments() const;

 private:
  std::filesystem::path work_parent_;
  std::filesystem::path target_;
  long pid_;
  std::string shell_;
};

}  // namespace qn
