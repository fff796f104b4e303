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

}  // namespace qn
