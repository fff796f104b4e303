// Window "main" under a display with a private session bus and a mock
// notification service: closing it while music plays hides it and shows the
// tray notice once; closing it while paused ends the program with code 0
// (the window leaves the screen, and its page is left, on the way out).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_read.h"
#include "desktop/app_shell_host.h"
#include "desktop/close_to_tray.h"
#include "desktop/records.h"
#include "desktop/switches.h"
#include "platform/gtk/dbus_notifier.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/sni_tray.h"
#include "platform/xdg_autostart.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

// The Notify calls the mock service has seen: their summaries.
std::vector<std::string> notices(GDBusConnection* bus) {
  std::vector<std::string> out;
  // Waits at most five seconds. A failed call gives an empty list, the same answer as a service
  // that has seen no calls.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.DBus.Mock", "GetCalls", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return out;
  GVariant* calls = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    // Each record is a time stamp, a method name and its arguments. The name is borrowed from the
    // record and must not be freed; the argument array is a new reference and is released below.
    g_variant_get_child(calls, i, "(t&s@av)", nullptr, &method, &args);
    // Notify takes the program name, the id to replace, the icon and then the summary, so the
    // summary has index 3 and at least four arguments are needed.
    if (std::string(method) == "Notify" && g_variant_n_children(args) > 3) {
      // The array holds variants, so the child is still a box and the string sits one level
      // deeper; both references are released after the text is copied.
      GVariant* boxed = g_variant_get_child_value(args, 3);
      GVariant* summary = g_variant_get_variant(boxed);
      out.emplace_back(g_variant_get_string(summary, nullptr));
      g_variant_unref(summary);
      g_variant_unref(boxed);
    }
    g_variant_unref(args);
  }
  g_variant_unref(calls);
  g_variant_unref(reply);
  return out;
}

// Asks the bus itself who holds the name, so it works whether or not the service answers calls
// yet. A failed call counts as no owner.
bool has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Steps run one after the other from the main loop; each is polled until it
// answers true. A step that never does fails the test after 20 s.
class Steps {
 public:
  void add(std::string name, std::function<bool()> step) { steps_.push_back({std::move(name), std::move(step)}); }
  void start(std::function<void()> give_up) {
    give_up_ = std::move(give_up);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The timer keeps a bare pointer to this object, so the object has to outlive the main loop
    // run that polls it.
    g_timeout_add(20, &Steps::tick, this);
  }
  [[nodiscard]] bool finished() const { return next_ == steps_.size(); }
  // Names the step being waited for, for the failure messages; empty once all have passed.
  [[nodiscard]] std::string stuck_at() const { return finished() ? "" : steps_[next_].first; }

