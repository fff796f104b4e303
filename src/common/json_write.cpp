/*
 * Turns values and single strings into JSON text. Whole values go through the library's dump();
 * lone strings go through escape(), which quote() and script_string_literal() share. On both paths
 * bytes that are not valid UTF-8 are replaced by U+FFFD instead of causing an error.
 */
#include "common/json_write.h"

#include <cstdint>

#include "common/text.h"

namespace qn::json {

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

std::string escape(std::string_view text, bool script) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      // Only one byte is skipped, so good text right after a bad byte is kept.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    const std::string_view seq = text.substr(0, n);
    // U+2028 and U+2029 may stand raw in JSON, but older JavaScript ends a line at them inside a
    // string literal.
    if (script && seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (script && seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace

std::string write_pretty(const nlohmann::ordered_json& value) { return value.dump(2, ' ', false, kReplace); }
std::string write_pretty(const nlohmann::json& value) { return value.dump(2, ' ', false, kReplace); }
std::string write_compact(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string write_compact(const nlohmann::json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string quote(std::string_view text) { return escape(text, false); }
std::string script_string_literal(std::string_view text) { return escape(text, true); }

}  // namespace qn::json
