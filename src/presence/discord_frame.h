#pragma once
// Frames of Discord's local IPC: an 8-byte header (opcode, then payload
// length, both unsigned 32-bit little endian) followed by a UTF-8 JSON
// object. Only the encoding and the checks live here; the socket is
// discord_ipc.h's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qn {

enum class DiscordOpcode : std::uint32_t {
  kHandshake = 0,
  kFrame = 1,
  kClose = 2,
  kPing = 3,
  kPong = 4,
};

// Discord's replies to what this program sends are a few hundred bytes; a
// longer frame is refused before its payload is read.
inline constexpr std::size_t kDiscordFrameCap = 64 * 1024;
inline constexpr std::size_t kDiscordHeaderSize = 8;

struct DiscordFrameHeader {
  DiscordOpcode opcode = DiscordOpcode::kFrame;
  std::uint32_t length = 0;
};

struct DiscordFrame {
  DiscordOpcode opcode = DiscordOpcode::kFrame;
  nlohmann::json payload;  // always an object
};

// Header and payload as one buffer, ready for a single write.
std::string encode_discord_frame(DiscordOpcode opcode, std::string_view payload);

// "failed to decode opcode" for an opcode outside 0..4, "failed to decode
// header" for a length above kDiscordFrameCap.
Result<DiscordFrameHeader> decode_discord_header(const std::array<unsigned char, kDiscordHeaderSize>& bytes);

// "failed to recieve valid UTF-8 response" or "failed to parse response json"
// (also for JSON that is not an object).
Result<nlohmann::json> decode_discord_payload(std::string_view bytes);

}  // namespace qn
