#pragma once
// A minisign key pair made in the test, and signatures in minisign's file
// format, for tests that need many signed archives quickly. The verifier's
// own tests use signatures made by the minisign program.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base64.h"

namespace qn::test {

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The public-key file's text.
  [[nodiscard]] std::string public_key_file() const {
    std::string bin = "Ed";
    bin.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    bin.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    return "untrusted comment: minisign public key\n" + qn::base64_encode(bin.data(), bin.size()) + "\n";
  }
  // As configured: base64 of the file.
  [[nodiscard]] std::string public_key_config() const {
    const std::string f = public_key_file();
    return qn::base64_encode(f.data(), f.size());
  }

  // The signature file's text (prehashed unless `legacy`).
  [[nodiscard]] std::string sign_file(std::string_view data, std::string_view trusted_comment,
                                      bool legacy = false) const {
    std::array<unsigned char, 64> sig{};
    if (legacy) {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           sk_.data());
    } else {
      std::array<unsigned char, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk_.data());
    }
    std::string global_msg(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_msg += trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk_.data());
    std::string bin = legacy ? "Ed" : "ED";
    bin.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    bin.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    return "untrusted comment: signature from minisign secret key\n" + qn::base64_encode(bin.data(), bin.size()) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           qn::base64_encode(global.data(), global.size()) + "\n";
  }
  // As a channel carries it: base64 of the file.
  [[nodiscard]] std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const {
    const std::string f = sign_file(data, trusted_comment, legacy);
    return qn::base64_encode(f.data(), f.size());
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace qn::test
