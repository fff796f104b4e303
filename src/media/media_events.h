#pragma once
// The page events the media session's controls lead to: `qn:desktop-media`
// with "play", "pause", "next" or "previous", and `qn:desktop-seek` with a
// position in seconds written with three decimals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media_session.h"

namespace qn {

class ShellHost;

inline constexpr std::string_view kSeekEvent = "qn:desktop-seek";

// The action of a button; none for the buttons the page has no use for.
// Stop pauses: the page keeps its queue.
std::optional<std::string_view> media_button_action(MediaButton button);

// "window.dispatchEvent(new CustomEvent('qn:desktop-seek',{detail:83.250}))"
// for a request of `ticks`; none for a negative request.
std::optional<std::string> seek_event_script(std::int64_t ticks);

// Controls that reach the page of window "main", and Raise, which shows
// and focuses the window (any thread).
MediaSessionEvents page_media_events(ShellHost& app);

}  // namespace qn
