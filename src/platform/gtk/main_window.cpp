#include "platform/gtk/main_window.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "common/text.h"
#include "platform/gtk/environment_stand_in.h"

namespace qn {
namespace {

bool is_web_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// What takes the page's place on the way out.
constexpr const char* kLeftPage = "about:blank";

void paint_background(GtkWidget* window, const std::uint8_t rgba[4]) {
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", unsigned{rgba[0]},
                unsigned{rgba[1]}, unsigned{rgba[2]}, rgba[3] / 255.0);
  g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The window manager reads every size (_NET_WM_ICON) and picks the one it
// draws; without an icon it shows a generic picture.
void set_icons(GtkWindow* window, const std::vector<RgbaImage>& icons) {
  g_autolist(GdkPixbuf) list = nullptr;
  for (const RgbaImage& icon : icons) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) continue;
    g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
    list = g_list_append(list, pixbuf);
  }
  if (list != nullptr) gtk_window_set_icon_list(window, list);
}

}  // namespace

namespace {

// The work area (the screen less panels) of the monitor a new window opens
// on: the primary one, else the first.
std::optional<WindowSize> monitor_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return WindowSize{area.width, area.height};
}

}  // namespace

Status GtkMainWindow::create(WindowOptions options, WebKitWebContext* context,
                             WebKitUserContentManager* content_manager) {
  if (window_ != nullptr) return make_error("window \"" + options.label + "\" already exists");
  options_ = std::move(options);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content_manager, nullptr));
  // window.open without a user gesture must reach the new-window rule too
  // (it opens the URL outside), not vanish in WebKit's pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  if (options_.console_to_stdout) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  }
  g_object_set_data_full(G_OBJECT(view), "qn-label", g_strdup(options_.label.c_str()), g_free);
  const GdkRGBA background{options_.background[0] / 255.0, options_.background[1] / 255.0,
                           options_.background[2] / 255.0, options_.background[3] / 255.0};
  webkit_web_view_set_background_color(view, &background);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = window;
  view_ = view;
  gtk_window_set_title(GTK_WINDOW(window), options_.title.c_str());
  set_icons(GTK_WINDOW(window), options_.icons);
  if (!options_.restore) {
    // A first start opens at the wanted size where the screen holds it, not
    // clipped by a smaller one.
    const WindowSize size = first_window_size({options_.width, options_.height},
                                              {options_.min_width, options_.min_height}, monitor_work_area());
    options_.width = size.width;
    options_.height = size.height;
  }
  gtk_window_set_default_size(GTK_WINDOW(window), options_.width, options_.height);
  // The minimum inner size: the web view fills the window, so its request
  // is the window's inner minimum.
  gtk_widget_set_size_request(GTK_WIDGET(view), options_.min_width, options_.min_height);
  paint_background(window, options_.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  state_.width = options_.width;
  state_.height = options_.height;
  if (options_.restore) restore_state(*options_.restore);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "show", G_CALLBACK(on_visibility), this);
  g_signal_connect(window, "hide", G_CALLBACK(on_visibility), this);

  if (options_.visible) gtk_widget_show(window);
  {
    // The page's first load starts the web engine's first web process,
    // which takes this process's environment. The engine would put a media
    // player of its own on the session bus for the page's audio
    // (org.mpris.MediaPlayer2.<id>.Sandboxed.instance-N) beside the
    // program's, and desktop widgets would then control the audio element
    // past the page's player, so the page gets no session bus. An absent
    // address would not do: GLib then finds the bus anyway
    // ($XDG_RUNTIME_DIR/bus) or starts one of its own (dbus-launch). An
    // address no transport takes fails at once, with one warning of the web
    // process; with the engine's sandbox on, its bus proxy starts with it
    // and refuses the page's connection. Everything else of the program
    // reads the address again right after.
    const EnvironmentStandIn no_session_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    webkit_web_view_load_uri(view, options_.url.c_str());
  }
  return {};
}

