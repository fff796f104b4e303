#pragma once
// HTTP header rules in one place: the header list every request and reply
// carries, lookups by name, which values read as text, and the
// comma-separated lists of directives (Cache-Control, Pragma, Vary) that
// the engine, the API proxy and the response cache read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn {

// Ordered name/value pairs; a name may occur more than once. Names keep the
// case they arrived in; lookups ignore ASCII case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, by name ignoring ASCII case; nullptr if absent.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// Whether every byte is a horizontal tab or lies in 0x20..0x7E: the header
// values that read as text.
bool is_visible_ascii(std::string_view value);

// Whether the text is an HTTP token (a method or a header name).
bool is_http_token(std::string_view text);

// Whether the comma-separated list names the bare directive (ASCII case
// ignored). None or a value that is not text: false.
bool has_directive(const std::string* value, std::string_view name);

// The unsigned number given to the directive ("name=123", quotes allowed),
// from the first piece that matches and parses.
std::optional<std::uint64_t> directive_value(const std::string* value, std::string_view name);

// Whether some piece of the comma-separated list, spaces and tabs trimmed,
// holds for `fn`; stops at the first that does.
template <typename Fn>
bool any_list_piece(std::string_view list, Fn fn);

// The text without the spaces and tabs around it.
std::string_view trim_http_space(std::string_view s);

template <typename Fn>
bool any_list_piece(std::string_view list, Fn fn) {
  for (;;) {
    const auto comma = list.find(',');
    if (fn(trim_http_space(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace qn
