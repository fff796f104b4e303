#include "media/now_playing.h"

#include <array>
#include <functional>
#include <string_view>

#include "common/json_read.h"

namespace qn {
namespace {

using json::Value;

// One field: its key and how a value is stored into the record.
struct FieldRule {
  std::string_view key;
  std::function<Status(const Value&, NowPlaying&)> read;
};

template <typename T>
FieldRule rule(std::string_view key, T NowPlaying::*member) {
  return FieldRule{key, [member](const Value& v, NowPlaying& out) -> Status {
                     auto r = json::get<T>(v);
                     if (!r) return r.error();
                     out.*member = std::move(*r);
                     return {};
                   }};
}

// In field order, which is also the order of the array form.
const std::array<FieldRule, 10>& rules() {
  static const std::array<FieldRule, 10> kRules = {
      rule("title", &NowPlaying::title),
      rule("artist", &NowPlaying::artist),
      rule("coverUrl", &NowPlaying::cover_url),
      rule("trackUrl", &NowPlaying::track_url),
      rule("startedAt", &NowPlaying::started_at),
      rule("endsAt", &NowPlaying::ends_at),
      rule("paused", &NowPlaying::paused),
      rule("share", &NowPlaying::share),
      rule("position", &NowPlaying::position),
      rule("duration", &NowPlaying::duration),
  };
  return kRules;
}

constexpr std::size_t kRequiredInArray = 7;

Result<NowPlaying> read_object(const Value& value) {
  NowPlaying out;
  // A parsed object keeps its members in ascending byte order of their keys.
  for (const auto& [key, member] : value.items()) {
    for (const FieldRule& r : rules()) {
      if (r.key != key) continue;
      if (Status s = r.read(member, out); !s) return s.error();
      break;
    }
  }
  for (std::string_view key : {"title", "artist", "paused"}) {
    if (!value.contains(key)) return make_error("missing field `" + std::string(key) + "`");
  }
  return out;
}

Result<NowPlaying> read_array(const Value& value) {
  NowPlaying out;
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < n && i < rules().size(); ++i) {
    if (Status s = rules()[i].read(value[i], out); !s) return s.error();
  }
  if (n < kRequiredInArray) return json::invalid_length(n, "struct NowPlaying with 10 elements");
  if (n > rules().size()) return json::invalid_length(n, "fewer elements in array");
  return out;
}

}  // namespace

Result<NowPlaying> read_now_playing(const nlohmann::json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return json::invalid_type(value, "struct NowPlaying");
}

Result<NowPlaying> read_now_playing(const nlohmann::ordered_json& value) {
  // The plain form keeps object members in key order, which the reader's
  // order of failures follows.
  return read_now_playing(nlohmann::json(value));
}

}  // namespace qn
