#include "platform/gtk/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/fatal.h"

namespace qn {

void set_app_user_model_id(const std::string& identifier) { g_set_prgname(identifier.c_str()); }

namespace {

// A start outside a graphical session is the user's situation, not a fault
// of the program: one line says so, and the crash log stays for crashes.
// Nothing is unwound (the runtime's worker runs already).
[[noreturn]] void exit_without_display() {
  const char* name = gdk_get_display_arg_name();
  if (name == nullptr || *name == '\0') name = g_getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') name = g_getenv("DISPLAY");
  if (name != nullptr && *name != '\0') {
    std::fprintf(stderr, "cannot open display %s: QN VARNOLT needs a graphical session\n", name);
  } else {
    std::fputs("cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set (QN VARNOLT needs a graphical "
               "session)\n", stderr);
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

GtkApp::GtkApp(int& argc, char**& argv, const std::optional<WebProfileDirs>& profile)
    // One worker: the HTTP engine runs on it too, so a page's request goes
    // to the network and its reply back to the task on one thread. Tasks
    // never block (blocking work has a pool of its own); a second worker
    // only bounced every socket event between the two threads.
    : runtime_(std::make_unique<Runtime>(Runtime::Options{.workers = 1})),
      window_([this](int code) { quit(code); }) {
  if (gtk_init_check(&argc, &argv) == FALSE) exit_without_display();
  // Both parts of the windows' WM_CLASS are the program name (GTK would
  // capitalise the class part), so that desktops match the windows to the
  // desktop entry of that name whichever part they compare. GTK takes the
  // class only after its own start.
  if (const char* name = g_get_prgname()) gdk_set_program_class(name);
  g_autoptr(WebKitWebsiteDataManager) data = nullptr;
  if (profile) {
    const std::string base = profile->data.string();
    const std::string cache = profile->cache.string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_.reset(webkit_web_context_new_with_website_data_manager(data));
}

GtkApp::~GtkApp() {
  if (leave_limit_ != 0) g_source_remove(leave_limit_);
  stop_runtime();
}

void GtkApp::register_scheme(const std::string& scheme, SchemeHandler handler, std::string origin) {
  if (window_.exists()) fatal("the scheme " + scheme + " is registered after a web view exists");
  qn::register_scheme(context_.get(), scheme, std::move(handler), main_thread_, std::move(origin), traffic_);
}

void GtkApp::set_ipc_handler(IpcHandler handler, std::string origin) {
  bridge_ = std::make_unique<IpcBridge>(std::move(handler), main_thread_, std::move(origin));
}

Status GtkApp::create_window(WindowOptions options) {
  g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
  if (bridge_) {
    bridge_->attach(manager, options.label, [this] { return window_.page_url(); });
  }
  // The window's page starts the context's first web process.
  sandbox_.apply(context_.get());
  return window_.create(std::move(options), context_.get(), manager);
}

int GtkApp::run(std::function<Status()> setup) {
  main_thread_.post([this, setup = std::move(setup)] {
    Status s = setup();
    if (!s) fatal("error while running the setup hook: " + s.error().text);
  });
  if (!quitting_) gtk_main();
  return exit_code_;
}

void GtkApp::quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  window_.flush_state();
  if (ending_) ending_(code);
  if (gtk_main_level() == 0) return;  // run() sees quitting_ and returns
  // The page goes first, as a navigation would take it: what it sends on
  // its way out (the end of a visit, facts still queued) reaches the
  // service through the scheme, whose answers are waited for. Never longer
  // than the limit: a page stuck in its pagehide holds nothing up.
  window_.leave_page([this] { traffic_.when_idle([this] { end_loop(); }); });
  leave_limit_ = g_timeout_add(
      kPageLeaveLimitMs,
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        app->leave_limit_ = 0;
        app->end_loop();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::end_loop() {
  if (loop_ended_) return;
  loop_ended_ = true;
  // The limit goes with the loop it was for: a later loop in this process
  // (tests run several) is not ended by it.
  if (leave_limit_ != 0) g_source_remove(std::exchange(leave_limit_, 0U));
  gtk_main_quit();
}

void GtkApp::on_end_signals(std::function<void()> end) {
  end_ = std::move(end);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          if (auto& end = static_cast<GtkApp*>(self)->end_) end();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

void GtkApp::stop_runtime() {
  if (runtime_) runtime_->stop();
}

}  // namespace qn
