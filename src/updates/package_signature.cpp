/*
 * Decides whether downloaded bytes are accepted, given a base64 key, a base64 signature and the
 * announced version. verify_package_signature decodes and parses the key, then the signature,
 * checks the bytes against both, and last compares the version named in the trusted comment. The
 * first step that fails ends the check and supplies the error text. Nothing is kept between calls.
 */
#include "updates/package_signature.h"

#include <span>
#include <string>

#include "common/base64.h"
#include "common/minisign_key.h"
#include "common/minisign_verify.h"

#include "updates/release_manifest.h"

namespace qn {

namespace {

// The outer base64 of a key or signature text, decoded once; for bytes that
// are no text, what the updater expects instead.
Result<std::string> outer_text(std::string_view base64_text, std::string_view what, std::string_view file) {
  Base64TextFault fault{};
  auto text = base64_decode_text(base64_text, &fault);
  if (text) return std::move(*text);
  // Text that is not base64 at all gets a short error; base64 whose bytes are no text is quoted
  // back, with `file` naming the file whose contents belong there.
  if (fault == Base64TextFault::not_base64) {
    return make_error("the " + std::string(what) + " is not padded standard base64");
  }
  return make_error("the " + std::string(what) + " `" + std::string(base64_text) +
                    "` does not decode to text: give the base64 of the contents of the " + std::string(file) +
                    " made when the package was signed");
}

}  // namespace

Status check_version_binding(std::string_view trusted_comment, std::string_view release_version) {
  const std::optional<std::string> signed_version = minisign_signed_version(trusted_comment);
  if (!signed_version) return {};
  auto a = parse_release_version(*signed_version);
  auto b = parse_release_version(release_version);
  // Two versions that parse are compared as values, so a signed "v0.2.6" matches "0.2.6". If
  // either does not parse, the raw texts must be identical, and a leading "v" then counts.
  const bool same = a && b ? *a == *b : *signed_version == release_version;
  if (same) return {};
  return make_error("The update was signed for version " + *signed_version +
                    " but the update endpoint announced version " + std::string(release_version) +
                    ". The endpoint response may have been tampered with to force installing a different release.");
}

Status verify_package_signature(std::string_view bytes, std::string_view signature_base64,
                                std::string_view pubkey_base64, std::string_view release_version) {
  auto key_text = outer_text(pubkey_base64, "updater key", "public-key file");
  if (!key_text) return key_text.error();
  MinisignKeyFault key_fault{};
  auto key = parse_minisign_public_key_file(*key_text, &key_fault);
  if (!key) return make_error(std::string(minisign_fault_text(key_fault)));

  auto signature_text = outer_text(signature_base64, "signature", "signature file (.minisig)");
  if (!signature_text) return signature_text.error();
  MinisignFault fault{};
  auto signature = parse_minisign_signature_file(*signature_text, &fault);
  if (!signature) return make_error(std::string(minisign_fault_text(fault)));
  // Program packages may carry either kind of signature.
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (Status ok = verify_minisign(*key, *signature, data, MinisignLegacy::accept, &fault); !ok) {
    return make_error(std::string(minisign_fault_text(fault)));
  }
  // The comment is judged last, once verify_minisign has accepted the signature it came with.
  return check_version_binding(signature->trusted_comment, release_version);
}

}  // namespace qn
