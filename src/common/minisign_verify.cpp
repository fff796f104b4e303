/*
 * Reads a minisign signature file into its parts and checks them against a public key. Parsing
 * looks only at form; nothing in a parsed signature is proven until verify_minisign succeeds. That
 * check uses two signatures made with the same key: one over the data, and one over the first
 * signature together with the trusted comment. Callers should therefore verify before they act on
 * the version taken from that comment.
 */
#include "common/minisign_verify.h"

#include <sodium.h>

#include <algorithm>

#include "common/base64.h"
#include "common/text.h"

namespace qn {

namespace {

// The text is derived from the kind, so the two cannot disagree.
Error fail(MinisignFault* fault, MinisignFault kind) {
  if (fault != nullptr) *fault = kind;
  return make_error(std::string(minisign_fault_text(kind)));
}

// A text of blanks alone gives an empty view. Otherwise the second search must succeed too: for "
// ab" and a line feed, b is 1, the last index 2 and the length 2.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Both prefixes include the space after the colon, so a line without it is refused.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

}  // namespace

Result<MinisignSignature> parse_minisign_signature_file(std::string_view file_text, MinisignFault* fault) {
  if (sodium_init() < 0) return fail(fault, MinisignFault::invalid_encoding);
  std::string_view rest = file_text;
  const auto untrusted = take_line(rest);
  const auto sig_line = take_line(rest);
  const auto trusted = take_line(rest);
  const auto global_line = take_line(rest);
  // The tests for missing lines stand before the prefix tests, which read through the optionals.
  if (!untrusted || !sig_line || !trusted || !global_line || !untrusted->starts_with(untrusted_prefix) ||
      !trusted->starts_with(trusted_prefix)) {
    return fail(fault, MinisignFault::invalid_encoding);
  }
  const auto sig_bin = base64_decode(trim_ascii(*sig_line));
  const auto global_bin = base64_decode(trim_ascii(*global_line));
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature. The copies below rely on both
  // exact sizes.
  if (!sig_bin || sig_bin->size() != 74 || !global_bin || global_bin->size() != 64) {
    return fail(fault, MinisignFault::invalid_encoding);
  }
  MinisignSignature sig;
  if ((*sig_bin)[0] != 'E' || ((*sig_bin)[1] != 'D' && (*sig_bin)[1] != 'd')) {
    return fail(fault, MinisignFault::unsupported_algorithm);
  }
  sig.prehashed = (*sig_bin)[1] == 'D';
  std::copy_n(sig_bin->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(sig_bin->begin() + 10, 64, sig.signature.begin());
  // Kept untrimmed because the global signature covers this exact text; dropping one trailing
  // blank would make verification fail.
  sig.trusted_comment = std::string(trusted->substr(trusted_prefix.size()));
  std::copy_n(global_bin->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<MinisignSignature> read_minisign_signature(std::string_view base64_text, MinisignFault* fault) {
  Base64TextFault outer{};
  const auto text = base64_decode_text(base64_text, &outer);
  if (!text) {
    // Sets the fault itself instead of calling fail, since the text here tells the two outer
    // faults apart.
    if (fault != nullptr) *fault = MinisignFault::not_base64;
    return make_error(outer == Base64TextFault::not_base64 ? "the signature text is not padded standard base64"
                                                           : "the decoded signature is not UTF-8 text");
  }
  return parse_minisign_signature_file(*text, fault);
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                       std::span<const std::uint8_t> data, MinisignLegacy legacy, MinisignFault* fault) {
  if (sodium_init() < 0) return fail(fault, MinisignFault::verification_failed);
  if (!sig.prehashed && legacy == MinisignLegacy::refuse) return fail(fault, MinisignFault::legacy_signature);
  // The id is only a label and equal ids prove nothing. The test lets a wrong key be reported as
  // such, not as a failed verification.
  if (sig.key_id != key.key_id) return fail(fault, MinisignFault::different_key);
  int bad = 0;
  if (sig.prehashed) {
    // The largest digest size of generichash is 64 bytes, which is BLAKE2b-512. The size is part
    // of the hash's parameters, so a shorter digest would be a different hash, not a prefix.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.public_key.data());
  }
  if (bad != 0) return fail(fault, MinisignFault::verification_failed);
  // Raw signature bytes first, then the comment: 64 bytes and a 60-character comment make a
  // 124-byte message. Zero bytes survive because the string is built from a range. This ties the
  // comment to this one signature.
  std::string global_message(sig.signature.begin(), sig.signature.end());
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.public_key.data()) != 0) {
    return fail(fault, MinisignFault::verification_failed);
  }
  return {};
}

std::string_view minisign_fault_text(MinisignFault fault) {
  switch (fault) {
    case MinisignFault::not_base64: return "the signature is not base64";
    case MinisignFault::invalid_encoding: return "Invalid encoding in minisign data";
    case MinisignFault::unsupported_algorithm:
      return "This signature algorithm is not supported by this implementation";
    case MinisignFault::different_key:
      return "The signature was created with a different key than the one provided";
    case MinisignFault::legacy_signature: return "Unexpected signature algorithm";
    case MinisignFault::verification_failed: return "The signature verification failed";
  }
  return "Invalid encoding in minisign data";
}

// Works on the text alone and does not know whether it was verified.
std::optional<std::string> minisign_signed_version(std::string_view trusted_comment) {
  constexpr std::string_view tag = "version:";
  std::string_view rest = trusted_comment;
  while (true) {
    const auto tab = rest.find('\t');
    // After the last TAB, tab is npos and substr takes the whole remainder, so the final piece is
    // tested before the loop gives up.
    const std::string_view piece = rest.substr(0, tab);
    // A bare "version:" gives an empty string, which differs from nullopt.
    if (piece.starts_with(tag)) return std::string(piece.substr(tag.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    rest = rest.substr(tab + 1);
  }
}

}  // namespace qn
