/*
 * Serves a media player over D-Bus from one record, state_. The setters for track, playback,
 * timeline and picture change it under mutex_ and, with the lock released, tell clients through
 * changed() or a Seeked signal. on_property answers reads from the same record and works out the
 * position at the moment of asking. Client calls go the other way: on_call and player_call turn
 * them into raise, button and seek events and leave the record alone. start must run before
 * set_enabled(true), so that the objects exist when the name appears.
 */
#include "platform/gtk/mpris_session.h"

#include <cstring>
#include <limits>
#include <utility>


namespace qn {
namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootIface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr std::int64_t kSeekedJumpUs = 1'000'000;

// GDBus checks calls against this description before on_call sees them, so an undeclared method or
// a wrong argument type is turned down there and player_call can unpack its parameters without
// testing them. A method or property added here also needs its branch in the handlers.
constexpr const char* kXml = R"(<node>
 <interface name="org.mpris.MediaPlayer2">
  <method name="Raise"/>
  <method name="Quit"/>
  <property name="CanQuit" type="b" access="read"/>
  <property name="CanRaise" type="b" access="read"/>
  <property name="HasTrackList" type="b" access="read"/>
  <property name="Identity" type="s" access="read"/>
  <property name="DesktopEntry" type="s" access="read"/>
  <property name="SupportedUriSchemes" type="as" access="read"/>
  <property name="SupportedMimeTypes" type="as" access="read"/>
 </interface>
 <interface name="org.mpris.MediaPlayer2.Player">
  <method name="Next"/>
  <method name="Previous"/>
  <method name="Pause"/>
  <method name="PlayPause"/>
  <method name="Stop"/>
  <method name="Play"/>
  <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
  <method name="SetPosition"><arg direction="in" name="TrackId" type="o"/><arg direction="in" name="Position" type="x"/></method>
  <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
  <signal name="Seeked"><arg name="Position" type="x"/></signal>
  <property name="PlaybackStatus" type="s" access="read"/>
  <property name="Rate" type="d" access="read"/>
  <property name="Metadata" type="a{sv}" access="read"/>
  <property name="Position" type="x" access="read"/>
  <property name="MinimumRate" type="d" access="read"/>
  <property name="MaximumRate" type="d" access="read"/>
  <property name="CanGoNext" type="b" access="read"/>
  <property name="CanGoPrevious" type="b" access="read"/>
  <property name="CanPlay" type="b" access="read"/>
  <property name="CanPause" type="b" access="read"/>
  <property name="CanSeek" type="b" access="read"/>
  <property name="CanControl" type="b" access="read"/>
 </interface>
</node>)";

// MPRIS allows just these three words; a closed session reports Stopped.
const char* status_text(MediaPlayback p) {
  switch (p) {
    case MediaPlayback::kPlaying: return "Playing";
    case MediaPlayback::kPaused: return "Paused";
    case MediaPlayback::kClosed: break;
  }
  return "Stopped";
}

GVariant* empty_strings() { return g_variant_new_strv(nullptr, 0); }

}  // namespace

MprisSession::MprisSession(GDBusConnection* bus, MediaSessionEvents events, std::unique_ptr<PicturePlace> pictures,
                           MediaSessionLog log, MprisNames names)
    : bus_(new_ref(bus)),
      events_(std::move(events)),
      cover_(std::move(pictures)),
      log_(std::move(log)),
      names_(std::move(names)) {}

// close comes first, so that the name is gone before the objects behind it. Both registrations
// hold a bare pointer to this session and must not outlive it; an id of 0 means there is nothing
// to unregister.
MprisSession::~MprisSession() {
  close();
  if (root_reg_ != 0) g_dbus_connection_unregister_object(bus_.get(), root_reg_);
  if (player_reg_ != 0) g_dbus_connection_unregister_object(bus_.get(), player_reg_);
}

Status MprisSession::start() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kXml, &error);
  if (node == nullptr) return make_error(error ? error->message : "bad interface description");
  static const GDBusInterfaceVTable vtable = {&MprisSession::on_call, &MprisSession::on_property, nullptr, {}};
  root_reg_ = g_dbus_connection_register_object(bus_.get(), kPath, g_dbus_node_info_lookup_interface(node, kRootIface),
                                                &vtable, this, nullptr, &error);
  // The second registration runs only after the first succeeded, because a failure has already
  // filled error and GLib wants an empty one for each call. If the second fails, the first stays
  // exported until the destructor.
  if (root_reg_ != 0) {
    player_reg_ = g_dbus_connection_register_object(
        bus_.get(), kPath, g_dbus_node_info_lookup_interface(node, kPlayerIface), &vtable, this, nullptr, &error);
  }
  if (root_reg_ == 0 || player_reg_ == 0) {
    return make_error(std::string("cannot export the media player: ") + (error ? error->message : "unknown error"));
  }
  return {};
}

