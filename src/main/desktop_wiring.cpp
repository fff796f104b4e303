#include "main/desktop_wiring.h"

#include "desktop/close_to_tray.h"
#include "desktop/desktop_commands.h"
#include "desktop/page_events.h"
#include "platform/gtk/bus_absence.h"
#include "platform/gtk/dbus_notifier.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/sni_tray.h"

namespace qn {

namespace {

// Without a session bus there is no tray to show and nobody to notify: the
// program runs without both (the window then always closes for good, since
// no tray could bring it back).
class NoBus final : public TrayHost, public Notifier {
 public:
  explicit NoBus(std::string why) : why_(std::move(why)) {}
  // Reports success though nothing is shown, and exists() stays false; the setters and notify
  // return the bus error instead.
  Status create(TrayIconSpec) override { return {}; }
  bool exists(std::string_view) const override { return false; }
  bool has_tray_host() const override { return false; }
  Status set_tooltip(std::string_view, std::string_view) override { return make_error(why_); }
  Status set_menu(std::string_view, TrayMenu) override { return make_error(why_); }
  Status notify(std::string_view, std::string_view) override { return make_error(why_); }

 private:
  std::string why_;
};

}  // namespace

DesktopShell::DesktopShell(GtkApp& app, const AppContext& context) {
  Result<GObjectRef<GDBusConnection>> bus = session_bus();
  if (bus) {
    // Kept in the member because the tray and the notifier are handed only the bare pointer.
    bus_ = std::move(*bus);
    tray_ = std::make_unique<SniTray>(bus_.get());
    notifier_ = std::make_unique<DbusNotifier>(bus_.get(), std::string(kProductName));
    say_when_bus_closes(bus_.get(), "no tray icon");
    say_when_bus_closes(bus_.get(), "no desktop notices");
  } else {
    // Two objects, since each unique_ptr deletes the one it holds.
    tray_ = std::make_unique<NoBus>(bus.error().text);
    notifier_ = std::make_unique<NoBus>(bus.error().text);
    say_piece_absent("no tray icon", bus.error().text);
    say_piece_absent("no desktop notices", bus.error().text);
  }
  autostart_ = XdgAutostart::for_this_program();
  ShellServices services;
  services.shell = shell_;
  services.window = &app.window();
  services.tray = tray_.get();
  services.notifier = notifier_.get();
  // Null when this program has no autostart entry to manage; otherwise it points into the member,
  // which must stay in place while the host lives.
  services.autostart = autostart_ ? &*autostart_ : nullptr;
  services.main_thread = &app.main_thread();
  services.icon = context.default_window_icon ? &*context.default_window_icon : nullptr;
  services.exit = [&app](int code) { app.quit(code); };
  host_ = std::make_unique<AppShellHost>(std::move(services));
}

DesktopShell::~DesktopShell() {
  // The host goes first, as it was given bare pointers to the tray and notifier; the connection
  // goes last, as those two were given its pointer.
  host_.reset();
  tray_.reset();
  notifier_.reset();
  bus_.reset();
}

void DesktopShell::connect_commands(CommandBodies& b) {
  // The bodies capture the host itself, so they must not run once the destructor has reset it.
  ShellHost* host = host_.get();
  b.desktop_info = [host] { return desktop_info_json(desktop_info(host->shell())); };
  b.desktop_quit = [host] { desktop_quit(*host); };
  b.desktop_reported = [host] { desktop_reported(host->shell()); };
  b.desktop_language = [host](const std::string& language) { desktop_language(*host, language); };
  b.desktop_autostart = [host](std::optional<bool> enabled) { return desktop_autostart(*host, enabled); };
  b.desktop_mark_active = [host](const std::string& day) { return desktop_mark_active(*host, day); };
  b.desktop_close_to_tray = [host](std::optional<bool> enabled) { return desktop_close_to_tray(*host, enabled); };
}

Status DesktopShell::init(bool launched_by_link) { return shell_->init(*host_, launched_by_link); }

void DesktopShell::window_created() {
  attach_close_to_tray(*host_);
  ShellHost* host = host_.get();
  // Tells a page that is already loaded when a tray host comes or goes; page_loaded covers each
  // fresh page.
  tray_->on_tray_host_change([host] { send_tray_event(*host); });
}

void DesktopShell::page_loaded() { send_tray_event(*host_); }

}  // namespace qn
