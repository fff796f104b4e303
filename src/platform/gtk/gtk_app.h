#pragma once
// The program's thin application framework over GTK 3 and WebKitGTK: the
// event loop on the main thread, the web context (custom schemes, profile
// folder), the IPC bridge, window "main" and the asynchronous runtime.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/runtime.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/gtk_main_thread.h"
#include "platform/gtk/ipc_bridge.h"
#include "platform/gtk/main_window.h"
#include "platform/gtk/qn_scheme.h"
#include "platform/gtk/web_sandbox.h"
#include "platform/window_options.h"

namespace qn {

// The process's application name as the desktop sees it (window grouping,
// the .desktop file); must run before GTK starts.
void set_app_user_model_id(const std::string& identifier);

// Where the web engine keeps what it stores: its data (storage, cookies)
// and its caches, each in a folder of its own.
struct WebProfileDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};

class GtkApp {
 public:
  // Starts GTK (gtk_init) and makes the web context, whose profile lives in
  // `profile` (none: a profile that keeps nothing).
  GtkApp(int& argc, char**& argv, const std::optional<WebProfileDirs>& profile);
  ~GtkApp();
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  MainThread& main_thread() { return main_thread_; }
  Runtime& runtime() { return *runtime_; }
  GtkMainWindow& window() { return window_; }

  // Both before the window exists.
  // `origin`: the scheme's own pages (see qn_scheme.h).
  void register_scheme(const std::string& scheme, SchemeHandler handler, std::string origin);
  // The IPC object goes to the top frames of `origin` only.
  void set_ipc_handler(IpcHandler handler, std::string origin);

  // Builds window "main" from the options (on the main thread).
  Status create_window(WindowOptions options);

  // Runs `setup` once the event loop runs, then the loop until quit();
  // returns the exit code. A failed setup is fatal.
  int run(std::function<Status()> setup);
  // Ends the program: `on_ending` runs at once, the window leaves the
  // screen and its page is left (pagehide, unload), and the loop ends once
  // the blank page has come and every request of the scheme is answered, or
  // after kPageLeaveLimit whatever is still under way. Once only.
  void quit(int code);
  static constexpr int kPageLeaveLimitMs = 1'500;

  // What has to happen the moment quitting begins, before the page leaves;
  // gets the exit code.
  void on_ending(std::function<void(int code)> ending) { ending_ = std::move(ending); }

  // SIGTERM, SIGINT and SIGHUP (a kill, Ctrl-C, the end of the session) run
  // `end` on the main thread, once the event loop runs.
  void on_end_signals(std::function<void()> end);

  // The runtime's threads end here; nothing is posted to them afterwards.
  void stop_runtime();

 private:
  void end_loop();

  // First: its check runs while the rest starts.
  WebSandbox sandbox_;
  GtkMainThread main_thread_;
  std::unique_ptr<Runtime> runtime_;
  GObjectRef<WebKitWebContext> context_;
  std::unique_ptr<IpcBridge> bridge_;
  SchemeTraffic traffic_;
  GtkMainWindow window_;
  std::function<void()> end_;
  std::function<void(int)> ending_;
  int exit_code_ = 0;
  bool quitting_ = false;
  bool loop_ended_ = false;
  guint leave_limit_ = 0;
};

}  // namespace qn
