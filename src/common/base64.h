#pragma once
// Padded standard base64 (RFC 4648, "+" and "/"), as minisign writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// All of the text decoded; none when any of it is not padded standard
// base64 (no white space, no missing or extra padding).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64_encode(const void* data, std::size_t size);

enum class Base64TextFault {
  not_base64,  // the text is not padded standard base64
  not_text,    // it decodes to bytes that are not UTF-8 text
};

// The transported form of a text file (minisign keys and signatures): white
// space around it ignored, the rest padded standard base64 of UTF-8 text.
// None on failure, with `fault`, when given, saying which step failed.
std::optional<std::string> base64_decode_text(std::string_view text, Base64TextFault* fault = nullptr);

}  // namespace qn
