/*
 * Turns each now-playing report into a play state, a timeline anchored at the current time and a
 * series of session calls, while a background thread keeps the position moving between reports.
 * Media::update stores the timeline first, which can wake that thread, then writes text and
 * playback state under the display lock and pushes the timeline. Covers arrive later through
 * apply_artwork, which the generation counter admits or drops. Until attach_session has run,
 * reports change only the play state, the last playing time and the timeline.
 */
#include "media/media_state.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <utility>

#include "common/thread.h"
#include "common/wall_clock.h"
#include "media/media_log.h"

namespace qn {

std::atomic<int>& taskbar_play_state() {
  static std::atomic<int> state{0};
  return state;
}

Timeline SharedTimeline::copy() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void SharedTimeline::set(Timeline timeline) {
  {
    std::lock_guard lock(mutex_);
    value_ = timeline;
  }
  if (timeline.anchor && timeline.playing) changed_.notify_all();
}

bool SharedTimeline::wait_until_playing(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The result is the predicate's value, so a timeline that already plays gives true even after a
  // stop request; the caller has to check the token itself.
  return changed_.wait(lock, stop, [this] { return value_.anchor && value_.playing; });
}

namespace {

// Seconds to ticks, rounded half away from zero, saturating at the largest
// signed 64-bit value.
std::int64_t to_ticks(double seconds) {
  const double ticks = std::round(seconds * static_cast<double>(kTicksPerSecond));
  // The largest 64-bit value becomes 2^63 as a double, so this catches every positive value whose
  // cast below would overflow, which is undefined behaviour.
  if (ticks >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(ticks);
}

}  // namespace

TimelineTicks timeline_ticks(const Timeline& t, std::chrono::steady_clock::time_point now) {
  double p = t.position;
  if (t.playing && t.anchor) {
    const double elapsed = std::chrono::duration<double>(now - *t.anchor).count();
    // A `now` earlier than the anchor adds nothing, so the position never falls below the reported
    // one. Position 10, anchor 3 s ago and duration 12 give 13 here, which the clamp below cuts to
    // 12.
    if (elapsed > 0 && std::isfinite(elapsed)) p += elapsed;
  }
  const bool has_length = std::isfinite(t.duration) && t.duration > 0;
  TimelineTicks out;
  out.end = has_length ? to_ticks(t.duration) : 0;
  const double upper = t.duration > 0 ? t.duration : 0;
  const double q = p < 0 ? 0 : (p > upper ? upper : p);
  // A NaN position passes both comparisons above unchanged and fails this one, so it becomes 0 and
  // never reaches the cast in to_ticks.
  out.position = q > 0 ? to_ticks(q) : 0;
  return out;
}

Status update_timeline(MediaSession& session, const Timeline& timeline) {
  return session.set_timeline(timeline_ticks(timeline, std::chrono::steady_clock::now()));
}

bool accepted_cover(const std::optional<std::string>& cover) {
  return cover && cover->size() >= 8 && cover->size() <= 2048 && cover->starts_with("https://");
}

Media::~Media() {
  if (timeline_thread_.joinable()) {
    timeline_thread_.request_stop();
    timeline_thread_.join();
  }
}

std::shared_ptr<MediaSession> Media::controls() const {
  std::lock_guard lock(controls_mutex_);
  return controls_;
}

std::optional<DisplayedTrack> Media::shown() const {
  std::lock_guard lock(display_mutex_);
  return shown_;
}

void Media::update(std::optional<MediaTrack> track) {
  if (track && track->playing) last_playing_ms->store(unix_millis_now());

  const int state = !track ? 0 : (track->playing ? 2 : 1);
  // The exchange stores the new state and yields the old one in a single step, so repeated reports
  // of the same state make no call. The callback runs with none of this class's locks held.
  if (taskbar_play_state().exchange(state) != state && play_state_changed_) play_state_changed_(state);

  Timeline next;
  if (track && track->position && track->duration && std::isfinite(*track->position) &&
      std::isfinite(*track->duration) && *track->duration > 0) {
    // A position before the start counts as the start, once, at the anchor:
    // a clamp at each push would hold the session at 0 while its own clock
    // ran on, and every push would look like a jump back.
    next = Timeline{std::chrono::steady_clock::now(), std::max(*track->position, 0.0), *track->duration,
                    track->playing};
  }
  // Without a usable position and duration this stores a timeline with no anchor, which halts the
  // pushes here and in the thread.
  timeline->set(next);

  std::shared_ptr<MediaSession> session = controls();
  if (!session) return;

  std::lock_guard display(display_mutex_);
  bool rewritten = false;
  std::optional<std::string> cover;
  Status step = track ? show(*session, *track, rewritten, cover) : clear(*session);
  if (!step) media_log("update: " + step.error().text);
  if (rewritten) {
    // Every rewrite moves the generation on, with or without a cover, so a
    // cover still downloading for an earlier track never lands on this one.
    const std::uint64_t generation = artwork_generation_.fetch_add(1) + 1;
    // This runs under the display lock, which apply_artwork also takes, so the callback must not
    // call apply_artwork directly or it would deadlock. shared_from_this() needs this object to be
    // owned by a shared_ptr.
    if (step && cover && start_artwork_) start_artwork_(shared_from_this(), session, generation, *cover);
  }
  push_timeline(*session);
}

Status Media::show(MediaSession& session, const MediaTrack& track, bool& rewritten,
                   std::optional<std::string>& cover) {
  if (Status s = session.set_enabled(true); !s) return s;
  if (accepted_cover(track.cover)) cover = track.cover;
  DisplayedTrack next{track.title, track.artist, cover};
  if (shown_ != next) {
    if (Status s = session.show_track(track.title, track.artist); !s) return s;
    // Recorded only once the session took the text, so a failed write is tried again at the next
    // report even if the track is the same.
    shown_ = std::move(next);
    rewritten = true;
  }
  return session.set_playback(track.playing ? MediaPlayback::kPlaying : MediaPlayback::kPaused);
}

Status Media::clear(MediaSession& session) {
  // Forgotten before the calls that can fail, so the next track is written in full whatever the
  // session still shows.
  shown_.reset();
  if (Status s = session.clear_display(); !s) return s;
  if (Status s = session.set_playback(MediaPlayback::kClosed); !s) return s;
  return session.set_enabled(false);
}

void Media::push_timeline(MediaSession& session) {
  std::lock_guard push(timeline->push_lock());
  const Timeline copy = timeline->copy();
  if (!copy.anchor) return;
  if (Status s = update_timeline(session, copy); !s) media_log("timeline: " + s.error().text);
}

void Media::apply_artwork(MediaSession& session, std::uint64_t generation, std::string_view image) {
  // update() advances the generation under this same lock, so no new display can slip in between
  // the comparison and the thumbnail call.
  std::lock_guard display(display_mutex_);
  if (artwork_generation_.load() != generation) return;  // a newer display replaced this one
  if (Status s = session.set_thumbnail(image); !s) media_log("cover: " + s.error().text);
}

void Media::attach_session(std::shared_ptr<MediaSession> session) {
  {
    std::lock_guard lock(controls_mutex_);
    controls_ = session;
  }
  try {
    // The thread shares ownership of the session and timeline and captures no pointer to this
    // object, so it does not keep Media alive and the destructor can join it.
    timeline_thread_ = spawn_thread("media-timeline", [session, shared = timeline](std::stop_token stop) {
      timeline_thread(stop, session, shared, std::chrono::seconds(1));
    });
  } catch (const std::system_error&) {
    // Without the thread, positions move only with the page's reports.
  }
}

void timeline_thread(std::stop_token stop, std::shared_ptr<MediaSession> session,
                     std::shared_ptr<SharedTimeline> timeline, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    if (!timeline->wait_until_playing(stop)) return;
    {
      std::unique_lock lock(mutex);
      // Nothing notifies `wake` and the predicate stays false, so this sleeps the whole period
      // unless a stop request ends it early.
      wake.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
    }
    std::lock_guard push(timeline->push_lock());
    const Timeline copy = timeline->copy();
    // Playback may have paused or ended during the sleep; the loop then returns to the untimed
    // wait.
    if (!copy.anchor || !copy.playing) continue;
    if (Status s = update_timeline(*session, copy); !s) media_log("timeline: " + s.error().text);
  }
}

}  // namespace qn
