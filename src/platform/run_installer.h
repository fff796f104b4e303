#pragma once
// The Linux installer of the program: a self-extracting archive (see
// packaging/linux/) that installs the program into a folder of the user's,
// without root, and registers its desktop entry.
//
// install() writes the package into a new private folder (0700) as
// "installer.run", and starts it without a shell, with the fixed arguments
//
//   installer.run --passive --target <program folder> --wait-pid <pid>
//                 --start --remove-installer
//
// that is: install without questions into the folder this program came
// from, wait until this process has ended, start the installed program,
// and remove the installer's own folder. Its standard streams are this
// program's; it runs in a session of its own and inherits no other file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer.h"

namespace qn {

inline constexpr std::string_view kInstallerFileName = "installer.run";

class RunInstaller final : public Installer {
 public:
  // `work_parent`: where the private folder is made; `target`: the folder
  // to install into; `pid`: the process the installer waits for.
  RunInstaller(std::filesystem::path work_parent, std::filesystem::path target, long pid);

  // The program's own folder (of /proc/self/exe) as target, this process's
  // id, and the private folder under `work_parent`.
  static Result<RunInstaller> for_this_program(std::filesystem::path work_parent);

  Status install(std::string_view package) override;

  // The argument list after the installer's path.
  [[nodiscard]] std::vector<std::string> arguments() const;

 private:
  std::filesystem::path work_parent_;
  std::filesystem::path target_;
  long pid_;
};

}  // namespace qn
