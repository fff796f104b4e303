#pragma once
// What the page reports about the item it plays (the argument `nowPlaying`
// of `presence_set`), and its reader.
//
// The record is read either from an object with the keys below (other keys
// ignored) or from an array of the values in field order: the first seven
// are required, `share` (then true), `position` and `duration` (then none)
// may be left off from the end. Texts are kept exactly as received; the
// consumers trim, cut and range-check them.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qn {

struct NowPlaying {
  std::string title;
  std::string artist;
  std::optional<std::string> cover_url;   // "coverUrl"
  std::optional<std::string> track_url;   // "trackUrl"
  std::optional<std::int64_t> started_at;  // "startedAt", ms since 1970
  std::optional<std::int64_t> ends_at;     // "endsAt", ms since 1970
  bool paused = false;
  bool share = true;
  std::optional<double> position;  // seconds
  std::optional<double> duration;  // seconds
  friend bool operator==(const NowPlaying&, const NowPlaying&) = default;
};

// The record, or the reader's text ("missing field `title`",
// "invalid type: unit value, expected a boolean", ...).
Result<NowPlaying> read_now_playing(const nlohmann::json& value);
Result<NowPlaying> read_now_playing(const nlohmann::ordered_json& value);

}  // namespace qn
