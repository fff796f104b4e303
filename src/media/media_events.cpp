/*
 * Turns media control requests into page events and window actions. `page_media_events` packs
 * three callbacks that hold a pointer to the shell; the seek and raise callbacks post their work
 * to the main thread, and the button callback hands its action to `send_media_event`.
 */
#include "media/media_events.h"

#include <cstdio>

#include "desktop/page_events.h"
#include "desktop/shell_host.h"
#include "desktop/switches.h"

namespace qn {

std::optional<std::string_view> media_button_action(MediaButton button) {
  switch (button) {
    case MediaButton::kPlay: return "play";
    case MediaButton::kPause:
    case MediaButton::kStop: return "pause";
    case MediaButton::kNext: return "next";
    case MediaButton::kPrevious: return "previous";
    default: return std::nullopt;
  }
}

std::optional<std::string> seek_event_script(std::int64_t ticks) {
  const double seconds = static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
  // Zero is a valid position and gives "0.000"; anything below it yields no script, and the seek
  // is ignored.
  if (seconds < 0) return std::nullopt;
  // Ample room: a 64-bit count has at most 19 digits, and the point, three decimals and final null
  // add five.
  char number[64];
  std::snprintf(number, sizeof number, "%.3f", seconds);
  std::string script = "window.dispatchEvent(new CustomEvent('";
  script += kSeekEvent;
  script += "',{detail:";
  script += number;
  script += "}))";
  return script;
}

MediaSessionEvents page_media_events(ShellHost& app) {
  ShellHost* host = &app;
  MediaSessionEvents events;
  events.button = [host](MediaButton button) {
    if (auto action = media_button_action(button)) send_media_event(*host, *action);
  };
  events.seek = [host](std::int64_t ticks) {
    auto script = seek_event_script(ticks);
    if (!script) return;
    // The host outlives the main loop, so the posted work may keep a pointer.
    host->main_thread().post([host, script = std::move(*script)]() mutable {
      // The window is looked up when the work runs, since it may have closed after the seek was
      // posted.
      if (WindowHost& window = host->window(); window.exists()) window.evaluate_script(std::move(script));
    });
  };
  events.raise = [host] {
    host->main_thread().post([host] { show_main_window(*host); });
  };
  return events;
}

}  // namespace qn
