/*
 * Compares the project's SipHash-1-3, in 64-bit and 128-bit form, with OpenSSL's for random keys
 * and messages of 0 to 70 bytes. The project's results are integers and OpenSSL's are bytes, so
 * le_bytes turns the former into little-endian bytes first. The incremental hasher is then held
 * against the one-shot 128-bit result.
 */
#include "common/siphash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// OpenSSL's SipHash with c-rounds 1 and d-rounds 3 is the oracle.
std::vector<unsigned char> openssl_siphash13(qn::SipKey key, const std::string& msg, size_t size) {
  // The key goes in as 16 bytes, k0 before k1, low byte first: a k0 of 0x0102 starts with 02 01.
  unsigned char k[16];
  for (int i = 0; i < 8; ++i) {
    k[i] = static_cast<unsigned char>(key.k0 >> (8 * i));
    k[8 + i] = static_cast<unsigned char>(key.k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int c = 1, d = 3;
  // The parameters hold pointers to size, c and d, so these must stay alive until EVP_MAC_init has
  // read them.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, k, sizeof k, params), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::vector<unsigned char> out(size);
  size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  out.resize(n);
  return out;
}

std::vector<unsigned char> le_bytes(std::initializer_list<std::uint64_t> words) {
  std::vector<unsigned char> out;
  for (auto w : words) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(w >> (8 * i)));
  }
  return out;
}

TEST(SipHash13, MatchesOpenSslForEveryLengthAndSplit) {
  // A fixed seed makes each run use the same keys and messages, so a failing length can be
  // reproduced.
  std::mt19937_64 rng(7);
  // SipHash takes 8 bytes at a time, so this range meets each tail length from 0 to 7 several
  // times.
  for (size_t len = 0; len <= 70; ++len) {
    std::string msg(len, '\0');
    for (auto& ch : msg) ch = static_cast<char>(rng());
    const qn::SipKey key{rng(), rng()};
    EXPECT_EQ(le_bytes({qn::siphash13_64(key, msg)}), openssl_siphash13(key, msg, 8)) << "len " << len;
    auto wide = qn::siphash13_128(key, msg);
    EXPECT_EQ(le_bytes({wide[0], wide[1]}), openssl_siphash13(key, msg, 16)) << "len " << len;

    // Fed in two pieces, the incremental form gives the same result.
    const size_t cut = len / 3;
    // For len 70 the cut is 23: two whole words and 7 bytes that must wait for the second write.
    // For lengths below 3 the first write is empty.
    qn::SipHasher13 h(key, true);
    h.write(std::string_view(msg).substr(0, cut));
    h.write(std::string_view(msg).substr(cut));
    auto split = h.finish128();
    EXPECT_EQ(split, wide) << "len " << len;
  }
}

}  // namespace
