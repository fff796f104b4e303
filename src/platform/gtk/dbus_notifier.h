#pragma once
// Desktop notifications through org.freedesktop.Notifications on the
// session bus. The call is asynchronous: the main loop never waits for the
// notification service, and its answer (or absence) is dropped.

#include <gio/gio.h>

#include "platform/gtk/gobject_ref.h"
#include "platform/notifier.h"

namespace qn {

class DbusNotifier final : public Notifier {
 public:
  // `bus`: the session bus connection (a reference is taken).
  DbusNotifier(GDBusConnection* bus, std::string app_name);
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  Status notify(std::string_view title, std::string_view body) override;

 private:
  GObjectRef<GDBusConnection> bus_;
  std::string app_name_;
};

// The session bus, connected on first use; an error when there is none.
// The connection is a reference of the caller's own.
Result<GDBusConnection*> session_bus();

}  // namespace qn
