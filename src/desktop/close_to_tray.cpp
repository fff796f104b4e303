#include "desktop/close_to_tray.h"

#include <optional>

#include "desktop/shell.h"
#include "desktop/shell_host.h"

namespace qn {

TrayNotice tray_notice(bool thai) {
  if (thai) {
    return {"เพลงยังเล่นต่ออยู่",
            "QN VARNOLT ย่อไปอยู่ที่ถาดระบบ คลิกไอคอน QN เพื่อเปิดกลับมา หรือคลิกขวาแล้วเลือกออก"};
  }
  // A right click opens the icon's menu; quitting is an entry of it.
  return {"Still playing",
          "QN VARNOLT moved to the system tray. Click the QN icon to bring it back, or right-click it and choose "
          "Quit QN VARNOLT."};
}

bool should_hide_on_close(ShellHost& app) {
  Shell& shell = app.shell();
  if (shell.quitting.load()) return false;
  // With no tray to find it in, a hidden window would be lost: close it.
  if (!app.tray().has_tray_host()) return false;
  if (!shell.info.with([](const DesktopInfo& i) { return i.close_to_tray; })) return false;
  const bool playing = shell.now_playing.with(
      [](const std::optional<NowPlayingSummary>& now) { return now.has_value() && !now->paused; });
  if (!playing) return false;
  std::optional<Settings> to_save = shell.settings.with([](Settings& s) -> std::optional<Settings> {
    if (s.told_about_tray) return std::nullopt;
    s.told_about_tray = true;
    return s;
  });
  if (!to_save) return true;
  // Best effort: unsaved, the notice shows again at a later start.
  (void)save_settings(app.data_dir(), *to_save);
  TrayNotice notice = tray_notice(shell.thai.load());
  (void)app.notifier().notify(notice.title, notice.body);
  return true;
}

bool start_hidden(ShellHost& app, bool launched_with_autostart) {
  return launched_with_autostart && app.tray().has_tray_host();
}

bool handle_window_event(ShellHost& app, WindowHost& window, WindowEvent event) {
  if (event != WindowEvent::close_requested) return false;
  if (!should_hide_on_close(app)) return false;
  window.hide();
  return true;
}

void attach_close_to_tray(ShellHost& app) {
  ShellHost* host = &app;
  app.window().set_close_handler(
      [host] { return handle_window_event(*host, host->window(), WindowEvent::close_requested); });
}

}  // namespace qn
