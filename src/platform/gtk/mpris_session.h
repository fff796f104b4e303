#pragma once
// The media session as an MPRIS 2 player on the session bus
// (org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player at
// /org/mpris/MediaPlayer2), which desktop media widgets, media keys and
// `playerctl` use.
//
// The player is visible only while the session is enabled: enabling owns
// the bus name, disabling gives it up. A name held by another program is
// written to the media log; the program goes on without a visible player.
//
// Raise brings window "main" to the front through the events' raise
// (CanRaise says whether there is one).
//
// The picture is handed to the given place (the media side's private file)
// and named by `mpris:artUrl`. The position is extrapolated from the last timeline push
// while playing; a push that moves it by more than a second emits Seeked.
//
// Threads: the object is registered, and its methods and properties are
// served, on the main thread; set_enabled and close run there too. The
// display, playback, timeline and picture calls may come from any thread.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/gtk/gobject_ref.h"
#include "platform/media_session.h"

namespace qn {

inline constexpr const char* kMprisBusName = "org.mpris.MediaPlayer2.qnvarnolt";

// How the player names itself on the bus.
struct MprisNames {
  std::string identity;       // "Identity": the program's name as people see it
  std::string desktop_entry;  // "DesktopEntry": its desktop file, without ".desktop"
  std::string bus_name = kMprisBusName;
};

class MprisSession final : public MediaSession {
 public:
  // `bus`: the session bus (a reference is taken). `pictures` may be null
  // (no picture is shown); `log` takes the session's failures.
  MprisSession(GDBusConnection* bus, MediaSessionEvents events, std::unique_ptr<PicturePlace> pictures,
               MediaSessionLog log, MprisNames names);
  ~MprisSession() override;
  MprisSession(const MprisSession&) = delete;
  MprisSession& operator=(const MprisSession&) = delete;

  // Exports the player object (hidden until enabled). Main thread.
  Status start();
  // Gives up the name and removes the picture file (the program's way out).
  void close();

  Status set_enabled(bool enabled) override;
  Status clear_display() override;
  Status show_track(std::string_view title, std::string_view artist) override;
  Status set_playback(MediaPlayback playback) override;
  Status set_timeline(const TimelineTicks& timeline) override;
  Status set_thumbnail(std::string_view image) override;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                               const gchar* property, GError**, gpointer self);
  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer self);

  // What the player shows; guarded by mutex_.
  struct State {
    MediaPlayback playback = MediaPlayback::kClosed;
    bool has_track = false;
    std::string title;
    std::string artist;
    std::uint64_t track = 0;               // numbers the track ids
    std::optional<std::int64_t> length_us;  // from the timeline
    std::int64_t position_us = 0;           // at `pushed`
    std::optional<std::chrono::steady_clock::time_point> pushed;
    std::optional<std::string> art_url;
  };
  static std::int64_t position_now(const State& s, std::chrono::steady_clock::time_point now);
  static std::string track_path(const State& s);
  // Only a track with a length can be sought in; the desktop is told so
  // through CanSeek, and seeks that come anyway are ignored.
  static bool can_seek(const State& s);
  static GVariant* metadata(const State& s);
  void changed(std::initializer_list<const char*> names);
  void player_call(const char* method, GVariant* params);

  GObjectRef<GDBusConnection> bus_;
  MediaSessionEvents events_;
  std::unique_ptr<PicturePlace> cover_;
  MediaSessionLog log_;
  MprisNames names_;
  guint root_reg_ = 0;
  guint player_reg_ = 0;
  guint own_id_ = 0;  // main thread only
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace qn
