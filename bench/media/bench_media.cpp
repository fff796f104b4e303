// presence_set from the command call to the media session's update: the
// record read from the page's JSON, the title and tray, Media::update and
// the hand-off to the presence worker. Measured against a session that
// records nothing (the program's own cost) and against the MPRIS player on
// the session bus (when there is one), next to what a bare MPRIS player
// pays for one change: a single PropertiesChanged signal.

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdlib>

#include "desktop/fake_shell_host.h"
#include "media/cover_file.h"
#include "media/media_state.h"
#include "platform/gtk/mpris_session.h"
#include "presence/now_playing_commands.h"
#include "presence/presence.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

class NullSession : public MediaSession {
 public:
  Status set_enabled(bool) override { return {}; }
  Status clear_display() override { return {}; }
  Status show_track(std::string_view, std::string_view) override { return {}; }
  Status set_playback(MediaPlayback) override { return {}; }
  Status set_timeline(const TimelineTicks&) override { return {}; }
  Status set_thumbnail(std::string_view) override { return {}; }
};

const nlohmann::ordered_json& record_json(bool new_title, std::int64_t i) {
  static nlohmann::ordered_json j = nlohmann::ordered_json::parse(R"({"title":"Song","artist":"Band",
    "coverUrl":null,"trackUrl":"https://qn.example/track/1","startedAt":1700000000000,"endsAt":1700000200000,
    "paused":false,"share":true,"position":30.5,"duration":200})");
  if (new_title) j["title"] = "Song " + std::to_string(i);
  return j;
}

void run(benchmark::State& state, std::shared_ptr<MediaSession> session, bool new_title) {
  // The program's folders for this run only, removed with what it wrote.
  test::TempDir dir;
  test::FakeShellHost app{dir.path()};
  auto media = std::make_shared<Media>();
  media->attach_session(std::move(session));
  auto presence = start_presence();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto record = read_now_playing(record_json(new_title, ++i));
    presence_set(app, *media, *presence, std::move(*record));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PresenceSet_SameTrack(benchmark::State& state) { run(state, std::make_shared<NullSession>(), false); }
void BM_PresenceSet_NewTrack(benchmark::State& state) { run(state, std::make_shared<NullSession>(), true); }
BENCHMARK(BM_PresenceSet_SameTrack);
BENCHMARK(BM_PresenceSet_NewTrack);

GDBusConnection* bus() {
  static GDBusConnection* connection = [] {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return static_cast<GDBusConnection*>(nullptr);
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }();
  return connection;
}

void mpris(benchmark::State& state, bool new_title) {
  if (bus() == nullptr) {
    state.SkipWithError("no session bus");
    return;
  }
  auto session = std::make_shared<MprisSession>(bus(), MediaSessionEvents{}, std::make_unique<CoverFile>(std::nullopt),
                                                MediaSessionLog{},
                                                MprisNames{"QN VARNOLT", "bench", "org.mpris.MediaPlayer2.qnvarnolt.bench"});
  if (!session->start()) {
    state.SkipWithError("cannot export the player");
    return;
  }
  run(state, session, new_title);
  g_dbus_connection_flush_sync(bus(), nullptr, nullptr);
}

void BM_PresenceSet_Mpris_SameTrack(benchmark::State& state) { mpris(state, false); }
void BM_PresenceSet_Mpris_NewTrack(benchmark::State& state) { mpris(state, true); }
BENCHMARK(BM_PresenceSet_Mpris_SameTrack);
BENCHMARK(BM_PresenceSet_Mpris_NewTrack);

// The floor of any MPRIS player: one PropertiesChanged for one change.
void BM_BareMprisSignal(benchmark::State& state) {
  if (bus() == nullptr) {
    state.SkipWithError("no session bus");
    return;
  }
  for (auto _ : state) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "PlaybackStatus", g_variant_new_string("Playing"));
    g_dbus_connection_emit_signal(bus(), nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &props, nullptr),
                                  nullptr);
  }
  g_dbus_connection_flush_sync(bus(), nullptr, nullptr);
}
BENCHMARK(BM_BareMprisSignal);

}  // namespace
}  // namespace qn

BENCHMARK_MAIN();
