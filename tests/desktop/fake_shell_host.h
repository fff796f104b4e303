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

struct FakeWindow : ShellWindow {
  std::vector<std::string> calls;    // "unminimize", "show", "focus", "hide", "title:<t>"
  std::vector<std::string> scripts;
  bool fail = false;
  Status result() { return fail ? Status(make_error("window refused")) : Status(); }
  Status set_title(std::string_view t) override {
    calls.push_back("title:" + std::string(t));
    return result();
  }
  Status unminimize() override { calls.emplace_back("unminimize"); return result(); }
  Status show() override { calls.emplace_back("show"); return result(); }
  Status focus() override { calls.emplace_back("focus"); return result(); }
  Status hide() override { calls.emplace_back("hide"); return result(); }
  Status evaluate_script(std::string_view s) override {
    scripts.emplace_back(s);
    return result();
  }
};

struct FakeTray : TrayHost {
  std::optional<TrayIconSpec> spec;
  std::string tooltip;
  TrayMenu menu;
  int menu_sets = 0;
  bool fail_create = false;
  Status create(TrayIconSpec s) override {
    if (fail_create) return make_error("no tray");
    tooltip = s.tooltip;
    menu = s.menu;
    spec = std::move(s);
    return {};
  }
  bool exists(std::string_view id) const override { return spec && spec->id == id; }
  Status set_tooltip(std::string_view, std::string_view t) override {
    tooltip = t;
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
  void post(std::function<void()> work) override { work(); }
  bool is_current() const override { return true; }
};

class FakeShellHost : public ShellHost {
 public:
  explicit FakeShellHost(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {
    icon_.width = icon_.height = 1;
    icon_.rgba = {1, 2, 3, 255};
  }

  Shell& shell() override { return shell_; }
  ShellWindow* main_window() override { return has_window ? &window : nullptr; }
  TrayHost& tray() override { return tray_; }
  Notifier& notifier() override { return notifier_; }
  Autostart& autostart() override { return autostart_; }
  MainThread& main_thread() override { return main_; }
  const RgbaImage* default_window_icon() override { return &icon_; }
  void exit(int code) override { exits.push_back(code); }
  std::optional<std::filesystem::path> data_dir() override { return dir_; }
  std::vector<std::string> args() override { return argv; }

  Shell shell_;
  FakeWindow window;
  bool has_window = true;
  FakeTray tray_;
  FakeNotifier notifier_;
  FakeAutostart autostart_;
  InlineMainThread main_;
  std::vector<int> exits;
  std::vector<std::string> argv{"/usr/bin/qn-varnolt-desktop"};

 private:
  std::optional<std::filesystem::path> dir_;
  RgbaImage icon_;
};

}  // namespace qn::test
