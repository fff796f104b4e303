#pragma once
// The shell's part of the running program: the managed Shell, the platform
// services it drives (tray item, notifications, login entry) and its
// commands. Lives as long as the program; made on the main thread.

#include <gio/gio.h>

#include <memory>
#include <optional>

#include "common/error.h"
#include "context/app_context.h"
#include "desktop/app_shell_host.h"
#include "main/command_table.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/xdg_autostart.h"

namespace qn {

class GtkApp;

class DesktopShell {
 public:
  DesktopShell(GtkApp& app, const AppContext& context);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  [[nodiscard]] std::shared_ptr<Shell> state() const { return shell_; }
  ShellHost& host() { return *host_; }

  // The seven desktop commands.
  void connect_commands(CommandBodies& bodies);

  // Setup, before window "main" exists: records, launch facts, tray.
  Status init(bool launched_by_link);
  // Setup, once window "main" exists: close requests go through the shell.
  void window_created();
  // Each finished page load of window "main": the page learns whether this
  // desktop shows the tray icon.
  void page_loaded();

 private:
  std::shared_ptr<Shell> shell_ = std::make_shared<Shell>();
  GObjectRef<GDBusConnection> bus_;
  std::unique_ptr<TrayHost> tray_;
  std::unique_ptr<Notifier> notifier_;
  std::optional<XdgAutostart> autostart_;
  std::unique_ptr<AppShellHost> host_;
};

}  // namespace qn
