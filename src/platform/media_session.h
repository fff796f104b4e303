#pragma once
// The desktop media session of window "main": what the media state shows in
// it and what its controls send back. The Linux implementation speaks
// MPRIS 2 on the session bus; tests record the calls.
//
// Calls may come from the main thread (now-playing reports), the thread
// "media-timeline" and cover-download tasks; an implementation makes each
// call safe from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qn {

enum class MediaPlayback { kClosed, kPlaying, kPaused };

// The controls a session can report. Only play, pause, stop, next and
// previous lead to page events; the others are listed so that a session
// can name what it got.
enum class MediaButton { kPlay, kPause, kStop, kRecord, kFastForward, kRewind, kNext, kPrevious, kChannelUp, kChannelDown };

// One timeline push, in 100-nanosecond ticks. The start and the earliest
// seek position are always 0; the latest seek position is `end`.
struct TimelineTicks {
  std::int64_t end = 0;
  std::int64_t position = 0;
  friend bool operator==(const TimelineTicks&, const TimelineTicks&) = default;
};

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

class MediaSession {
 public:
  virtual ~MediaSession() = default;
  // Shows or hides the session (a hidden session is not offered to the
  // desktop's media widgets at all).
  virtual Status set_enabled(bool enabled) = 0;
  // Empties the display: no title, artist, length or picture.
  virtual Status clear_display() = 0;
  // Replaces the display with a music item of this title and artist (the
  // picture and length of the previous item go with it).
  virtual Status show_track(std::string_view title, std::string_view artist) = 0;
  virtual Status set_playback(MediaPlayback playback) = 0;
  virtual Status set_timeline(const TimelineTicks& timeline) = 0;
  // The picture of the shown item: image bytes as downloaded.
  virtual Status set_thumbnail(std::string_view image) = 0;
};

// Where a session keeps the picture of the shown item for desktops that load
// it from a URL. The media side decides the place; calls may come from any
// thread.
class PicturePlace {
 public:
  virtual ~PicturePlace() = default;
  // Keeps the picture in place of the previous one and gives its URL.
  virtual Result<std::string> replace(std::string_view image) = 0;
  // Drops the current picture, if any.
  virtual void remove() = 0;
};

// Where a session writes the failures it otherwise keeps silent. Any thread.
using MediaSessionLog = std::function<void(std::string_view message)>;

// What a session's controls report: a button, or a requested position in
// ticks (negative when the desktop asked for one before the start). Called
// on whatever thread the session's events arrive.
struct MediaSessionEvents {
  std::function<void(MediaButton)> button;
  std::function<void(std::int64_t ticks)> seek;
  // The desktop asks to bring the program's window to the front.
  std::function<void()> raise;
};

}  // namespace qn
