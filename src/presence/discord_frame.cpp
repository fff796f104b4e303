/*
 * Builds outgoing frames and checks incoming ones in two steps: the header is judged from its 8
 * bytes alone, so a reader can refuse a length before it reads or allocates the payload, which
 * then has its own check.
 */
#include "presence/discord_frame.h"

#include "common/json_read.h"
#include "common/text.h"

namespace qn {
namespace {

void put_u32_le(std::string& out, std::uint32_t v) {
  // Lowest byte first, whatever the machine's own order: 258 goes out as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

std::uint32_t get_u32_le(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a byte of 0x80 or more
  // would overflow at the shift by 24.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::string encode_discord_frame(DiscordOpcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(kDiscordHeaderSize + payload.size());
  put_u32_le(out, static_cast<std::uint32_t>(opcode));
  put_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

Result<DiscordFrameHeader> decode_discord_header(const std::array<unsigned char, kDiscordHeaderSize>& bytes) {
  const std::uint32_t opcode = get_u32_le(bytes.data());
  const std::uint32_t length = get_u32_le(bytes.data() + 4);
  // Tested before the cast below, so a decoded header holds one of the five named opcodes.
  if (opcode > static_cast<std::uint32_t>(DiscordOpcode::kPong)) return make_error("failed to decode opcode");
  if (length > kDiscordFrameCap) return make_error("failed to decode header");
  return DiscordFrameHeader{static_cast<DiscordOpcode>(opcode), length};
}

Result<nlohmann::json> decode_discord_payload(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return make_error("failed to recieve valid UTF-8 response");
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return make_error("failed to parse response json");
  return std::move(parsed).value();
}

}  // namespace qn