void MprisSession::close() {
  if (own_id_ != 0) {
    g_bus_unown_name(own_id_);
    own_id_ = 0;
  }
  if (cover_) cover_->remove();
}

// The id is nonzero from the moment the name is asked for, so enabling twice starts no second
// request. Disabling keeps the record and the picture, while close also removes the picture.
Status MprisSession::set_enabled(bool enabled) {
  if (enabled && own_id_ == 0) {
    // Owning the name is what makes the player appear; the answer comes
    // later, and a name held by someone else ends in on_name_lost.
    own_id_ = g_bus_own_name_on_connection(bus_.get(), names_.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                           &MprisSession::on_name_lost, this, nullptr);
  } else if (!enabled && own_id_ != 0) {
    g_bus_unown_name(own_id_);
    own_id_ = 0;
  }
  return {};
}

void MprisSession::on_name_lost(GDBusConnection* bus, const gchar* name, gpointer self) {
  auto* session = static_cast<MprisSession*>(self);
  // set_enabled or close may have given the name up before this report is handled; then there is
  // nothing left to release.
  if (session->own_id_ == 0) return;
  if (session->log_) {
    // GLib reports a closed connection as a lost name, without the connection.
    const bool gone = bus == nullptr || g_dbus_connection_is_closed(bus);
    session->log_(gone ? std::string("controls: the session bus went away")
                       : std::string("controls: the bus name ") + name + " is held by another program");
  }
  // Given up, so that the next report asks again.
  g_bus_unown_name(session->own_id_);
  session->own_id_ = 0;
}

Status MprisSession::clear_display() {
  if (cover_) cover_->remove();
  {
    // The track number is kept, so the next show_track makes an id that no earlier track had.
    // Playback is kept too, as set_playback reports it separately.
    std::lock_guard lock(mutex_);
    state_.has_track = false;
    state_.title.clear();
    state_.artist.clear();
    state_.length_us.reset();
    state_.position_us = 0;
    state_.pushed.reset();
    state_.art_url.reset();
  }
  changed({"Metadata", "CanSeek"});
  return {};
}

// Length, position and picture belong to the track before, so they are dropped and must be pushed
// again after this call. The number goes up even for the same title, which makes a late
// SetPosition for the old track fail its id check.
Status MprisSession::show_track(std::string_view title, std::string_view artist) {
  if (cover_) cover_->remove();
  {
    std::lock_guard lock(mutex_);
    state_.has_track = true;
    state_.title = title;
    state_.artist = artist;
    ++state_.track;
    state_.length_us.reset();
    state_.position_us = 0;
    state_.pushed.reset();
    state_.art_url.reset();
  }
  changed({"Metadata", "CanSeek"});
  return {};
}

Status MprisSession::set_playback(MediaPlayback playback) {
  bool differs = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (state_.playback != playback) {
      // Keep the position where it is when the clock stops or starts.
      if (state_.pushed) {
        state_.position_us = position_now(state_, now);
        state_.pushed = now;
      }
      state_.playback = playback;
      differs = true;
    }
  }
  if (differs) changed({"PlaybackStatus"});
  return {};
}

Status MprisSession::set_timeline(const TimelineTicks& timeline) {
  // Ticks are 100 ns long: an end of 2'450'000'000 becomes 245'000'000 µs, or 245 s.
  const std::int64_t length = timeline.end / 10;
  const std::int64_t position = timeline.position / 10;
  bool length_changed = false;
  bool jumped = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Clients run their own clock between pushes and need Seeked only when a push disagrees with
    // it. Pushed at 60 s and playing, 5 s later 65 s is expected: 65.4 s stays silent, 80 s is a
    // jump, exactly 1 s off is not. A track's first push is measured against 0.
    if (state_.pushed) {
      const std::int64_t expected = position_now(state_, now);
      jumped = position > expected + kSeekedJumpUs || position < expected - kSeekedJumpUs;
    } else {
      jumped = position != 0;
    }
    length_changed = state_.length_us != std::optional<std::int64_t>(length);
    state_.length_us = length;
    state_.position_us = position;
    state_.pushed = now;
  }
  if (length_changed) changed({"Metadata", "CanSeek"});
  if (jumped) {
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kPath, kPlayerIface, "Seeked", g_variant_new("(x)", position),
                                  nullptr);
  }
  return {};
}

