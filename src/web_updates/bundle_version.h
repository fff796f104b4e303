#pragma once
// Bundle versions: the decimal text of an unsigned 64-bit number that names
// one build of the web client and its folder. A version is kept exactly as
// written: identity is byte equality of the texts, order is numeric.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

// The number a version names, or none when the text is not a valid version:
// an optional "+", one or more ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_bundle_version(std::string_view text);

inline bool is_valid_bundle_version(std::string_view text) { return parse_bundle_version(text).has_value(); }

// Whether `candidate` names a newer build than `current`. An invalid
// candidate is never newer; any valid candidate is newer than an invalid
// current version (the empty built-in version included).
bool is_newer(std::string_view candidate, std::string_view current);

// The version named by the text of a bundle's "_app/version.json": the
// string member "version" of the one JSON object the text holds, as written.
std::optional<std::string> read_version(std::string_view json_text);

}  // namespace qn
