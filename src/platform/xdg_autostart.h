#pragma once
// Start at login on the Linux desktop: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<identifier>.desktop) whose command is the
// program's own executable followed by "--autostart".

#include <filesystem>
#include <optional>
#include <string>

#include "platform/autostart.h"

namespace qn {

class XdgAutostart final : public Autostart {
 public:
  // `folder` is the autostart folder, `executable` the program to start.
  XdgAutostart(std::filesystem::path folder, std::filesystem::path executable, std::string name);

  // The user's autostart folder and this process's executable; none when
  // the environment names no usable folder.
  static std::optional<XdgAutostart> for_this_program();

  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

  [[nodiscard]] std::filesystem::path entry_path() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
  std::string name_;
};

// The Exec value that runs `executable` with "--autostart": the path always
// quoted (and run through env when it holds a '%'), then escaped for a
// desktop-entry string value.
std::string autostart_exec_line(const std::filesystem::path& executable);

}  // namespace qn
