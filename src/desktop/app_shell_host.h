#pragma once
// The ShellHost of the running program: the managed Shell and the platform
// services it drives, gathered by main. Every service outlives the host.

#include <functional>
#include <memory>
#include <optional>

#include "desktop/shell.h"
#include "desktop/shell_host.h"

namespace qn {

struct ShellServices {
  std::shared_ptr<Shell> shell;
  WindowHost* window = nullptr;
  TrayHost* tray = nullptr;
  Notifier* notifier = nullptr;
  Autostart* autostart = nullptr;  // null: start at login is not available
  MainThread* main_thread = nullptr;
  const RgbaImage* icon = nullptr;
  std::function<void(int code)> exit;
};

class AppShellHost final : public ShellHost {
 public:
  explicit AppShellHost(ShellServices services) : s_(std::move(services)) {}

  Shell& shell() override { return *s_.shell; }
  WindowHost& window() override { return *s_.window; }
  TrayHost& tray() override { return *s_.tray; }
  Notifier& notifier() override { return *s_.notifier; }
  Autostart& autostart() override { return s_.autostart ? *s_.autostart : missing_; }
  MainThread& main_thread() override { return *s_.main_thread; }
  const RgbaImage* default_window_icon() override { return s_.icon; }
  void exit(int code) override { s_.exit(code); }

 private:
  // Answers every request with an error, so the switch reads as off.
  struct MissingAutostart final : Autostart {
    Status enable() override { return make_error("start at login is not available here"); }
    Status disable() override { return make_error("start at login is not available here"); }
    Result<bool> is_enabled() override { return make_error("start at login is not available here"); }
  };

  ShellServices s_;
  MissingAutostart missing_;
};

}  // namespace qn
