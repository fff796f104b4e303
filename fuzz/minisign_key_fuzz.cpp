// The configured release key: the same bytes are read as a key file and, when
// they are UTF-8, as the configured base64 of that file; both readings must
// agree. A failure always names its fault, and a key that reads is written
// back to a file that reads as the same key.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/minisign_key.h"
#include "common/text.h"
#include "fuzz_check.h"

namespace {

constexpr auto kUnset = static_cast<qn::MinisignKeyFault>(0xFF);

std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool same_key(const qn::MinisignPublicKey& a, const qn::MinisignPublicKey& b) {
  return a.key_id == b.key_id && a.public_key == b.public_key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto as_configured = qn::read_minisign_public_key(input);  // the raw text as base64, too
  (void)as_configured;

  auto fault = kUnset;
  const auto from_file = qn::parse_minisign_public_key_file(input, &fault);
  QN_FUZZ_CHECK(from_file.ok() == (fault == kUnset));
  if (!from_file) QN_FUZZ_CHECK(!qn::minisign_fault_text(fault).empty());

  if (qn::is_valid_utf8(input)) {
    auto outer_fault = kUnset;
    const auto from_config = qn::read_minisign_public_key(to_base64(input), &outer_fault);
    QN_FUZZ_CHECK(from_config.ok() == from_file.ok());
    QN_FUZZ_CHECK(outer_fault == fault);
    if (from_file) QN_FUZZ_CHECK(same_key(*from_config, *from_file));
  }

  if (from_file) {
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(from_file->key_id.data()), from_file->key_id.size());
    line.append(reinterpret_cast<const char*>(from_file->public_key.data()), from_file->public_key.size());
    const auto again = qn::parse_minisign_public_key_file("untrusted comment: key\n" + to_base64(line) + "\n");
    QN_FUZZ_CHECK(again && same_key(*again, *from_file));
  }
  return 0;
}
