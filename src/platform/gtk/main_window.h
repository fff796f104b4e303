#pragma once
// Window "main": a GTK window holding one WebKit web view, with the
// navigation and new-window rules of WindowOptions.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/window_host.h"
#include "platform/window_options.h"

namespace qn {

class GtkMainWindow final : public WindowHost {
 public:
  using Quit = std::function<void(int code)>;
  // Called after every navigation the rules refused (test reports).
  using Refused = std::function<void(const std::string& url)>;

  explicit GtkMainWindow(Quit quit) : quit_(std::move(quit)) {}
  GtkMainWindow(const GtkMainWindow&) = delete;
  GtkMainWindow& operator=(const GtkMainWindow&) = delete;

  // Builds the window and its web view (made with `content_manager`) and
  // starts loading the options' URL.
  Status create(WindowOptions options, WebKitWebContext* context, WebKitUserContentManager* content_manager);

  [[nodiscard]] WebKitWebView* web_view() const { return view_; }
  // The address the web view shows; empty without a view or a page.
  [[nodiscard]] std::string page_url() const {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr ? uri : "";
  }
  void on_refused(Refused refused) { refused_ = std::move(refused); }
  void on_load_finished(std::function<void()> finished) { load_finished_ = std::move(finished); }

  // WindowHost
  [[nodiscard]] bool exists() const override { return window_ != nullptr; }
  [[nodiscard]] bool is_visible() const override;
  void show() override;
  void hide() override;
  void present(std::string_view activation_token) override;
  void set_title(std::string_view title) override;
  void evaluate_script(std::string script) override;
  void set_close_handler(std::function<bool()> should_hide) override { should_hide_ = std::move(should_hide); }
  void add_visibility_listener(std::function<void(bool)> listener) override {
    visibility_listeners_.push_back(std::move(listener));
  }
  void quit(int code) override { quit_(code); }

  // Writes the window state now when a change of it waits to be saved.
  void flush_state();

  // The way out: the window leaves the screen and its page is left as a
  // navigation leaves it (its pagehide and unload run, and may start
  // requests); `left` runs once the blank page that follows has loaded, at
  // once when there is no page. A page that never finishes leaving never
  // calls it: the caller bounds the wait.
  void leave_page(std::function<void()> left);

 private:
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_visibility(GtkWidget* widget, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);

  void restore_state(const WindowState& state);
  void state_changed();

  void refuse(const std::string& url);
  void tell_visibility(bool visible);

  Quit quit_;
  Refused refused_;
  std::function<void()> load_finished_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<bool()> should_hide_;
  std::vector<std::function<void(bool)>> visibility_listeners_;
  WindowState state_;
  guint save_timer_ = 0;
  bool leaving_ = false;
  std::function<void()> left_;
};

}  // namespace qn
