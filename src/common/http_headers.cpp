/*
 * Looks up headers and reads comma-separated directives, keeping nothing between calls. The two
 * directive readers accept a null pointer, which is what a lookup gives for an absent header, and
 * treat it as no match. Both refuse a value holding bytes outside visible text before they split
 * it into pieces.
 */
#include "common/http_headers.h"

#include <cstring>

#include "common/ascii.h"

namespace qn {
namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: with n at
    // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// The pointer leads into the list itself, so it holds only until that list is changed or
// destroyed.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equals_ignore_ascii_case(k, name)) return &v;
  }
  return nullptr;
}

bool is_visible_ascii(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_directive(const std::string* value, std::string_view name) {
  if (value == nullptr || !is_visible_ascii(*value)) return false;
  return any_list_piece(*value, [name](std::string_view piece) { return equals_ignore_ascii_case(piece, name); });
}

std::optional<std::uint64_t> directive_value(const std::string* value, std::string_view name) {
  if (value == nullptr || !is_visible_ascii(*value)) return std::nullopt;
  std::optional<std::uint64_t> found;
  any_list_piece(*value, [&](std::string_view piece) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return false;
    if (!equals_ignore_ascii_case(trim_http_space(piece.substr(0, eq)), name)) return false;
    std::string_view arg = trim_http_space(piece.substr(eq + 1));
    while (!arg.empty() && arg.front() == '"') arg.remove_prefix(1);
    while (!arg.empty() && arg.back() == '"') arg.remove_suffix(1);
    found = parse_unsigned(arg);
    // A matching name with an unreadable number returns false here, so the search goes on:
    // "max-age=x, max-age=60" yields 60.
    return found.has_value();
  });
  return found;
}

}  // namespace qn
