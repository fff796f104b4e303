#pragma once
// The Discord activity made from a now-playing record: a "listening"
// activity with the title and artist, the play times while playing, the
// cover (or the application's own picture) and, when the track has a
// public page, one button that opens it.
//
// Usage:
//   nlohmann::ordered_json full = qn::build_activity(record, true);     // with the button when allowed
//   nlohmann::ordered_json reduced = qn::build_activity(record, false); // never a button

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/now_playing.h"

namespace qn {

// The text trimmed of Unicode white space, cut to its first 128 characters
// and padded with U+2800 to at least 2 (Discord refuses shorter texts).
std::string clip_presence_text(std::string_view text);

// The cover as Discord's picture: the URL when it is https and 8 to 256
// bytes long, else the application's asset "qn-varnolt".
std::string presence_large_image(const NowPlaying& record);

// Whether the record's page may be offered as a button: https, 8 to 512 bytes.
bool presence_has_button(const NowPlaying& record);

// Keys in this order: type, details, state, timestamps, assets, buttons.
nlohmann::ordered_json build_activity(const NowPlaying& record, bool with_button);

}  // namespace qn
