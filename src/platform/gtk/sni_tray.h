#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported over the dbusmenu interface. The desktop's tray host draws both:
// a left click arrives as Activate, which lets the shell bring the window
// back (an AppIndicator always opens its menu instead), and the tooltip is
// the item's ToolTip property.
//
// Until a StatusNotifierWatcher runs on the bus the item is exported but not
// shown; it registers as soon as one appears. Desktops without any watcher
// (a bare X11 session, GNOME without its tray extension) show no icon.
//
// Everything runs on the main thread, which owns the default main context.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/gtk/gobject_ref.h"
#include "platform/tray_host.h"

namespace qn {

class SniTray final : public TrayHost {
 public:
  // `bus`: the session bus connection (a reference is taken).
  explicit SniTray(GDBusConnection* bus);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  Status create(TrayIconSpec spec) override;
  [[nodiscard]] bool exists(std::string_view id) const override;
  // A StatusNotifierWatcher runs on the bus (it shows the item).
  [[nodiscard]] bool has_tray_host() const override { return created_ && watcher_present_; }
  void on_tray_host_change(std::function<void()> changed) override { host_changed_ = std::move(changed); }
  Status set_tooltip(std::string_view id, std::string_view text) override;
  Status set_menu(std::string_view id, TrayMenu menu) override;

  // The bus name the item owns ("org.kde.StatusNotifierItem-<pid>-1").
  [[nodiscard]] const std::string& bus_name() const { return name_; }

 private:
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer self);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self);

  void register_with_watcher();
  void emit(const char* path, const char* iface, const char* signal, GVariant* params);
  GVariant* layout_item(int id, GVariant* names) const;
  GVariant* item_properties(int id, GVariant* names) const;
  void menu_event(int id, const char* event);

  GObjectRef<GDBusConnection> bus_;
  std::string name_;
  TrayIconSpec spec_;
  bool created_ = false;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  std::function<void()> host_changed_;
  std::uint32_t revision_ = 1;
  guint item_reg_ = 0;
  guint menu_reg_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
};

}  // namespace qn
