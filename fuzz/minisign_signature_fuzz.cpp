// Signature files: a signature that reads is written back to a file that
// reads as the same signature, and verifying it against a fixed key never
// crashes and fails only with one of the fixed texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/minisign_verify.h"
#include "fuzz_check.h"

namespace {

constexpr auto kUnset = static_cast<qn::MinisignFault>(0xFF);

bool same(const qn::MinisignSignature& a, const qn::MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto fault = kUnset;
  const auto sig = qn::parse_minisign_signature_file(input, &fault);
  QN_FUZZ_CHECK(sig.ok() == (fault == kUnset));
  if (!sig) {
    QN_FUZZ_CHECK(sig.error().text == qn::minisign_fault_text(fault));
    return 0;
  }
  (void)qn::minisign_signed_version(sig->trusted_comment);

  std::string bin = sig->prehashed ? "ED" : "Ed";
  bin.append(reinterpret_cast<const char*>(sig->key_id.data()), sig->key_id.size());
  bin.append(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  const std::string file = "untrusted comment: x\n" + qn::base64_encode(bin.data(), bin.size()) +
                           "\ntrusted comment: " + sig->trusted_comment + "\n" +
                           qn::base64_encode(sig->global_signature.data(), sig->global_signature.size()) + "\n";
  const auto again = qn::parse_minisign_signature_file(file);
  QN_FUZZ_CHECK(again && same(*again, *sig));

  qn::MinisignPublicKey key;
  key.key_id = sig->key_id;
  auto vfault = kUnset;
  const auto ok = qn::verify_minisign(key, *sig, {data, size}, qn::MinisignLegacy::refuse, &vfault);
  QN_FUZZ_CHECK(!ok);  // the all-zero key verifies nothing
  QN_FUZZ_CHECK(ok.error().text == qn::minisign_fault_text(vfault));
  return 0;
}
