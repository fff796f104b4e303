#pragma once
// The three media buttons of the taskbar thumbnail (previous, play or
// pause, next) for a play state, and what a click on each one asks of the
// page. Tooltips are Thai only, whatever the tray's language.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/thumb_button.h"
#include "taskbar/glyphs.h"

namespace qn {

// The play state the buttons show: 0 nothing loaded, 1 paused, 2 playing.
enum : std::uint32_t { kTaskbarNothing = 0, kTaskbarPaused = 1, kTaskbarPlaying = 2 };

std::array<ThumbButton, 3> build_thumb_buttons(std::uint32_t state);

// The page action for a click on button `id` while the state is `state`:
// "previous", "pause" (while playing) or "play", "next"; none for an id
// that is no button.
std::optional<std::string_view> thumb_action_for(int id, std::uint32_t state);

}  // namespace qn