void GtkMainWindow::refuse(const std::string& url) {
  if (options_.open_external) options_.open_external(url);
  if (refused_) refused_(url);
}

gboolean GtkMainWindow::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (self->options_.is_internal && self->options_.is_internal(url)) return FALSE;
      // The action does not say which frame navigates. An http(s) page may
      // be an embed, and the page's own content may fill a frame; a
      // top-frame load of either is refused at its response.
      if (is_web_url(url)) return FALSE;
      if (self->options_.is_page_content && self->options_.is_page_content(url)) return FALSE;
      webkit_policy_decision_ignore(decision);
      self->refuse(url);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (self->options_.open_external) self->options_.open_external(url);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Where the top frame's navigations to other http(s) origins end: the
      // response is dropped before anything of it is shown.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        const std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!self->options_.is_internal || !self->options_.is_internal(url)) {
          webkit_policy_decision_ignore(decision);
          self->refuse(url);
          return TRUE;
        }
      }
      return FALSE;
    }
    default: return FALSE;
  }
}

void GtkMainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (self->leaving_) {
    // Not the end of a load that the blank page cut short.
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || std::string_view(uri) != kLeftPage) return;
    if (auto left = std::exchange(self->left_, nullptr)) left();
    return;
  }
  if (self->load_finished_) self->load_finished_();
}

gboolean GtkMainWindow::on_script_dialog(WebKitWebView* /*view*/, WebKitScriptDialog* dialog, gpointer data) {
  // Nobody is there to answer a page that asks to stay on the way out: it
  // is left.
  if (!static_cast<GtkMainWindow*>(data)->leaving_) return FALSE;
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  }
  return TRUE;
}

void GtkMainWindow::leave_page(std::function<void()> left) {
  if (leaving_) return;
  leaving_ = true;
  if (window_ != nullptr) gtk_widget_hide(window_);
  if (view_ == nullptr || webkit_web_view_get_uri(view_) == nullptr) {
    left();
    return;
  }
  left_ = std::move(left);
  // A navigation, not the view's end: WebKit runs a page's pagehide and
  // unload only when something else takes its place. Without the page
  // cache, which would keep the page for a way back instead of unloading it
  // (pagehide only, and persisted).
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
  webkit_web_view_load_uri(view_, kLeftPage);
}

GtkWidget* GtkMainWindow::on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
  // window.open arrives only here. No second window is ever made.
  auto* self = static_cast<GtkMainWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (self->options_.open_external && uri != nullptr) self->options_.open_external(uri);
  return nullptr;
}

gboolean GtkMainWindow::on_delete(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->flush_state();
  if (self->should_hide_ && self->should_hide_()) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  // The close ends the program, which lets the page leave first: the window
  // stays (hidden) until then instead of taking its page with it.
  self->quit_(0);
  return TRUE;
}

void GtkMainWindow::on_destroy(GtkWidget* /*widget*/, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->flush_state();
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->tell_visibility(false);
  // The only window is gone: the application ends, as the last window's
  // close does by default.
  self->quit_(0);
}

void GtkMainWindow::on_visibility(GtkWidget* widget, gpointer data) {
  static_cast<GtkMainWindow*>(data)->tell_visibility(gtk_widget_get_visible(widget) != FALSE);
}

void GtkMainWindow::tell_visibility(bool visible) {
  for (const auto& l : visibility_listeners_) l(visible);
}

