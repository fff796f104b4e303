// The strict JSON reader behind every record, server reply and command
// argument. One table with a member of each supported type is read from the
// text in both ways the readers offer (from text, and from the parsed
// document); where the document parses, the two must agree on the outcome
// and on every value. A parsed document written out compactly parses again
// to the same document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "fuzz_check.h"

namespace {

namespace json = qn::json;

struct Record {
  std::string name;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  std::uint32_t loads = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<bool> maybe;
  std::optional<std::string> label;
  std::vector<std::string> list;
  json::Value any;
  std::string custom;
  friend bool operator==(const Record&, const Record&) = default;
};

std::vector<json::Field> table(Record& r) {
  return {
      json::required(json::field("name", r.name)),
      json::field("count", r.count),
      json::field("size", r.size),
      json::field("loads", r.loads),
      json::field("ratio", r.ratio),
      json::field("flag", r.flag),
      json::field("maybe", r.maybe),
      json::field("label", r.label),
      json::field("list", r.list),
      json::field("any", r.any),
      // A reader of its own, as command arguments use them.
      json::Field{"custom",
                  [&r](const json::Value& v) -> qn::Status {
                    if (!v.is_object()) return json::invalid_type(v, "a map");
                    return json::read_parsed_object(v, {json::field("inner", r.custom)});
                  }},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Record from_text;
  const qn::Status read = json::read_object(input, table(from_text));
  if (!read) QN_FUZZ_CHECK(!read.error().text.empty());

  const auto parsed = json::parse(input);
  if (!parsed) return 0;
  (void)json::describe(*parsed);

  Record from_value;
  const qn::Status read_parsed = json::read_parsed_object(*parsed, table(from_value));
  QN_FUZZ_CHECK(static_cast<bool>(read) == static_cast<bool>(read_parsed));
  if (read) QN_FUZZ_CHECK(from_text == from_value);

  const auto again = json::parse(json::write_compact(*parsed));
  QN_FUZZ_CHECK(again && *again == *parsed);
  return 0;
}