 private:
  static gboolean tick(gpointer self) {
    auto* s = static_cast<Steps*>(self);
    // Steps that are ready run within the same tick, and each one that passes renews the deadline.
    // The 20 s are therefore a limit for one step, not for the whole list: three steps of 15 s
    // each would still pass.
    while (s->next_ < s->steps_.size() && s->steps_[s->next_].second()) {
      ++s->next_;
      s->deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    }
    if (s->next_ == s->steps_.size()) return G_SOURCE_REMOVE;
    // Looked at only after the step was tried again, so a step that comes true late in a tick
    // still counts.
    if (std::chrono::steady_clock::now() > s->deadline_) {
      s->give_up_();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  std::vector<std::pair<std::string, std::function<bool()>>> steps_;
  std::size_t next_ = 0;
  std::function<void()> give_up_;
  std::chrono::steady_clock::time_point deadline_;
};

// A mock D-Bus service (python-dbusmock) that owns `name` until it goes.
class MockService {
 public:
  // The arguments are taken by value because exec wants writable strings. Construction returns
  // when the name has an owner or the wait runs out; it reports neither, so callers check
  // running() afterwards.
  MockService(GDBusConnection* bus, const char* name, std::vector<std::string> args) : bus_(bus), name_(name) {
    pid_ = ::fork();
    // The child either becomes the Python process or leaves through _exit, which skips the exit
    // handlers it shares with the test. It never returns into the test's code.
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>("-m"), const_cast<char*>("dbusmock")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    // At most 250 pauses of 20 ms, about 5 s plus the time of the calls themselves.
    for (int i = 0; i < 250 && !has_owner(bus_, name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~MockService() {
    // After a failed fork the pid is -1, and a signal sent to -1 would reach every process the
    // user may signal. Waiting for the child leaves no zombie and makes sure it has ended before
    // the next test starts.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same child a second time.
  MockService(const MockService&) = delete;
  MockService& operator=(const MockService&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0 && has_owner(bus_, name_); }

 private:
  GDBusConnection* bus_;
  // Neither the connection nor the name is owned here; both must outlive the service. The tests
  // pass string literals and a bus declared earlier.
  const char* name_;
  pid_t pid_ = -1;
};

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Drives one window through two closes while playing and one while paused. The steps run inside
// the main loop and write their findings into the locals below; the checks come after the loop has
// ended, when the exit code tells a normal end (0) from steps that gave up (3).
TEST(CloseToTrayWindow, HidesThePlayingWindowAndTellsOnce) {
  test::TempDir tmp;
  // Both folders lead to the same temporary place, so the settings file read at the end is one
  // that this run wrote.
  test::ScopedEnv config("XDG_CONFIG_HOME", tmp.path().string());
  test::ScopedEnv data("XDG_DATA_HOME", tmp.path().string());

  Result<GObjectRef<GDBusConnection>> bus = session_bus();
  ASSERT_TRUE(bus.ok()) << bus.error().text;
  // Declared before the program's objects, so the mocks are destroyed after them and serve the bus
  // until the program is gone.
  MockService mock(bus->get(), "org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(mock.running()) << "the mock notification service did not start";
  // The desktop's tray: the watcher that shows the item.
  MockService watcher(bus->get(), kWatcher, {kWatcher, "/StatusNotifierWatcher", kWatcher});
  ASSERT_TRUE(watcher.running()) << "the mock tray watcher did not start";

  int argc = 1;
  char name[] = "qn-test";
  char* args[] = {name, nullptr};
  char** argv = args;
  GtkApp app(argc, argv, std::nullopt);
  SniTray tray(bus->get());
  DbusNotifier notifier(bus->get(), "QN VARNOLT");
  XdgAutostart login(tmp.path() / "autostart", "/bin/true", "qn");
  RgbaImage icon{{255, 0, 0, 255}, 1, 1};
  auto shell = std::make_shared<Shell>();
  // The host receives the addresses of the locals above, which therefore have to be declared
  // before it.
  AppShellHost host(ShellServices{shell, &app.window(), &tray, &notifier, &login, &app.main_thread(), &icon,
                                  [&app](int code) { app.quit(code); }});

  GtkWindow* toplevel = nullptr;
  std::string title_while_playing;
  int title_sets = 0;
  int titles_set_here = 0;
  std::vector<std::string> seen;
  Steps steps;
  steps.add("window shown", [&] {
    toplevel = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(app.window().web_view())));
    // Not on screen yet: answering false has the step tried again, so the code below runs once
    // only.
    if (!gtk_widget_get_mapped(GTK_WIDGET(toplevel))) return false;
    title_while_playing = gtk_window_get_title(toplevel);
    // The title the window has already is not set again; each set makes
    // the window manager and the panels redraw.
    g_signal_connect(toplevel, "notify::title",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }), &title_sets);
    // Four calls, two changes: the first repeats the current title, "Other" counts once and its
    // repeat does not, and going back counts again.
    for (const std::string& t : {title_while_playing, std::string("Other"), std::string("Other"), title_while_playing}) {
      app.window().set_title(t);
    }
    // Copied now, because the counter goes on counting and the later steps may change the title
    // too.
    titles_set_here = title_sets;
    gtk_window_close(toplevel);  // the same request as the window manager's close button
    return true;
  });
  // Both halves matter: a destroyed window would not be visible either.
  steps.add("hidden after the first close", [&] { return app.window().exists() && !app.window().is_visible(); });
  // The notice travels over the bus, so the mock may record it some time after the window has
  // gone.
  steps.add("notice sent", [&] {
    seen = notices(bus->get());
    return !seen.empty();
  });
  steps.add("shown again from the tray", [&] {
    show_main_window(host);
    return true;
  });
  // Showing the window takes effect later in the loop, so the close waits until it is mapped
  // again.
  steps.add("closed again", [&] {
    if (!gtk_widget_get_mapped(GTK_WIDGET(toplevel))) return false;
    gtk_window_close(toplevel);
    return true;
  });
  steps.add("hidden silently", [&] {
    if (app.window().is_visible()) return false;
    // Gives a second notice, sent by mistake, time to reach the mock before the list is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    seen = notices(bus->get());
    return true;
  });
  // The last field of the triple says paused. This step is counted as passed in the tick that ends
  // the loop, so finished() holds afterwards.
  steps.add("paused, then closed", [&] {
    shell->set_now_playing(host, NowPlayingTriple{"Song", "Band", true});
    show_main_window(host);
    gtk_window_close(toplevel);  // ends the program
    return true;
  });

  // The order matters to the steps: the shell is set up, the window exists, the close handling is
  // attached and a song is playing before the first step can close anything. A failure on the way
  // is returned instead of starting the steps.
  const int code = app.run([&]() -> Status {
    if (Status s = shell->init(host, false); !s) return s;
    WindowOptions options;
    options.url = "about:blank";
    options.title = "QN VARNOLT";
    options.width = 640;
    options.height = 480;
    options.is_internal = [](const std::string&) { return true; };
    options.open_external = [](const std::string&) {};
    if (Status s = app.create_window(std::move(options)); !s) return s;
    attach_close_to_tray(host);
    // The spaces and the line break around the names are there to be trimmed: the title is
    // expected to read "Song", a dash and "Band".
    shell->set_now_playing(host, NowPlayingTriple{" Song ", "Band\n", false});
    steps.start([&app] { app.quit(3); });
    return {};
  });
  app.stop_runtime();

  EXPECT_EQ(code, 0) << "stuck at: " << steps.stuck_at();
  EXPECT_TRUE(steps.finished()) << "stuck at: " << steps.stuck_at();
  // Ended, its page left first: the window is off the screen, not destroyed.
  EXPECT_FALSE(app.window().is_visible());
  EXPECT_EQ(title_while_playing, "Song \u2014 Band");
  EXPECT_EQ(titles_set_here, 2);
  // The whole list is compared, so a second notice from the second close would fail here.
  EXPECT_EQ(seen, std::vector<std::string>{"เพลงยังเล่นต่ออยู่"});
  Result<std::string> settings = read_whole_file(tmp.path() / "com.varnolt.qn.desktop" / "settings.json");
  ASSERT_TRUE(settings.ok());
  // Having told is remembered on disk, while closeToTray stays null because nothing in this run
  // sets it.
  EXPECT_EQ(*settings, "{\n  \"closeToTray\": null,\n  \"toldAboutTray\": true\n}");

}

// A desktop without a tray (no watcher on the bus): closing the window while
// music plays ends the program, as with keep-playing off, and tells nothing.
TEST(CloseToTrayWindow, WithoutATrayTheCloseEndsTheProgram) {
  test::TempDir tmp;
  test::ScopedEnv config("XDG_CONFIG_HOME", tmp.path().string());
  test::ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  Result<GObjectRef<GDBusConnection>> bus = session_bus();
  ASSERT_TRUE(bus.ok()) << bus.error().text;
  // The bus is shared with the test above, whose watcher must be gone by now; a leftover one would
  // count as a tray.
  ASSERT_FALSE(has_owner(bus->get(), kWatcher));
  // The service runs here too, so that a notice sent in error would be recorded.
  MockService mock(bus->get(), "org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(mock.running()) << "the mock notification service did not start";

  int argc = 1;
  char name[] = "qn-test";
  char* args[] = {name, nullptr};
  char** argv = args;
  GtkApp app(argc, argv, std::nullopt);
  SniTray tray(bus->get());
  DbusNotifier notifier(bus->get(), "QN VARNOLT");
  XdgAutostart login(tmp.path() / "autostart", "/bin/true", "qn");
  RgbaImage icon{{255, 0, 0, 255}, 1, 1};
  auto shell = std::make_shared<Shell>();
  AppShellHost host(ShellServices{shell, &app.window(), &tray, &notifier, &login, &app.main_thread(), &icon,
                                  [&app](int code) { app.quit(code); }});
  Steps steps;
  steps.add("window shown, then closed", [&] {
    auto* toplevel = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(app.window().web_view())));
    if (!gtk_widget_get_mapped(GTK_WIDGET(toplevel))) return false;
    // The same close while playing that only hid the window when a watcher was there.
    gtk_window_close(toplevel);
    return true;
  });
  // The close ends the loop (code 0). Hidden instead, nothing would: the
  // steps give up (code 3).
  steps.add("the program ends", [] { return false; });

  const int code = app.run([&]() -> Status {
    if (Status s = shell->init(host, false); !s) return s;
    WindowOptions options;
    options.url = "about:blank";
    options.title = "QN VARNOLT";
    options.width = 640;
    options.height = 480;
    options.is_internal = [](const std::string&) { return true; };
    options.open_external = [](const std::string&) {};
    if (Status s = app.create_window(std::move(options)); !s) return s;
    attach_close_to_tray(host);
    shell->set_now_playing(host, NowPlayingTriple{"Song", "Band", false});
    steps.start([&app] { app.quit(3); });
    return {};
  });
  app.stop_runtime();

  EXPECT_EQ(code, 0) << "stuck at: " << steps.stuck_at();
  EXPECT_FALSE(app.window().is_visible());
  // An absence can only be checked after a pause: a late notice would otherwise be missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(notices(bus->get()), std::vector<std::string>{});
  // Nobody was told anything, so there was nothing to remember and no file is written.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "com.varnolt.qn.desktop" / "settings.json"));
}

}  // namespace
}  // namespace qn

// Runs itself under a display and always on a bus of its own, so the mock
// notification service meets nobody else's.
int main(int argc, char** argv) {
  // The variable marks the second start. Without it the program would start itself again without
  // end.
  if (std::getenv("QN_DESKTOP_TEST_WRAPPED") == nullptr) {
    ::setenv("QN_DESKTOP_TEST_WRAPPED", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    std::vector<char*> cmd;
    ::setenv("QN_XVFB_SCREEN", "1280x1024x24", 1);
    char private_display[] = QN_PRIVATE_DISPLAY;
    char session[] = "dbus-run-session", dashes[] = "--";
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none. The command then reads: private display, dbus-run-session,
    // "--", this program and its arguments; with a display the first part is left out.
    if (display == nullptr || *display == '\0') {
      cmd.push_back(private_display);
    }
    cmd.insert(cmd.end(), {session, dashes});
    for (int i = 0; i < argc; ++i) cmd.push_back(argv[i]);
    cmd.push_back(nullptr);
    ::execvp(cmd[0], cmd.data());
    // Reached only when exec fails, as success replaces this process.
    std::perror("could not start the test under a display and a private bus");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
