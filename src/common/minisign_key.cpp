/*
 * Turns configured text into a minisign public key in two layers: the outer base64 gives the key
 * file's text, and that text's second line is base64 again and gives the key's bytes. The reader
 * of the outer layer hands its result to the file parser, which can also be called directly. Both
 * report a failure twice, as an error text with details and as a fault kind for callers with fixed
 * answers.
 */
#include "common/minisign_key.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/text.h"

namespace qn {

namespace {

// Writes the fault on failure only, so after a success the caller's variable keeps its earlier
// value.
Error fail(MinisignKeyFault* fault, MinisignKeyFault kind, std::string text) {
  if (fault != nullptr) *fault = kind;
  return make_error(std::move(text));
}

}  // namespace

Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_text, MinisignKeyFault* fault) {
  if (sodium_init() < 0) return fail(fault, MinisignKeyFault::invalid_encoding, "libsodium cannot start");
  Base64TextFault outer{};
  const auto text = base64_decode_text(base64_text, &outer);
  if (!text) {
    return fail(fault, MinisignKeyFault::not_base64,
                outer == Base64TextFault::not_base64 ? "the key text is not padded standard base64"
                                                     : "the decoded key is not UTF-8 text");
  }
  return parse_minisign_public_key_file(*text, fault);
}

Result<MinisignPublicKey> parse_minisign_public_key_file(std::string_view file_text, MinisignKeyFault* fault) {
  // sodium_init may be called repeatedly: it returns 1 once the library is set up, and only a
  // negative value is a failure.
  if (sodium_init() < 0) return fail(fault, MinisignKeyFault::invalid_encoding, "libsodium cannot start");
  std::string_view rest = file_text;
  const auto comment = take_line(rest);
  if (!comment || !comment->starts_with("untrusted comment:")) {
    return fail(fault, MinisignKeyFault::invalid_encoding, "the key has no untrusted comment line");
  }
  const auto line = take_line(rest);
  if (!line) return fail(fault, MinisignKeyFault::invalid_encoding, "the key has no key line");
  auto bin = base64_decode(trim_white_space(*line));
  if (!bin) return fail(fault, MinisignKeyFault::invalid_encoding, "the key line is not base64");
  // 42 is 2 bytes of algorithm, 8 of key id and 32 of key. The exact test keeps the indexing and
  // copies below within bounds.
  if (bin->size() != 42) {
    return fail(fault, MinisignKeyFault::invalid_encoding,
                "the key line holds " + std::to_string(bin->size()) + " bytes, not 42");
  }
  // The case of the second letter counts: "ED", which marks prehashed signatures, is refused for a
  // key.
  if ((*bin)[0] != 'E' || (*bin)[1] != 'd') {
    return fail(fault, MinisignKeyFault::unsupported_algorithm, "the key's algorithm is not Ed25519 (\"Ed\")");
  }
  MinisignPublicKey key;
  std::copy_n(bin->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bin->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::string_view minisign_fault_text(MinisignKeyFault fault) {
  switch (fault) {
    case MinisignKeyFault::not_base64: return "the updater key is not base64";
    case MinisignKeyFault::invalid_encoding: return "Invalid encoding in minisign data";
    case MinisignKeyFault::unsupported_algorithm:
      return "This signature algorithm is not supported by this implementation";
  }
  // Reached only by a value outside the enumeration.
  return "Invalid encoding in minisign data";
}

}  // namespace qn