void GtkMainWindow::restore_state(const WindowState& saved) {
  GtkWindow* window = GTK_WINDOW(window_);
  state_ = saved;
  // A position on no monitor (one unplugged since) is not restored.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* on = nullptr;
  const int monitors = display != nullptr && saved.placed ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < monitors; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (saved.x >= area.x && saved.x < area.x + area.width && saved.y >= area.y && saved.y < area.y + area.height) {
      on = gdk_display_get_monitor(display, i);
      break;
    }
  }
  // Within the work area of the monitor it opens on, as at a first start: a
  // size the screen cannot hold (or the web view cannot paint) is not kept,
  // and the window is moved as far as it must to lie inside.
  std::optional<WindowSize> work_area;
  GdkRectangle area{};
  if (on != nullptr) {
    gdk_monitor_get_workarea(on, &area);
    work_area = WindowSize{area.width, area.height};
  } else {
    work_area = monitor_work_area();
  }
  const WindowSize size = restored_window_size(saved, {options_.width, options_.height},
                                               {options_.min_width, options_.min_height}, work_area);
  state_.width = size.width;
  state_.height = size.height;
  gtk_window_set_default_size(window, size.width, size.height);
  if (on != nullptr) {
    const ScreenPoint at = fit_position({saved.x, saved.y}, size, {area.x, area.y, area.width, area.height});
    state_.x = at.x;
    state_.y = at.y;
    gtk_window_move(window, static_cast<int>(at.x), static_cast<int>(at.y));
  }
  gtk_window_set_decorated(window, saved.decorated ? TRUE : FALSE);
  if (saved.maximized) gtk_window_maximize(window);
  if (saved.fullscreen) gtk_window_fullscreen(window);
}

gboolean GtkMainWindow::on_configure(GtkWidget* widget, GdkEventConfigure* /*event*/, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // The normal size and place only: a maximized window keeps what it had.
  if (!self->state_.maximized && !self->state_.fullscreen) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    if (x != self->state_.x || y != self->state_.y || w != self->state_.width || h != self->state_.height) {
      self->state_.x = x;
      self->state_.y = y;
      self->state_.placed = true;
      self->state_.width = w;
      self->state_.height = h;
      self->state_changed();
    }
  }
  return FALSE;
}

gboolean GtkMainWindow::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  const bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  const bool decorated = gtk_window_get_decorated(GTK_WINDOW(widget)) != FALSE;
  if (maximized != self->state_.maximized || fullscreen != self->state_.fullscreen ||
      decorated != self->state_.decorated) {
    self->state_.maximized = maximized;
    self->state_.fullscreen = fullscreen;
    self->state_.decorated = decorated;
    self->state_changed();
  }
  return FALSE;
}

void GtkMainWindow::state_changed() {
  if (!options_.save_state || save_timer_ != 0) return;
  // Moving and resizing send a stream of changes: write once they settle.
  save_timer_ = g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkMainWindow*>(data);
        self->save_timer_ = 0;
        self->options_.save_state(self->state_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkMainWindow::flush_state() {
  if (save_timer_ == 0) return;
  g_source_remove(save_timer_);
  save_timer_ = 0;
  if (options_.save_state) options_.save_state(state_);
}

bool GtkMainWindow::is_visible() const { return window_ != nullptr && gtk_widget_get_visible(window_) != FALSE; }

void GtkMainWindow::show() {
  if (window_ != nullptr) gtk_widget_show(window_);
}

void GtkMainWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

void GtkMainWindow::present(std::string_view activation_token) {
  if (window_ == nullptr) return;
  if (!activation_token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), std::string(activation_token).c_str());
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkMainWindow::set_title(std::string_view title) {
  if (window_ == nullptr) return;
  // GTK sets the window's title properties again even when the text is the
  // same, and the window manager and panels redraw for each.
  const std::string text(title);
  const char* shown = gtk_window_get_title(GTK_WINDOW(window_));
  if (shown != nullptr && text == shown) return;
  gtk_window_set_title(GTK_WINDOW(window_), text.c_str());
}

void GtkMainWindow::evaluate_script(std::string script) {
  if (view_ == nullptr) return;
  // The engine runs no script that is not UTF-8; the event still goes, with
  // the stray bytes replaced.
  if (!is_valid_utf8(script)) script = to_valid_utf8(script);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace qn
