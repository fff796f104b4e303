#pragma once
// The running application as the shell sees it: window "main", the tray,
// notifications, start at login, the main thread and the way out. The
// program implements it over its window host; tests implement it with fakes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/main_thread.h"
#include "common/paths.h"
#include "context/app_context.h"
#include "platform/autostart.h"
#include "platform/notifier.h"
#include "platform/tray_host.h"
#include "platform/window_host.h"

namespace qn {

class Shell;

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual Shell& shell() = 0;
  // Window "main" (it may not exist yet). Main thread only.
  virtual WindowHost& window() = 0;
  virtual TrayHost& tray() = 0;
  virtual Notifier& notifier() = 0;
  virtual Autostart& autostart() = 0;
  virtual MainThread& main_thread() = 0;
  // The program's icon; null when the context has none.
  virtual const RgbaImage* default_window_icon() = 0;
  // Ends the application in order (threads stopped and joined, then the
  // process exits with `code`). Main thread only; returns at once.
  virtual void exit(int code) = 0;
  // The per-user folder of settings.json and install.json.
  virtual std::optional<std::filesystem::path> data_dir() { return roaming_data_dir(); }
  // The process's arguments, the program path first.
  virtual std::vector<std::string> args();
};

}  // namespace qn
