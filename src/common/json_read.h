#pragma once
// Strict JSON reading: records from files, servers and the page are either
// read whole or refused, never half-read.
//
// Usage, for a record with defaults:
//
//   InstallRecord r;                               // the defaults
//   qn::Status s = qn::json::read_object(text, {
//       qn::json::field("installId", r.install_id),     // std::string: a JSON string
//       qn::json::field("firstSeen", r.first_seen),     // std::int64_t: a JSON integer in range
//       qn::json::field("closeToTray", r.close_to_tray) // std::optional<bool>: null reads as absent
//   });
//   if (!s) r = InstallRecord{};                   // never use a partly read record
//
// Mark a member that must be present with `required(field(...))`; a reader of
// your own is `Field{"key", [&](const Value& v) -> Status {...}}`.
//
// Rules of read_object(text, ...): one JSON object with only JSON white space
// around it (no byte-order mark); keys matched exactly; members with other keys
// are skipped with whatever value they hold; a listed key twice fails with
// "duplicate field `k`"; when the object ends, the first missing required key in
// table order fails with "missing field `k`". Inside a listed member's value a
// repeated key fails too. Texts end with " at line L column C".
//
// Value types that `field` and `get<T>` take, with the expectation named in
// "invalid type: <found>, expected <wanted>":
//   std::string "a string", bool "a boolean", std::int64_t "i64",
//   std::uint64_t "u64", std::uint32_t "u32", double "f64" (any number),
//   std::vector<std::string> "a sequence", Value (anything),
//   std::optional<T> (null reads as std::nullopt, else as T).
// Integers must be written as JSON integers: a fraction or an exponent is a
// floating point number and refused; an integer outside the type's range fails
// with "invalid value: integer `n`, expected i64".
//
// Every reader here refuses a text that nests objects and arrays deeper than
// kMaxDepth with "recursion limit exceeded at line L column C", at the bracket
// that goes too deep: copying, comparing or printing a value recurses, so a
// deep document from outside would end the program on a later copy.
//
// read_parsed_object(value, ...) applies the same table to an already parsed value
// (its members are visited in ascending byte order of their keys) and gives
// the bare texts above, without position or field name, which is the form the
// page sees for command arguments.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qn::json {

using Value = nlohmann::json;

inline constexpr int kMaxDepth = 128;

// The whole text as one JSON document. A key repeated in any object, at any
// depth, makes it unreadable; so does anything but white space after it.
Result<Value> parse(std::string_view text);
// The same, for callers that keep the members in the order of the text.
Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

// How error texts name a value: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& value);

// "invalid type: <describe(found)>, expected <expected>"
Error invalid_type(const Value& found, std::string_view expected);
// "invalid length <n>, expected <expected>"
Error invalid_length(std::size_t n, std::string_view expected);

// Typed reading of one value; see the table at the top of this file.
template <typename T>
struct Reader;

template <>
struct Reader<std::string> {
  static Result<std::string> get(const Value& v);
};
template <>
struct Reader<bool> {
  static Result<bool> get(const Value& v);
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> get(const Value& v);
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> get(const Value& v);
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> get(const Value& v);
};
template <>
struct Reader<double> {
  static Result<double> get(const Value& v);
};
template <>
struct Reader<std::vector<std::string>> {
  static Result<std::vector<std::string>> get(const Value& v);
};
template <>
struct Reader<Value> {
  static Result<Value> get(const Value& v) { return v; }
};
template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> get(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::get(v);
    if (!r) return r.error();
    return std::optional<T>(std::move(*r));
  }
};

template <typename T>
Result<T> get(const Value& v) {
  return Reader<T>::get(v);
}

// One known member of an object: its key and what to do with its value.
struct Field {
  std::string key;
  std::function<Status(const Value&)> read;
  bool required = false;
};

// A member stored into `out` by the rules of Reader<T>. `out` must outlive
// the read; it is written only when its value was accepted.
template <typename T>
Field field(std::string key, T& out) {
  return Field{std::move(key), [&out](const Value& v) -> Status {
                 auto r = Reader<T>::get(v);
                 if (!r) return r.error();
                 out = std::move(*r);
                 return {};
               }};
}

inline Field required(Field f) {
  f.required = true;
  return f;
}

// A member whose value `f` refuses (a wrong type, a number out of range) is
// passed over and its target keeps the value it had: for the program's own
// records, where one damaged member must not cost the others. A key that
// occurs twice still fails the whole object.
inline Field lenient(Field f) {
  f.read = [read = std::move(f.read)](const Value& v) -> Status {
    (void)read(v);
    return {};
  };
  return f;
}

// Reads one object from JSON text by the table. `expected` names what the
// top-level value should have been in the invalid-type text.
Status read_object(std::string_view text, const std::vector<Field>& fields,
                   std::string_view expected = "a JSON object");

// The same table over a parsed value. A value that is not an object fails
// with "invalid type: <found>, expected <expected>".
Status read_parsed_object(const Value& value, const std::vector<Field>& fields,
                   std::string_view expected = "a JSON object");

}  // namespace qn::json
