/*
 * Converts between bytes and padded base64 through libsodium. Decoding is strict, and the text
 * variant builds on it: it trims the input, decodes, then checks for UTF-8.
 */
#include "common/base64.h"

#include <sodium.h>

#include "common/text.h"

namespace qn {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four characters give at most three bytes, so 8 get room for 9; the extra three cover an
  // incomplete group.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early at a foreign
  // character, so the pointer is checked too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string base64_encode(const void* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode_text(std::string_view text, Base64TextFault* fault) {
  auto bytes = base64_decode(trim_white_space(text));
  if (!bytes) {
    if (fault != nullptr) *fault = Base64TextFault::not_base64;
    return std::nullopt;
  }
  std::string out(bytes->begin(), bytes->end());
  if (!is_valid_utf8(out)) {
    if (fault != nullptr) *fault = Base64TextFault::not_text;
    return std::nullopt;
  }
  return out;
}

}  // namespace qn
