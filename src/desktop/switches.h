#pragma once
// The two switches (start at login, keep playing when closed) and bringing
// window "main" back.

#include "common/error.h"

namespace qn {

class ShellHost;

// Turns the login entry on or off. Returns the state in force afterwards,
// or the login facility's error when the change itself fails (then nothing
// else happens).
Result<bool> set_autostart(ShellHost& app, bool enabled);

// Writes settings.json with the switch, then stores it, tells the page and
// refreshes the tray. When the file cannot be written nothing changes and
// the failure says why.
Status set_close_to_tray(ShellHost& app, bool enabled);

// Unminimizes, shows and focuses window "main" when it exists.
void show_main_window(ShellHost& app);

}  // namespace qn
