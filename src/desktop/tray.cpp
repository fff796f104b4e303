/*
 * Builds the tray icon and its menu from a fixed table and turns clicks into shell actions. The
 * table's ids go out with the menu and come back to the click handler, which dispatches on the
 * same texts. A switch changes the info record and then refreshes the tray, which builds a new
 * menu from that record. Until the icon has been created, a refresh does nothing.
 */
#include "desktop/tray.h"

#include <string>

#include "common/fatal.h"
#include "common/text.h"
#include "desktop/page_events.h"
#include "desktop/shell.h"
#include "desktop/shell_host.h"
#include "desktop/switches.h"

namespace qn {

namespace {

struct Label {
  std::string_view english;
  std::string_view thai;
};

struct EntrySpec {
  TrayMenuEntry::Kind kind;
  std::string_view id;
  Label label;
};

using Kind = TrayMenuEntry::Kind;

// The order here is the order in the menu. Ids are compared as texts when check marks are set and
// when an entry is chosen, so renaming one means changing those places too.
constexpr EntrySpec kEntries[] = {
    {Kind::item, "show", {"Open QN VARNOLT", "เปิด QN VARNOLT"}},
    {Kind::separator, "", {}},
    {Kind::item, "play_pause", {"Play / Pause", "เล่น / หยุด"}},
    {Kind::item, "next", {"Next song", "เพลงถัดไป"}},
    {Kind::item, "previous", {"Previous song", "เพลงก่อนหน้า"}},
    {Kind::separator, "", {}},
    {Kind::check, "autostart", {"Start when you log in", "เปิดพร้อมการเข้าสู่ระบบ"}},
    {Kind::check, "close_to_tray", {"Keep playing when closed", "ปิดหน้าต่างแล้วเพลงเล่นต่อ"}},
    {Kind::separator, "", {}},
    {Kind::item, "quit", {"Quit QN VARNOLT", "ออกจาก QN VARNOLT"}},
};

}  // namespace

TrayMenu build_tray_menu(Shell& shell) {
  const bool thai = shell.thai.load();
  // Both check marks come from one copy, so they belong to the same moment, and the lock is free
  // before the menu is built.
  const DesktopInfo info = shell.info.with([](const DesktopInfo& i) { return snapshot_info(i); });
  TrayMenu menu;
  menu.reserve(std::size(kEntries));
  for (const EntrySpec& spec : kEntries) {
    TrayMenuEntry entry;
    entry.kind = spec.kind;
    if (spec.kind != Kind::separator) {
      entry.id = spec.id;
      entry.text = thai ? spec.label.thai : spec.label.english;
    }
    if (spec.id == "autostart") entry.checked = info.autostart;
    if (spec.id == "close_to_tray") entry.checked = info.close_to_tray;
    menu.push_back(std::move(entry));
  }
  return menu;
}

Status create_tray(ShellHost& app) {
  const RgbaImage* icon = app.default_window_icon();
  if (icon == nullptr) fatal("app icon");
  TrayIconSpec spec;
  spec.id = kTrayId;
  spec.icon = *icon;
  spec.tooltip = "QN VARNOLT";
  spec.menu = build_tray_menu(app.shell());
  spec.menu_on_left_click = false;
  // The handlers keep this pointer after the function returns, so the host must outlive the icon.
  ShellHost* host = &app;
  spec.on_menu = [host](std::string_view id) { on_tray_menu_item(*host, id); };
  spec.on_icon = [host](const TrayIconEvent& event) { tray_icon_event(*host, event); };
  return app.tray().create(std::move(spec));
}

void set_tray_tooltip(ShellHost& app, std::string_view display) {
  TrayHost& tray = app.tray();
  if (!tray.exists(kTrayId)) return;
  (void)tray.set_tooltip(kTrayId, clip_chars(display, kTooltipChars));
}

void refresh_tray(ShellHost& app) {
  Shell& shell = app.shell();
  std::string text = shell.now_playing.with([](const auto& now) { return display_text(now); });
  TrayHost& tray = app.tray();
  if (!tray.exists(kTrayId)) return;
  set_tray_tooltip(app, text);
  (void)tray.set_menu(kTrayId, build_tray_menu(shell));
}

void tray_icon_event(ShellHost& app, const TrayIconEvent& event) {
  // Acts on the release of the left button, so a press and its release bring the window back once.
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
      event.state == TrayIconEvent::State::up) {
    show_main_window(app);
  }
}

void on_tray_menu_item(ShellHost& app, std::string_view id) {
  Shell& shell = app.shell();
  if (id == "show") {
    show_main_window(app);
  } else if (id == "play_pause" || id == "next" || id == "previous") {
    send_media_event(app, id);
    send_feature_event(app, "tray");
  } else if (id == "autostart") {
    // Asks the login facility itself, since the entry can change outside the program while the
    // info record stays as it was. When the question fails, the switch is turned on.
    Result<bool> now = app.autostart().is_enabled();
    (void)set_autostart(app, now.ok() ? !now.value() : true);
  } else if (id == "close_to_tray") {
    bool on = shell.info.with([](const DesktopInfo& i) { return i.close_to_tray; });
    (void)set_close_to_tray(app, !on);
  } else if (id == "quit") {
    // Stored before exit, which returns at once, so code that still runs during the shutdown can
    // see it.
    shell.quitting.store(true);
    app.exit(0);
  }
}

}  // namespace qn
