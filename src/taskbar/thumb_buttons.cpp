/*
 * Describes the three buttons for a play state and maps a pressed button's id back to an action.
 * The ids 1 to 3 tie the two functions together, so they must change in both.
 */
#include "taskbar/thumb_buttons.h"

namespace qn {

std::array<ThumbButton, 3> build_thumb_buttons(std::uint32_t state) {
  const bool playing = state == kTaskbarPlaying;
  // Any state other than paused or playing greys out all three buttons.
  const bool enabled = state == kTaskbarPaused || playing;
  return {ThumbButton{1, Glyph::kPrevious, "เพลงก่อนหน้า", enabled},
          ThumbButton{2, playing ? Glyph::kPause : Glyph::kPlay, playing ? "หยุดชั่วคราว" : "เล่น", enabled},
          ThumbButton{3, Glyph::kNext, "เพลงถัดไป", enabled}};
}

std::optional<std::string_view> thumb_action_for(int id, std::uint32_t state) {
  switch (id) {
    case 1: return "previous";
    case 2: return state == kTaskbarPlaying ? "pause" : "play";
    case 3: return "next";
    default: return std::nullopt;
  }
}

}  // namespace qn
