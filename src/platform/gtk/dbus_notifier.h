#pragma once
// Desktop notifications through org.freedesktop.Notifications on the
// session bus. The call is asynchronous: the main loop never waits for the
// notification service, and its answer (or absence) is dropped.

#include <gio/gio.h>

#include <string>

#include "common/paths.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/notifier.h"

namespace qn {

class DbusNotifier final : public Notifier {
 public:
  // `bus`: the session bus connection (a reference is taken). Notices carry
  // `app_id` as their icon name and as the "desktop-entry" hint, so that the
  // notification service shows the program's icon and files the notices
  // under its desktop entry.
  DbusNotifier(GDBusConnection* bus, std::string app_name, std::string app_id = std::string(kIdentifier));
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  Status notify(std::string_view title, std::string_view body) override;

 private:
  GObjectRef<GDBusConnection> bus_;
  std::string app_name_;
  std::string app_id_;
};

// The session bus, connected on first use; an error when there is none.
// The caller holds a reference of its own, let go with the holder.
Result<GObjectRef<GDBusConnection>> session_bus();

}  // namespace qn
