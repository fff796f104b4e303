// The now-playing record the page sends with presence_set: any JSON value
// is read or refused with a text, never half-read; the argument as the
// command table holds it (members in arrival order) reads the same as in
// key order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "media/now_playing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto ordered = nlohmann::ordered_json::parse(input, nullptr, false);
  if (ordered.is_discarded()) return 0;
  const auto plain = nlohmann::json::parse(input, nullptr, false);
  const auto a = qn::read_now_playing(ordered);
  const auto b = qn::read_now_playing(plain);
  QN_FUZZ_CHECK(a.ok() == b.ok());
  if (a) {
    QN_FUZZ_CHECK(*a == *b || (a->position && *a->position != *a->position) ||
                  (a->duration && *a->duration != *a->duration));
  } else {
    QN_FUZZ_CHECK(!a.error().text.empty() && a.error().text == b.error().text);
  }
  return 0;
}
