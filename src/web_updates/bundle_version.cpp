/*
 * Turns version texts into numbers with a hand-written digit loop, which the ordering test and the
 * JSON reader both rely on to decide what counts as a version.
 */
#include "web_updates/bundle_version.h"

#include <limits>

#include "common/json_read.h"

namespace qn {

std::optional<std::uint64_t> parse_bundle_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently: at
    // 1844674407370955161 a next digit 5 still fits, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  const auto cand = parse_bundle_version(candidate);
  if (!cand) return false;
  const auto cur = parse_bundle_version(current);
  if (!cur) return true;
  return *cand > *cur;
}

std::optional<std::string> read_version(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("version");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  auto version = it->get<std::string>();
  // Only validity is checked; the text goes back unparsed, so "+7" stays distinct from "7".
  if (!is_valid_bundle_version(version)) return std::nullopt;
  return version;
}

}  // namespace qn
