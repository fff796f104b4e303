// The network and resume watch against a logind played by this test on a
// private bus, and the process's network monitor told of a change.

#include "platform/gtk/network_resume_watch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>

#include "test_support/main_context.h"

namespace qn {
namespace {

using qn::test::spin_until;

// Runs what is pending now, then a little more.
void settle() {
  // The wait lasts the full 200 ms because a call that must not come gives no condition to wait
  // for. Iterations do not block, so the loop ends on time even when nothing is pending.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

GDBusConnection* connect(GTestDBus* bus) {
  // Each call opens a separate connection. The message bus flag makes it register with the bus and
  // get its own unique name, without which it could neither own a name nor receive broadcasts.
  return g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

TEST(NetworkResumeWatch, ResumeAndNetworkChangesAreToldButNotTheGoingToSleep) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  GDBusConnection* program = connect(bus);
  GDBusConnection* logind = connect(bus);
  ASSERT_NE(program, nullptr);
  ASSERT_NE(logind, nullptr);
  bool owned = false;
  // The callback sets the flag only when the main context runs, so the test has to spin before it
  // can rely on the name.
  const guint name = g_bus_own_name_on_connection(
      logind, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer owned) { *static_cast<bool*>(owned) = true; }, nullptr, &owned,
      nullptr);
  ASSERT_TRUE(spin_until([&] { return owned; }));

  int told = 0;
  {
    NetworkResumeWatch watch([&told] { ++told; }, program);
    const auto sleep_signal = [&](gboolean going_to_sleep) {
      g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "PrepareForSleep", g_variant_new("(b)", going_to_sleep), nullptr);
      // Flushing puts the signal on the wire first, so the settling time that follows is spent on
      // delivery.
      g_dbus_connection_flush_sync(logind, nullptr, nullptr);
    };
    sleep_signal(TRUE);
    settle();
    EXPECT_EQ(told, 0);
    sleep_signal(FALSE);
    EXPECT_TRUE(spin_until([&] { return told == 1; }));

    // GObject runs signal handlers inside the emit call, so the count can be checked at once,
    // without spinning.
    g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE);
    EXPECT_EQ(told, 2);
  }
  // Gone, it hears nothing more.
  g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE);
  settle();
  EXPECT_EQ(told, 2);

  // The name is given up while its connection is still open, and both connections close before the
  // bus stops.
  g_bus_unown_name(name);
  g_dbus_connection_close_sync(program, nullptr, nullptr);
  g_dbus_connection_close_sync(logind, nullptr, nullptr);
  g_object_unref(program);
  g_object_unref(logind);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace qn
