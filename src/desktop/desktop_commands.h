#pragma once
// The bodies of the page's desktop commands. The command table takes the
// arguments out of the call and turns results into the answer.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "desktop/shell.h"

namespace qn {

class ShellHost;

// The info record as the page reads it, keys in record order.
nlohmann::ordered_json desktop_info_json(const DesktopInfo& info);

DesktopInfo desktop_info(Shell& shell);
// Marks the shell as quitting and ends the application with code 0.
void desktop_quit(ShellHost& app);
void desktop_reported(Shell& shell);
// "en" exactly selects English, any other text Thai.
void desktop_language(ShellHost& app, std::string_view language);
// None reads the login entry; a value switches it.
Result<bool> desktop_autostart(ShellHost& app, std::optional<bool> enabled);
// True when `day` (10 bytes) was stored as a new active day; a failure when
// install.json could not be written (the day is then not kept).
Result<bool> desktop_mark_active(ShellHost& app, std::string_view day);
// None reads the switch; a value changes it, or fails when settings.json
// cannot be written (the switch then stays as it was).
Result<bool> desktop_close_to_tray(ShellHost& app, std::optional<bool> enabled);

}  // namespace qn