Status MprisSession::set_thumbnail(std::string_view image) {
  if (!cover_) return make_error("no place for the picture");
  Result<std::string> url = cover_->replace(image);
  if (!url) return url.error();
  {
    std::lock_guard lock(mutex_);
    state_.art_url = *url;
  }
  changed({"Metadata"});
  return {};
}

// Call with mutex_ held. Time is added only while playing, and the result is kept between 0 and a
// known length: 240 s pushed for a track of 245 s reads 245 s ten seconds later.
std::int64_t MprisSession::position_now(const State& s, std::chrono::steady_clock::time_point now) {
  std::int64_t p = s.position_us;
  if (s.playback == MediaPlayback::kPlaying && s.pushed && now > *s.pushed) {
    p += std::chrono::duration_cast<std::chrono::microseconds>(now - *s.pushed).count();
  }
  if (s.length_us && p > *s.length_us) p = *s.length_us;
  return p < 0 ? 0 : p;
}

// A timeline whose end is 0 stores a length of 0, which counts as unknown here and in metadata.
bool MprisSession::can_seek(const State& s) { return s.length_us && *s.length_us > 0; }

std::string MprisSession::track_path(const State& s) {
  if (!s.has_track) return kNoTrack;
  return "/com/varnolt/qn/desktop/track/" + std::to_string(s.track);
}

// Call with mutex_ held. The result is a floating variant, which the caller's builder or GDBus
// takes over.
GVariant* MprisSession::metadata(const State& s) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track_path(s).c_str()));
  if (s.has_track) {
    // D-Bus strings must be UTF-8; the page's texts are, the check guards
    // against a record that is not.
    const std::string title = g_utf8_validate(s.title.data(), static_cast<gssize>(s.title.size()), nullptr) ? s.title : "";
    const std::string artist =
        g_utf8_validate(s.artist.data(), static_cast<gssize>(s.artist.size()), nullptr) ? s.artist : "";
    g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(title.c_str()));
    const char* artists[] = {artist.c_str(), nullptr};
    g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
    if (s.length_us && *s.length_us > 0) {
      g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(*s.length_us));
    }
    if (s.art_url) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(s.art_url->c_str()));
  }
  return g_variant_builder_end(&b);
}

// Values are built under the lock and sent after it, so one signal carries one consistent state.
// Only the three names handled here can be announced; another is left out silently, so a new one
// needs its branch.
void MprisSession::changed(std::initializer_list<const char*> names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  {
    std::lock_guard lock(mutex_);
    for (const char* name : names) {
      if (std::strcmp(name, "Metadata") == 0) {
        g_variant_builder_add(&props, "{sv}", name, metadata(state_));
      } else if (std::strcmp(name, "PlaybackStatus") == 0) {
        g_variant_builder_add(&props, "{sv}", name, g_variant_new_string(status_text(state_.playback)));
      } else if (std::strcmp(name, "CanSeek") == 0) {
        g_variant_builder_add(&props, "{sv}", name, g_variant_new_boolean(can_seek(state_)));
      }
    }
  }
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", kPlayerIface, &props, nullptr), nullptr);
}

