#pragma once
// Exact JSON writing: the byte-for-byte forms of the files and texts the
// program writes.
//
// Usage:
//
//   nlohmann::ordered_json o;                  // members keep insertion order
//   o["active"] = nullptr;
//   o["bad"] = nlohmann::ordered_json::array();
//   std::string text = qn::json::write_pretty(o);
//     // {
//     //   "active": null,
//     //   "bad": []
//     // }                                        (no line feed after "}")
//
//   qn::json::quote("a\"b")                  -> "\"a\\\"b\""
//   qn::json::script_string_literal("x")     -> "\"x\"", safe inside a script
//
// Strings are escaped the way the usual serialisers do it: only the quote,
// the backslash and the control characters U+0000..U+001F (\b \f \n \r \t,
// others as \u00XX with lower-case hex); "/", U+007F and all non-ASCII
// characters are written as they are, in UTF-8. Bytes that are not UTF-8 are
// written as U+FFFD. Numbers: integers in plain decimal, floating point
// numbers in their shortest round-trip form with ".0" for whole values.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qn::json {

// Two-space indentation, one member or element per line, ": " after keys,
// empty arrays and objects as "[]" and "{}", no line feed at the end.
std::string write_pretty(const nlohmann::ordered_json& value);
std::string write_pretty(const nlohmann::json& value);

// One line, no white space.
std::string write_compact(const nlohmann::ordered_json& value);
std::string write_compact(const nlohmann::json& value);

// An optional member's value: the value, or null when it is absent.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The text as a JSON string literal, quotes included.
std::string quote(std::string_view text);

// The text as a double-quoted literal that is both valid JSON and a valid
// JavaScript string literal: as quote(), and U+2028 and U+2029 (line
// terminators in older JavaScript) are written as \u2028 and \u2029.
std::string script_string_literal(std::string_view text);

}  // namespace qn::json
