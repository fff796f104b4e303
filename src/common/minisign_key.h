#pragma once
// The minisign public key that verifies releases and web bundles, read from
// the configured text: the base64 of a minisign public-key file (152
// characters), which decodes to two lines:
//
//   untrusted comment: minisign public key D26532C0ED5DAEA1
//   RWShrl3twDJl0jmkdZM0x1ka93zlDPRevVNP36+i/naSzuGmIFXvi+t8
//
// The key line is the base64 of "Ed" (Ed25519), the 8-byte key id and the
// 32-byte public key.
//
// Usage:
//   qn::MinisignKeyFault fault{};
//   auto key = qn::read_minisign_public_key(config_text, &fault);
//   if (!key) {
//     // key.error().text says what is wrong ("the key line holds 40 bytes,
//     // not 42"); fault sorts it for callers that answer with fixed texts:
//     // minisign_fault_text(fault) is "Invalid encoding in minisign data",
//     // "This signature algorithm is not supported by this implementation"
//     // or, for the outer base64, "the updater key is not base64".
//   }
//   key->key_id, key->public_key

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace qn {

struct MinisignPublicKey {
  // As stored in the key line; minisign prints it as the little-endian
  // 64-bit number in 16 upper-case hexadecimal digits.
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};  // Ed25519
};

enum class MinisignKeyFault {
  not_base64,             // the outer text is not padded standard base64 of UTF-8 text
  invalid_encoding,       // the decoded text is not a minisign public-key file
  unsupported_algorithm,  // a well-formed key of another algorithm than "Ed"
};

// The configured form: white space around the text is ignored, then the
// text is decoded as padded standard base64 (RFC 4648, "+" and "/") and
// read with parse_minisign_public_key_file. `fault`, when given, is set on
// failure.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_text,
                                                   MinisignKeyFault* fault = nullptr);

// The text of a minisign public-key file: a first line that begins with
// "untrusted comment:", then the key line (white space around it ignored);
// lines end with LF or CRLF and anything after the key line is ignored.
Result<MinisignPublicKey> parse_minisign_public_key_file(std::string_view file_text,
                                                         MinisignKeyFault* fault = nullptr);

// The verifier's fixed texts for the faults, named in the usage note above.
std::string_view minisign_fault_text(MinisignKeyFault fault);

}  // namespace qn
