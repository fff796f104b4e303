/*
 * Turns one now-playing record into the JSON object of a Discord activity. Title and artist go
 * through the same trimming, cutting and padding, and the picture and the button rest on one
 * shared https and length check. Nothing is kept between calls.
 */
#include "presence/activity.h"

#include "common/text.h"
#include "context/config.h"

namespace qn {
namespace {

constexpr std::size_t kMaxChars = 128;
constexpr std::string_view kPad = "\u2800";
constexpr std::string_view kPausedPrefix = "หยุดไว้ · ";
constexpr std::string_view kAssetKey = "qn-varnolt";
constexpr std::string_view kButtonLabel = "ฟังบน QN VARNOLT";
constexpr std::string_view kHttps = "https://";

bool https_within(const std::optional<std::string>& url, std::size_t max_bytes) {
  return url && url->size() >= 8 && url->size() <= max_bytes && url->compare(0, kHttps.size(), kHttps) == 0;
}

}  // namespace

std::string clip_presence_text(std::string_view text) {
  std::string out = clip_chars(trim_white_space(text), kMaxChars);
  // The count is in characters, not bytes, and the pad is not white space to Unicode: an empty
  // text ends as two pads, "A" as "A" and one pad.
  for (std::size_t n = count_chars(out); n < 2; ++n) out += kPad;
  return out;
}

std::string presence_large_image(const NowPlaying& record) {
  return https_within(record.cover_url, 256) ? *record.cover_url : std::string(kAssetKey);
}

bool presence_has_button(const NowPlaying& record) { return https_within(record.track_url, 512); }

nlohmann::ordered_json build_activity(const NowPlaying& record, bool with_button) {
  nlohmann::ordered_json a;
  a["type"] = 2;
  a["details"] = clip_presence_text(record.title);
  const std::string_view artist = trim_white_space(record.artist);
  // The prefix goes on before the cut, so it uses up part of the 128 characters; with an empty
  // artist the trim also takes the prefix's trailing space.
  a["state"] = record.paused ? clip_presence_text(std::string(kPausedPrefix) + std::string(artist))
                             : clip_presence_text(artist);
  if (!record.paused && record.started_at) {
    nlohmann::ordered_json t;
    t["start"] = *record.started_at;
    // An end at or before the start is left out, and the start stands alone.
    if (record.ends_at && *record.ends_at > *record.started_at) t["end"] = *record.ends_at;
    a["timestamps"] = std::move(t);
  }
  nlohmann::ordered_json assets;
  assets["large_image"] = presence_large_image(record);
  assets["large_text"] = std::string(kProductName);
  a["assets"] = std::move(assets);
  if (with_button && presence_has_button(record)) {
    nlohmann::ordered_json button;
    button["label"] = std::string(kButtonLabel);
    button["url"] = *record.track_url;
    a["buttons"] = nlohmann::ordered_json::array({std::move(button)});
  }
  return a;
}

}  // namespace qn
