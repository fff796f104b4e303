/*
 * Each MediaSession override turns its arguments into one text and passes it to record(), which
 * stores it and decides between success and the fixed error. One mutex guards the calls, the
 * timelines and the failing prefix, so a test may read them while another thread drives the
 * session.
 */
#pragma once
// A media session that records its calls ("enabled:1", "show:T|A", ...)
// and can be told to fail one kind of call.

#include <mutex>
#include <string>
#include <vector>

#include "platform/media_session.h"

namespace qn::test {

class RecordingSession : public MediaSession {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<TimelineTicks> timelines() {
    std::lock_guard lock(mutex_);
    return timelines_;
  }
  // The failing prefix stays set; fail("") ends it.
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    timelines_.clear();
  }
  // Calls whose record starts with this prefix fail ("show", "playback", ...).
  void fail(std::string prefix) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(prefix);
  }

  Status set_enabled(bool e) override { return record(std::string("enabled:") + (e ? "1" : "0")); }
  Status clear_display() override { return record("clear"); }
  Status show_track(std::string_view t, std::string_view a) override {
    return record("show:" + std::string(t) + "|" + std::string(a));
  }
  Status set_playback(MediaPlayback p) override {
    // Indexed by the enum's value, so the order must match MediaPlayback.
    const char* names[] = {"closed", "playing", "paused"};
    return record(std::string("playback:") + names[static_cast<int>(p)]);
  }
  Status set_timeline(const TimelineTicks& t) override {
    {
      // This lock must end before record() takes the same non-recursive mutex. The timeline is
      // kept even when the call then fails.
      std::lock_guard lock(mutex_);
      timelines_.push_back(t);
    }
    return record("timeline:" + std::to_string(t.end) + "/" + std::to_string(t.position));
  }
  Status set_thumbnail(std::string_view image) override { return record("thumbnail:" + std::string(image)); }

 private:
  Status record(std::string call) {
    std::lock_guard lock(mutex_);
    // Tested before the move below empties the text. A refused call is still recorded.
    const bool failing = !fail_.empty() && call.starts_with(fail_);
    calls_.push_back(std::move(call));
    if (failing) return make_error("the session refused it (0x80004005)");
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<TimelineTicks> timelines_;
  std::string fail_;
};

}  // namespace qn::test
