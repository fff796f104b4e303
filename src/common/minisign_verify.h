#pragma once
// Minisign signatures: the signature-file reader and the check of data
// against a public key (common/minisign_key.h). Web bundles and program
// updates are both verified here; each caller says whether legacy
// signatures are accepted and reads the trusted comment itself.
//
// A signature file holds four lines:
//
//   untrusted comment: signature from minisign secret key
//   RUQf6LRCGA9i5...        base64 of the algorithm ("Ed" legacy: Ed25519 over
//                           the data; "ED" prehashed: over its BLAKE2b-512
//                           digest), the 8-byte key id and the 64-byte signature
//   trusted comment: timestamp:1700000000\tfile:bundle.tar.gz\tversion:17
//   Hx8y...                 base64 of the 64-byte global signature, Ed25519
//                           over the signature and the trusted comment's text
//
// Usage:
//   qn::MinisignFault fault{};
//   auto sig = qn::read_minisign_signature(base64_of_file, &fault);
//   if (!sig) ...  // sig.error().text: "Invalid encoding in minisign data", ...
//   auto ok = qn::verify_minisign(key, *sig, data, qn::MinisignLegacy::refuse, &fault);
//   qn::minisign_signed_version(sig->trusted_comment)  -> "17" (or none)
//
// The error texts of parsing and verifying are the fixed texts below (see
// minisign_fault_text), except for the outer base64 of read_minisign_signature,
// whose text says what was wrong and whose fault is not_base64: callers answer
// that case with their own text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/minisign_key.h"

namespace qn {

enum class MinisignFault {
  not_base64,             // the outer text is not padded standard base64 of UTF-8 text
  invalid_encoding,       // "Invalid encoding in minisign data"
  unsupported_algorithm,  // "This signature algorithm is not supported by this implementation"
  different_key,          // "The signature was created with a different key than the one provided"
  legacy_signature,       // "Unexpected signature algorithm"
  verification_failed,    // "The signature verification failed"
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for a legacy "Ed" signature
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

enum class MinisignLegacy { refuse, accept };

// The text of a signature file. Lines end with LF or CRLF; white space
// around the two base64 lines is ignored; anything after the fourth line is
// ignored.
Result<MinisignSignature> parse_minisign_signature_file(std::string_view file_text,
                                                        MinisignFault* fault = nullptr);

// The transported form: white space around the text is ignored, the rest is
// padded standard base64 of the signature file's UTF-8 text.
Result<MinisignSignature> read_minisign_signature(std::string_view base64_text,
                                                  MinisignFault* fault = nullptr);

// Checks, in this order: the algorithm against the legacy policy, the key
// id, the signature over the data (or its BLAKE2b-512 digest), the global
// signature over the signature and the trusted comment.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                       std::span<const std::uint8_t> data, MinisignLegacy legacy,
                       MinisignFault* fault = nullptr);

std::string_view minisign_fault_text(MinisignFault fault);

// The version a trusted comment names: the trusted comment split at every
// TAB, the first piece that begins with "version:", the rest of that piece
// verbatim. None when no piece begins so.
std::optional<std::string> minisign_signed_version(std::string_view trusted_comment);

}  // namespace qn
