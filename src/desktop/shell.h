#pragma once
// The shell's state: what plays, the launch facts the page reads, the two
// records, the language of the shell's own texts and the quitting flag.
//
// Each record has its own short mutex. No lock is held while another is
// taken, nor across a file, window, tray, notification or login-entry call:
// callers work on copies. What runs under a lock only reads, copies or
// assigns plain values, so no holder can fail fatally halfway: a lock left
// unusable by an earlier failure cannot arise.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "desktop/records.h"

namespace qn {

class ShellHost;

// Title and artist are cut to this many characters (after trimming) before
// they reach the window title, the tray and the media session: more is
// nothing a person reads, and texts of megabytes make the display server
// refuse the title and the session bus drop the program.
inline constexpr std::size_t kNowPlayingChars = 300;

struct NowPlayingSummary {
  std::string title;   // trimmed, at most kNowPlayingChars characters
  std::string artist;  // trimmed, at most kNowPlayingChars characters
  bool paused = false;
  friend bool operator==(const NowPlayingSummary&, const NowPlayingSummary&) = default;
};

// What the page reports: title, artist and the paused flag.
struct NowPlayingTriple {
  std::string title;
  std::string artist;
  bool paused = false;
};

struct DesktopInfo {
  std::string version;
  std::string install_id;
  bool first_run = false;
  std::optional<std::string> updated_from;
  std::string how;
  bool reported = false;
  bool autostart = false;
  bool close_to_tray = false;
  friend bool operator==(const DesktopInfo&, const DesktopInfo&) = default;
};

// A value behind its own mutex; reach it only through these calls.
template <typename T>
class Guarded {
 public:
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

class Shell {
 public:
  Guarded<std::optional<NowPlayingSummary>> now_playing;
  Guarded<DesktopInfo> info;
  Guarded<InstallRecord> install;
  Guarded<Settings> settings;
  std::atomic<bool> thai{false};
  std::atomic<bool> quitting{false};

  // Reads both records, decides the launch facts, fills the state and
  // creates the tray icon. Fails only when the tray cannot be created.
  Status init(ShellHost& app, bool launched_by_link);

  // Mirrors what plays into the window title and the tray tooltip, when
  // the text they show changes. The window and the tray are made with the
  // product name before the page can report anything, and live to the end,
  // so they show the text of the last change.
  void set_now_playing(ShellHost& app, std::optional<NowPlayingTriple> triple);
};

// An independent copy of the info record (taken under its lock).
inline DesktopInfo snapshot_info(const DesktopInfo& info) { return info; }

// True when one argument is exactly "--autostart".
bool launched_with_autostart(std::span<const std::string> args);
// This process's arguments, the program path first.
std::vector<std::string> process_args();
// The test on this process's own arguments.
bool launched_with_autostart();

// The text of the window title and the tray tooltip for what plays.
std::string display_text(const std::optional<NowPlayingSummary>& now);

}  // namespace qn
