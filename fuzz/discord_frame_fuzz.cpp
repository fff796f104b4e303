// Frames from the Discord socket: an 8-byte header, then the payload. A
// header that decodes names a known opcode and a length within the cap and
// encodes back to the same bytes; a payload that decodes is a JSON object
// whose refusal message can be read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "presence/discord_frame.h"
#include "presence/discord_ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < qn::kDiscordHeaderSize) return 0;
  std::array<unsigned char, qn::kDiscordHeaderSize> head{};
  std::memcpy(head.data(), data, head.size());
  const std::string_view body(reinterpret_cast<const char*>(data) + head.size(), size - head.size());

  auto header = qn::decode_discord_header(head);
  if (header) {
    QN_FUZZ_CHECK(header->length <= qn::kDiscordFrameCap);
    const std::string again = qn::encode_discord_frame(header->opcode, std::string(header->length, ' '));
    QN_FUZZ_CHECK(std::memcmp(again.data(), head.data(), head.size()) == 0);
  }
  auto payload = qn::decode_discord_payload(body);
  if (payload) {
    QN_FUZZ_CHECK(payload->is_object());
    (void)qn::discord_error_message(*payload);
  }
  return 0;
}
