#include "updates/package_signature.h"

#include <span>
#include <string>

#include "common/base64.h"
#include "common/minisign_key.h"
#include "common/minisign_verify.h"
#include "common/text.h"

#include "updates/release_manifest.h"

namespace qn {

namespace {

// The outer base64 of a key or signature text: the decoder's verdict, and
// for bytes that are no text, what the updater expects instead.
Status check_outer_text(std::string_view base64_text, std::string_view what, std::string_view file) {
  auto decoded = base64_decode(trim_white_space(base64_text));
  if (!decoded) return make_error("the " + std::string(what) + " is not padded standard base64");
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!is_valid_utf8(text)) {
    return make_error("the " + std::string(what) + " `" + std::string(base64_text) +
                      "` does not decode to text: give the base64 of the contents of the " + std::string(file) +
                      " made when the package was signed");
  }
  return {};
}

}  // namespace

Status check_version_binding(std::string_view trusted_comment, std::string_view release_version) {
  const std::optional<std::string> signed_version = minisign_signed_version(trusted_comment);
  if (!signed_version) return {};
  auto a = parse_release_version(*signed_version);
  auto b = parse_release_version(release_version);
  const bool same = a && b ? *a == *b : *signed_version == release_version;
  if (same) return {};
  return make_error("The update was signed for version " + *signed_version +
                    " but the update endpoint announced version " + std::string(release_version) +
                    ". The endpoint response may have been tampered with to force installing a different release.");
}

Status verify_package_signature(std::string_view bytes, std::string_view signature_base64,
                                std::string_view pubkey_base64, std::string_view release_version) {
  if (Status outer = check_outer_text(pubkey_base64, "updater key", "public-key file"); !outer) return outer;
  MinisignKeyFault key_fault{};
  auto key = read_minisign_public_key(pubkey_base64, &key_fault);
  if (!key) return make_error(std::string(minisign_fault_text(key_fault)));

  if (Status outer = check_outer_text(signature_base64, "signature", "signature file (.minisig)"); !outer) {
    return outer;
  }
  MinisignFault fault{};
  auto signature = read_minisign_signature(signature_base64, &fault);
  if (!signature) return make_error(std::string(minisign_fault_text(fault)));
  // Program packages may carry either kind of signature.
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (Status ok = verify_minisign(*key, *signature, data, MinisignLegacy::accept, &fault); !ok) {
    return make_error(std::string(minisign_fault_text(fault)));
  }
  return check_version_binding(signature->trusted_comment, release_version);
}

}  // namespace qn
