#pragma once
// Tells when the connections the program keeps open may have died under it:
// the network changed (GIO's network monitor), or the computer woke up from
// suspend (logind's PrepareForSleep(false) on the system bus, where there is
// one). Main thread only.

#include <gio/gio.h>

#include <functional>

#include "platform/gtk/gobject_ref.h"

namespace qn {

class NetworkResumeWatch {
 public:
  // `changed` runs on the main thread after each such event. `system_bus`
  // is the bus logind speaks on; null: the system bus, reached in the
  // background (without one only the resume events are missed).
  explicit NetworkResumeWatch(std::function<void()> changed, GDBusConnection* system_bus = nullptr);
  ~NetworkResumeWatch();
  NetworkResumeWatch(const NetworkResumeWatch&) = delete;
  NetworkResumeWatch& operator=(const NetworkResumeWatch&) = delete;

 private:
  void listen_for_resume(GDBusConnection* bus);

  std::function<void()> changed_;
  GNetworkMonitor* monitor_ = nullptr;  // the process's own; not owned
  gulong network_handler_ = 0;
  GObjectRef<GCancellable> cancellable_;
  GObjectRef<GDBusConnection> bus_;
  guint sleep_subscription_ = 0;
};

}  // namespace qn