void MprisSession::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* session = static_cast<MprisSession*>(self);
  if (std::strcmp(iface, kPlayerIface) == 0) {
    if (std::strcmp(method, "OpenUri") == 0) {
      // An invocation must be answered exactly once, so this branch returns before the common
      // reply below. Seeks that player_call ignores still get that empty reply, as a success.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.mpris.MediaPlayer2.Player.Error.NotSupported",
                                                 "opening addresses is not supported");
      return;
    }
    session->player_call(method, params);
  } else if (std::strcmp(method, "Raise") == 0 && session->events_.raise) {
    session->events_.raise();
  }
  // Quit is not offered (CanQuit is false).
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Clients see no change from the call itself, only from a setter called later. The lock is
// released before each event goes out, because a handler that calls a setter on the same thread
// would otherwise block on mutex_.
void MprisSession::player_call(const char* method, GVariant* params) {
  const MediaSessionEvents& ev = events_;
  auto press = [&ev](MediaButton b) {
    if (ev.button) ev.button(b);
  };
  if (std::strcmp(method, "Play") == 0) return press(MediaButton::kPlay);
  if (std::strcmp(method, "Pause") == 0) return press(MediaButton::kPause);
  if (std::strcmp(method, "Stop") == 0) return press(MediaButton::kStop);
  if (std::strcmp(method, "Next") == 0) return press(MediaButton::kNext);
  if (std::strcmp(method, "Previous") == 0) return press(MediaButton::kPrevious);
  if (std::strcmp(method, "PlayPause") == 0) {
    bool playing = false;
    {
      std::lock_guard lock(mutex_);
      playing = state_.playback == MediaPlayback::kPlaying;
    }
    return press(playing ? MediaButton::kPause : MediaButton::kPlay);
  }
  // The largest position that still fits after the final multiplication by 10.
  constexpr std::int64_t kMaxUs = std::numeric_limits<std::int64_t>::max() / 10;
  std::int64_t target = 0;
  std::int64_t limit = kMaxUs;  // the length, when there is one
  bool past_end = false;
  if (std::strcmp(method, "SetPosition") == 0) {
    const gchar* track = nullptr;
    g_variant_get(params, "(&ox)", &track, &target);
    std::lock_guard lock(mutex_);
    // A position for another track than the shown one comes too late.
    if (!state_.has_track || track_path(state_) != track || !can_seek(state_)) return;
    limit = *state_.length_us;
  } else if (std::strcmp(method, "Seek") == 0) {
    std::int64_t offset = 0;
    g_variant_get(params, "(x)", &offset);
    std::lock_guard lock(mutex_);
    if (!state_.has_track || !can_seek(state_)) return;
    const std::int64_t now = position_now(state_, std::chrono::steady_clock::now());
    // The room is compared before adding, as a huge offset would overflow the sum. At 240 s of 245
    // s, an offset of 10 s gives 250 s and sets past_end; at 12 s, an offset of -30 s gives -18 s,
    // raised to 0.
    target = offset > 0 && now > kMaxUs - offset ? kMaxUs : now + offset;
    if (target < 0) target = 0;
    limit = *state_.length_us;
    past_end = target > limit;
  } else {
    return;
  }
  // Seeking past the end goes on to the next track.
  if (past_end) return press(MediaButton::kNext);
  // Only a SetPosition can still be out of range here, such as 300 s in a track of 245 s, and
  // MPRIS has it ignored. The exact end is let through.
  if (target < 0 || target > limit) return;
  if (ev.seek) ev.seek(target * 10);
}

GVariant* MprisSession::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                    const gchar* property, GError**, gpointer self) {
  auto* session = static_cast<MprisSession*>(self);
  const std::string_view p = property;
  if (std::strcmp(iface, kRootIface) == 0) {
    // The root properties need no lock: events_ and names_ are set in the constructor and not
    // changed after it.
    if (p == "CanRaise") return g_variant_new_boolean(session->events_.raise ? TRUE : FALSE);
    if (p == "CanQuit" || p == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (p == "Identity") return g_variant_new_string(session->names_.identity.c_str());
    if (p == "DesktopEntry") return g_variant_new_string(session->names_.desktop_entry.c_str());
    if (p == "SupportedUriSchemes" || p == "SupportedMimeTypes") return empty_strings();
    return nullptr;
  }
  std::lock_guard lock(session->mutex_);
  const State& s = session->state_;
  if (p == "PlaybackStatus") return g_variant_new_string(status_text(s.playback));
  if (p == "Rate" || p == "MinimumRate" || p == "MaximumRate") return g_variant_new_double(1.0);
  if (p == "Metadata") return metadata(s);
  if (p == "Position") return g_variant_new_int64(position_now(s, std::chrono::steady_clock::now()));
  if (p == "CanSeek") return g_variant_new_boolean(can_seek(s));
  // These are the same in every state, so changed() has no need to announce them.
  if (p == "CanGoNext" || p == "CanGoPrevious" || p == "CanPlay" || p == "CanPause" || p == "CanControl") {
    return g_variant_new_boolean(TRUE);
  }
  return nullptr;
}

}  // namespace qn
