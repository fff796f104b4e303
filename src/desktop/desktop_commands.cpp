/*
 * Answers the page's desktop requests by reading or changing the records the Shell holds, each
 * reached through with(), and by driving the login entry and the tray. The active day is changed
 * in memory first and written to disk after, so a failed write has to be undone here.
 */
#include "desktop/desktop_commands.h"

#include "common/json_write.h"
#include "desktop/shell_host.h"
#include "desktop/switches.h"
#include "desktop/tray.h"

namespace qn {

nlohmann::ordered_json desktop_info_json(const DesktopInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = info.version;
  out["installId"] = info.install_id;
  out["firstRun"] = info.first_run;
  out["updatedFrom"] = json::or_null(info.updated_from);
  out["how"] = info.how;
  out["reported"] = info.reported;
  out["autostart"] = info.autostart;
  out["closeToTray"] = info.close_to_tray;
  return out;
}

DesktopInfo desktop_info(Shell& shell) {
  return shell.info.with([](const DesktopInfo& info) { return snapshot_info(info); });
}

void desktop_quit(ShellHost& app) {
  // Set before exit() because should_hide_on_close reads it: a close request that comes while
  // quitting then closes the window instead of hiding it.
  app.shell().quitting.store(true);
  app.exit(0);
}

void desktop_reported(Shell& shell) {
  shell.info.with([](DesktopInfo& info) { info.reported = true; });
}

void desktop_language(ShellHost& app, std::string_view language) {
  app.shell().thai.store(language != "en");
  refresh_tray(app);
}

Result<bool> desktop_autostart(ShellHost& app, std::optional<bool> enabled) {
  if (!enabled) {
    Result<bool> now = app.autostart().is_enabled();
    // A login entry that cannot be read counts as off, not as a failure.
    return now.ok() && now.value();
  }
  return set_autostart(app, *enabled);
}

Result<bool> desktop_mark_active(ShellHost& app, std::string_view day) {
  if (day.size() != 10) return false;
  std::string before;
  // The callback hands out a copy of the changed record, so the file is written after with() has
  // returned; none means the day was already marked and nothing is written.
  std::optional<InstallRecord> changed = app.shell().install.with([&](InstallRecord& r) -> std::optional<InstallRecord> {
    if (r.active_day == day) return std::nullopt;
    before = r.active_day;
    r.active_day = std::string(day);
    return r;
  });
  if (!changed) return false;
  if (Status saved = save_install_record(app.data_dir(), *changed); !saved) {
    // Not kept: the page may mark the day again, and the next start must
    // not find a day it never stored.
    app.shell().install.with([&](InstallRecord& r) {
      // Restored only while this day still stands, so a different day set in the meantime is kept.
      if (r.active_day == day) r.active_day = before;
    });
    return saved.error().context("the active day was not stored");
  }
  return true;
}

Result<bool> desktop_close_to_tray(ShellHost& app, std::optional<bool> enabled) {
  if (enabled) {
    if (Status changed = set_close_to_tray(app, *enabled); !changed) return changed.error();
  }
  return app.shell().info.with([](const DesktopInfo& info) { return info.close_to_tray; });
}

}  // namespace qn
