/*
 * Runs one callback for two kinds of event, a network change and a wake from suspend. The network
 * monitor is connected at once; the sleep signal is subscribed to when a system bus is at hand,
 * either given or fetched asynchronously. The destructor undoes whichever of these was set up.
 */
#include "platform/gtk/network_resume_watch.h"

#include <memory>
#include <utility>


namespace qn {
namespace {

// The system bus arrives after the watch may have gone: the cancellable,
// which the watch cancels when it goes, says whether it is still there.
struct BusWait {
  // A reference of its own, so that it can still be asked after the watch is deleted.
  GObjectRef<GCancellable> cancellable;
  NetworkResumeWatch* watch;
};

}  // namespace

NetworkResumeWatch::NetworkResumeWatch(std::function<void()> changed, GDBusConnection* system_bus)
    : changed_(std::move(changed)), cancellable_(g_cancellable_new()) {
  monitor_ = g_network_monitor_get_default();
  if (monitor_ != nullptr) {
    network_handler_ = g_signal_connect(
        monitor_, "network-changed", G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer self) {
          static_cast<NetworkResumeWatch*>(self)->changed_();
        }),
        this);
  }
  if (system_bus != nullptr) {
    listen_for_resume(system_bus);
    return;
  }
  g_bus_get(
      G_BUS_TYPE_SYSTEM, cancellable_.get(),
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BusWait> wait(static_cast<BusWait*>(data));
        g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
        // The bus may have been fetched before the cancel took effect, so the cancellable is asked
        // before watch is touched.
        if (bus != nullptr && !g_cancellable_is_cancelled(wait->cancellable.get())) wait->watch->listen_for_resume(bus);
      },
      new BusWait{new_ref(cancellable_.get()), this});
}

NetworkResumeWatch::~NetworkResumeWatch() {
  g_cancellable_cancel(cancellable_.get());
  if (network_handler_ != 0) g_signal_handler_disconnect(monitor_, network_handler_);
  // bus_ stays null when no system bus arrived, and then there is no subscription to end.
  if (bus_ != nullptr) g_dbus_connection_signal_unsubscribe(bus_.get(), sleep_subscription_);
}

void NetworkResumeWatch::listen_for_resume(GDBusConnection* bus) {
  bus_ = new_ref(bus);
  sleep_subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
          gpointer self) {
        // g_variant_get needs a matching type, so a signal of another shape is dropped first.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
        gboolean going_to_sleep = TRUE;
        g_variant_get(params, "(b)", &going_to_sleep);
        if (!going_to_sleep) static_cast<NetworkResumeWatch*>(self)->changed_();
      },
      this, nullptr);
}

}  // namespace qn
