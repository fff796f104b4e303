#include "desktop/switches.h"

#include "desktop/page_events.h"
#include "desktop/shell.h"
#include "desktop/shell_host.h"
#include "desktop/tray.h"

namespace qn {

Result<bool> set_autostart(ShellHost& app, bool enabled) {
  Autostart& login = app.autostart();
  Status changed = enabled ? login.enable() : login.disable();
  if (!changed) return changed.error();
  Result<bool> now = login.is_enabled();
  const bool in_force = now.ok() ? now.value() : enabled;
  app.shell().info.with([&](DesktopInfo& info) { info.autostart = in_force; });
  send_feature_event(app, in_force ? "autostart_on" : "autostart_off");
  refresh_tray(app);
  return in_force;
}

Status set_close_to_tray(ShellHost& app, bool enabled) {
  Shell& shell = app.shell();
  // Written first, from a copy (no lock is held while the file is written):
  // only a switch that reached the file changes what the program shows.
  Settings changed = shell.settings.with([](const Settings& s) { return s; });
  changed.close_to_tray = enabled;
  if (Status saved = save_settings(app.data_dir(), changed); !saved) {
    return saved.error().context("the keep-playing switch was not changed");
  }
  shell.settings.with([&](Settings& s) { s.close_to_tray = enabled; });
  shell.info.with([&](DesktopInfo& info) { info.close_to_tray = enabled; });
  send_feature_event(app, enabled ? "close_to_tray_on" : "close_to_tray_off");
  refresh_tray(app);
  return {};
}

void show_main_window(ShellHost& app) {
  // Presenting restores a minimised window, shows it and gives it the focus.
  WindowHost& window = app.window();
  if (window.exists()) window.present("");
}

}  // namespace qn
