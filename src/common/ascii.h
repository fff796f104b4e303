#pragma once
// ASCII-only case rules: protocol names (schemes, header names, cache
// directives) compare this way, whatever the user's locale.

#include <cstddef>
#include <string_view>

namespace qn {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality ignoring the case of ASCII letters only, as header names compare.
constexpr bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace qn
