/*
 * Stands in for the desktop platform in tests: the fakes keep what the shell asked of them in
 * public fields, and public flags make a call fail or answer differently. A test builds
 * FakeShellHost with a data folder or std::nullopt, sets fields such as argv, runs shell().init on
 * it and then reads the records. The constructor does not call init, so whatever init should see
 * must be set between the two. Posted work has finished when post returns, so no test has to wait
 * for it.
 */
#pragma once
// A ShellHost made of recording fakes: window "main", tray, notifier, login
// entry and a main thread that runs posted work at once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell.h"
#include "desktop/shell_host.h"

namespace qn::test {

struct FakeWindow : WindowHost {
  // One list for these calls, so a test can check their order; scripts go to a list of their own.
  std::vector<std::string> calls;  // "present", "show", "hide", "title:<t>"
  std::vector<std::string> scripts;
  // Cleared, it plays a window that is gone: exists() and is_visible() turn false, though the fake
  // would still record a call made on it.
  bool created = true;
  bool visible = true;
  std::function<bool()> close_handler;
  std::vector<int> quits;
  bool exists() const override { return created; }
  bool is_visible() const override { return created && visible; }
  void show() override {
    calls.emplace_back("show");
    visible = true;
  }
  void hide() override {
    calls.emplace_back("hide");
    visible = false;
  }
  void present(std::string_view) override {
    calls.emplace_back("present");
    visible = true;
  }
  void set_title(std::string_view t) override { calls.push_back("title:" + std::string(t)); }
  void evaluate_script(std::string s) override { scripts.push_back(std::move(s)); }
  // Kept, not called: a test invokes close_handler itself to play the user closing the window.
  void set_close_handler(std::function<bool()> h) override { close_handler = std::move(h); }
  // Without override, so the fake fits window hosts with and without it.
  void add_visibility_listener(std::function<void(bool)>) {}  // NOLINT
  void quit(int code) override { quits.push_back(code); }
};

struct FakeTray : TrayHost {
  // Empty until create succeeds, which is what exists() answers from.
  std::optional<TrayIconSpec> spec;
  std::string tooltip;
  TrayMenu menu;
  int tooltip_sets = 0;
  int menu_sets = 0;
  bool fail_create = false;
  bool tray_host = true;
  Status create(TrayIconSpec s) override {
    if (fail_create) return make_error("no tray");
    // Tooltip and menu are copied out before s is moved into spec. Creation leaves the two
    // counters alone, so they count later changes only.
    tooltip = s.tooltip;
    menu = s.menu;
    spec = std::move(s);
    return {};
  }
  bool exists(std::string_view id) const override { return spec && spec->id == id; }
  bool has_tray_host() const override { return tray_host; }
  // Counts a call even when the text is the same as before, so a test can tell a needless update
  // from none.
  Status set_tooltip(std::string_view, std::string_view t) override {
    tooltip = t;
    ++tooltip_sets;
    return {};
  }
  Status set_menu(std::string_view, TrayMenu m) override {
    menu = std::move(m);
    ++menu_sets;
    return {};
  }
};

struct FakeNotifier : Notifier {
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail = false;
  Status notify(std::string_view title, std::string_view body) override {
    // Recorded before the failure is returned, so a failed notice still shows up in sent.
    sent.emplace_back(title, body);
    if (fail) return make_error("no notification service");
    return {};
  }
};

struct FakeAutostart : Autostart {
  bool entry = false;
  bool refuse_change = false;  // enable/disable fail
  bool fail_query = false;     // is_enabled fails
  bool stays_off = false;      // enable succeeds but the entry reads as off
  int queries = 0;
  Status enable() override {
    if (refuse_change) return make_error("access denied");
    entry = !stays_off;
    return {};
  }
  Status disable() override {
    if (refuse_change) return make_error("access denied");
    entry = false;
    return {};
  }
  Result<bool> is_enabled() override {
    ++queries;
    if (fail_query) return make_error("no answer");
    return entry;
  }
};

struct InlineMainThread : MainThread {
  // Runs work on the caller's stack, before post returns.
  void post(std::function<void()> work) override { work(); }
  bool is_current() const override { return true; }
};

class FakeShellHost : public ShellHost {
 public:
  explicit FakeShellHost(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {
    // One pixel of four bytes, which fits width and height 1; a test looks for these bytes in the
    // tray icon.
    icon_.width = icon_.height = 1;
    icon_.rgba = {1, 2, 3, 255};
  }

  Shell& shell() override { return shell_; }
  WindowHost& window() override { return window_; }
  TrayHost& tray() override { return tray_; }
  Notifier& notifier() override { return notifier_; }
  Autostart& autostart() override { return autostart_; }
  MainThread& main_thread() override { return main_; }
  const RgbaImage* default_window_icon() override { return &icon_; }
  void exit(int code) override { exits.push_back(code); }
  std::optional<std::filesystem::path> data_dir() override { return dir_; }
  std::vector<std::string> args() override { return argv; }

  Shell shell_;
  FakeWindow window_;
  FakeTray tray_;
  FakeNotifier notifier_;
  FakeAutostart autostart_;
  InlineMainThread main_;
  std::vector<int> exits;
  // The program path alone, which init takes for a plain start by icon.
  std::vector<std::string> argv{"/usr/bin/qn-varnolt-desktop"};

 private:
  std::optional<std::filesystem::path> dir_;
  RgbaImage icon_;
};

}  // namespace qn::test
