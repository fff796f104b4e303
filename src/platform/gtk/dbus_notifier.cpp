#include "platform/gtk/dbus_notifier.h"

#include <string>

namespace qn {

DbusNotifier::DbusNotifier(GDBusConnection* bus, std::string app_name, std::string app_id)
    : bus_(new_ref(bus)), app_name_(std::move(app_name)), app_id_(std::move(app_id)) {}

DbusNotifier::~DbusNotifier() = default;

Status DbusNotifier::notify(std::string_view title, std::string_view body) {
  if (g_dbus_connection_is_closed(bus_.get())) return make_error("the session bus is closed");
  const std::string summary(title);
  const std::string text(body);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id_.c_str()));
  GVariant* params = g_variant_new("(susss@as@a{sv}i)", app_name_.c_str(), 0U, app_id_.c_str(), summary.c_str(),
                                   text.c_str(), g_variant_new_strv(nullptr, 0), g_variant_builder_end(&hints), -1);
  g_dbus_connection_call(bus_.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return {};
}

Result<GObjectRef<GDBusConnection>> session_bus() {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return make_error(std::string("session bus: ") + (error ? error->message : "unavailable"));
  // The connection is shared by the tray, the notices and the media
  // session; GLib would end the whole program when the bus drops it (a
  // restarting bus, a message it found too large). Each user copes alone.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return GObjectRef<GDBusConnection>(bus);
}

}  // namespace qn
