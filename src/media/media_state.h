#pragma once
// `Media`: the media-session side of what plays. It keeps the session of
// window "main", the text last shown in it, the playback timeline, the time
// of the last report that something played, and the generation counter that
// keeps a late cover from landing on a newer track.
//
// Locks: `controls` alone; the display lock (`shown`) before the timeline's
// push lock before the timeline itself. The display lock is held across a
// whole display step and a cover's check-and-apply; the push lock across a
// timeline copy and its push, so that pushes reach the session in the order
// their copies were taken. Nothing under these locks can end fatally (the
// session calls return errors as values), so no lock is ever left unusable.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "platform/media_session.h"

namespace qn {

struct Timeline {
  // When `position` was reported; none: no usable timeline.
  std::optional<std::chrono::steady_clock::time_point> anchor;
  double position = 0;  // seconds at `anchor`
  double duration = 0;  // seconds
  bool playing = false;
};

// What a now-playing report hands to the media session; none: nothing is
// loaded.
struct MediaTrack {
  std::string title;
  std::string artist;
  std::optional<std::string> cover;
  std::optional<double> position;
  std::optional<double> duration;
  bool playing = false;
};

struct DisplayedTrack {
  std::string title;
  std::string artist;
  std::optional<std::string> cover;  // as accepted by the cover rule
  friend bool operator==(const DisplayedTrack&, const DisplayedTrack&) = default;
};

// The play state of the taskbar buttons: 0 nothing loaded, 1 paused, 2
// playing. Process-wide, written by Media::update.
std::atomic<int>& taskbar_play_state();

// The timeline shared with the thread "media-timeline".
class SharedTimeline {
 public:
  [[nodiscard]] Timeline copy() const;
  // Wakes a thread in wait_until_playing() when the new timeline plays.
  void set(Timeline timeline);
  // Held across one copy and its push.
  std::mutex& push_lock() { return push_mutex_; }
  // Blocks, without a timer, until the timeline is anchored and playing;
  // false when `stop` was requested first.
  bool wait_until_playing(std::stop_token stop);

 private:
  std::mutex push_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Timeline value_;
};

// The session's timeline for a copy with an anchor, at `now`: the position
// advanced by the time since the anchor while playing, clamped to the
// length, both in ticks.
TimelineTicks timeline_ticks(const Timeline& timeline, std::chrono::steady_clock::time_point now);
Status update_timeline(MediaSession& session, const Timeline& timeline);

// A cover is shown when it is 8 to 2,048 bytes long and begins "https://".
bool accepted_cover(const std::optional<std::string>& cover);

class Media : public std::enable_shared_from_this<Media> {
 public:
  // Starts a cover download for the display of `generation` (a task that
  // ends in apply_artwork). Set by the program; none in tests that do not
  // look at downloads.
  using StartArtwork = std::function<void(std::shared_ptr<Media>, std::shared_ptr<MediaSession>,
                                          std::uint64_t generation, std::string url)>;
  // Told when the taskbar play state changes (the new value).
  using PlayStateChanged = std::function<void(int state)>;

  Media() = default;
  ~Media();
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Every now-playing report passes here (main thread).
  void update(std::optional<MediaTrack> track);

  // The cover of `generation`, unless a newer display replaced it.
  void apply_artwork(MediaSession& session, std::uint64_t generation, std::string_view image);

  // Takes the session of window "main" and starts the thread
  // "media-timeline" for it. Once; main thread.
  void attach_session(std::shared_ptr<MediaSession> session);

  void set_start_artwork(StartArtwork start) { start_artwork_ = std::move(start); }
  void set_play_state_changed(PlayStateChanged changed) { play_state_changed_ = std::move(changed); }

  // Shared with the background threads.
  const std::shared_ptr<SharedTimeline> timeline = std::make_shared<SharedTimeline>();
  const std::shared_ptr<std::atomic<std::int64_t>> last_playing_ms = std::make_shared<std::atomic<std::int64_t>>(0);

  [[nodiscard]] std::shared_ptr<MediaSession> controls() const;
  [[nodiscard]] std::optional<DisplayedTrack> shown() const;
  [[nodiscard]] std::uint64_t artwork_generation() const { return artwork_generation_.load(); }

 private:
  Status show(MediaSession& session, const MediaTrack& track, bool& rewritten, std::optional<std::string>& cover);
  Status clear(MediaSession& session);
  void push_timeline(MediaSession& session);

  mutable std::mutex controls_mutex_;
  std::shared_ptr<MediaSession> controls_;
  mutable std::mutex display_mutex_;
  std::optional<DisplayedTrack> shown_;
  std::atomic<std::uint64_t> artwork_generation_{0};
  StartArtwork start_artwork_;
  PlayStateChanged play_state_changed_;
  std::jthread timeline_thread_;
};

// The body of the thread "media-timeline": every second, pushes the
// timeline while it is anchored and playing. While nothing plays it sleeps
// until a report says something does, so an idle program is not woken.
void timeline_thread(std::stop_token stop, std::shared_ptr<MediaSession> session,
                     std::shared_ptr<SharedTimeline> timeline, std::chrono::milliseconds period);

}  // namespace qn
