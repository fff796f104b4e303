// The MPRIS player against a desktop played by this test on a private
// session bus: a second connection calls the player as media widgets and
// playerctl do.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/gtk/dbus_notifier.h"
#include "platform/gtk/mpris_session.h"
#include "test_support/main_context.h"

namespace qn {
namespace {

using qn::test::spin_until;

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// Each test gets a fresh bus with two connections: one carries the player, the other plays the
// desktop. What the player reports back is collected in the vectors and the counter, which the
// tests compare.
class MprisOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Has to come first: it also puts the new bus's address into the environment, where a session
    // bus connection looks for it.
    g_test_dbus_up(bus_);
    auto app = session_bus();
    ASSERT_TRUE(app) << app.error().text;
    app_ = std::move(*app);
    GError* error = nullptr;
    // Opened by address to get a connection separate from the player's. The message bus flag makes
    // it say hello to the bus and receive a name, without which it could not call others.
    desk_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(desk_, nullptr);
    // The callbacks write into this fixture, so the session must be gone before the fixture is.
    MediaSessionEvents events;
    events.seek = [this](std::int64_t ticks) { seeks_.push_back(ticks); };
    events.button = [this](MediaButton b) { buttons_.push_back(b); };
    events.raise = [this] { ++raised_; };
    session_ = std::make_unique<MprisSession>(app_.get(), std::move(events), nullptr,
                                              [this](std::string_view line) { log_.emplace_back(line); },
                                              MprisNames{"QN VARNOLT", "com.varnolt.qn.desktop"});
    ASSERT_TRUE(session_->start());
  }
  void TearDown() override {
    // The session uses the player's connection and goes before it; both connections are released
    // before the bus is stopped.
    session_.reset();
    if (desk_) g_object_unref(desk_);
    app_.reset();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Calls the player as the desktop would; the answer's value, or null.
  GVariant* call(const char* iface, const char* method, GVariant* params, const char* dest = nullptr,
                 const char* path = kPath) {
    struct Done {
      bool done = false;
      GVariant* value = nullptr;
    } d;
    // Asynchronous on purpose: caller and player share this process, and a blocking call would
    // stop the loop that the player needs to answer. Without a destination it goes to the player's
    // unique name, so it works before the well-known name is owned. The caller owns the returned
    // value.
    g_dbus_connection_call(
        desk_, dest != nullptr ? dest : g_dbus_connection_get_unique_name(app_.get()), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* d = static_cast<Done*>(data);
          d->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          d->done = true;
        },
        &d);
    EXPECT_TRUE(spin_until([&] { return d.done; })) << method;
    return d.value;
  }
  bool property(const char* iface, const char* name) {
    // Get answers with a variant inside a tuple, so it is unpacked twice. A call that fails reads
    // as false, like a property that is off.
    GVariant* reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    if (reply == nullptr) return false;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    const bool value = g_variant_get_boolean(inner);
    g_variant_unref(inner);
    g_variant_unref(reply);
    return value;
  }
  void call_and_drop(const char* iface, const char* method, GVariant* params) {
    if (GVariant* v = call(iface, method, params)) g_variant_unref(v);
  }
  bool name_owned() {
    // This question goes to the bus itself, hence the destination and path of its own.
    GVariant* reply = call("org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kMprisBusName),
                           "org.freedesktop.DBus", "/org/freedesktop/DBus");
    gboolean owned = FALSE;  // "b" writes a gboolean, four bytes
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned != FALSE;
  }

  GTestDBus* bus_ = nullptr;
  GObjectRef<GDBusConnection> app_;
  GDBusConnection* desk_ = nullptr;
  std::unique_ptr<MprisSession> session_;
  std::vector<std::int64_t> seeks_;
  std::vector<MediaButton> buttons_;
  std::vector<std::string> log_;
  int raised_ = 0;
};

// Seeks only where the player says it can: an item without a length takes
// none, whatever the desktop sends.
TEST_F(MprisOnBus, SeeksReachThePageOnlyWhileTheItemCanBeSought) {
  ASSERT_TRUE(session_->show_track("Song", "Band"));
  ASSERT_TRUE(session_->set_playback(MediaPlayback::kPaused));
  // The path of the first track shown. MPRIS wants it in SetPosition, so that a late request for
  // an earlier track can be ignored.
  const std::string track = "/com/varnolt/qn/desktop/track/1";
  EXPECT_FALSE(property(kPlayer, "CanSeek"));
  // MPRIS counts in microseconds, so this asks for 5 s forward and the next line for 5 s back.
  call_and_drop(kPlayer, "Seek", g_variant_new("(x)", std::int64_t{5'000'000}));
  call_and_drop(kPlayer, "Seek", g_variant_new("(x)", std::int64_t{-5'000'000}));
  call_and_drop(kPlayer, "SetPosition", g_variant_new("(ox)", track.c_str(), std::int64_t{3'000'000}));
  EXPECT_TRUE(seeks_.empty());
  // MPRIS lets a seek past the end act like Next, so a refused seek must not turn into a button
  // either.
  EXPECT_TRUE(buttons_.empty());

  // A length of 200 s with the position at 30 s; the length is what makes seeking possible.
  ASSERT_TRUE(session_->set_timeline(TimelineTicks{200 * kTicksPerSecond, 30 * kTicksPerSecond}));
  EXPECT_TRUE(property(kPlayer, "CanSeek"));
  call_and_drop(kPlayer, "SetPosition", g_variant_new("(ox)", track.c_str(), std::int64_t{3'000'000}));
  call_and_drop(kPlayer, "Seek", g_variant_new("(x)", std::int64_t{5'000'000}));
  // SetPosition is absolute: 3,000,000 microseconds become 3 s in ticks. Seek is relative to the
  // position last reported, 30 + 5 = 35 s; the request for 3 s does not move it, or this would be
  // 8.
  EXPECT_EQ(seeks_, (std::vector<std::int64_t>{3 * kTicksPerSecond, 35 * kTicksPerSecond}));
}

TEST_F(MprisOnBus, RaiseBringsTheWindowBack) {
  EXPECT_TRUE(property("org.mpris.MediaPlayer2", "CanRaise"));
  EXPECT_FALSE(property("org.mpris.MediaPlayer2", "CanQuit"));
  call_and_drop("org.mpris.MediaPlayer2", "Raise", nullptr);
  EXPECT_EQ(raised_, 1);
}

// The bus going away (restarted, or dropping the program for a message it
// found too large) ends nothing: the player says so in its log.
TEST_F(MprisOnBus, ABusThatGoesAwayEndsNothing) {
  ASSERT_TRUE(session_->set_enabled(true));
  // The name is acquired in the background, so the bus is stopped only after the player really
  // holds it.
  ASSERT_TRUE(spin_until([&] { return name_owned(); }));
  g_test_dbus_stop(bus_);
  // Waits for both signs, as the closed connection and the log line need not come in the same turn
  // of the loop.
  ASSERT_TRUE(spin_until([&] { return g_dbus_connection_is_closed(app_.get()) && !log_.empty(); }));
  EXPECT_EQ(log_, (std::vector<std::string>{"controls: the session bus went away"}));
  // Reports that come afterwards fail quietly at most.
  (void)session_->show_track("Later", "Band");
  (void)session_->set_enabled(false);
}

}  // namespace
}  // namespace qn
