/*
 * Computes a keyed hash over bytes that may arrive in several pieces. The constructor mixes the
 * key into four state words, write() compresses full 8-byte words and keeps up to seven leftover
 * bytes in tail_, and a finish call adds the length and runs the last rounds. How the input is
 * split does not change the result. Finishing alters the state, so take one result per hasher, and
 * pair wide = true with finish128() as the one-shot functions do.
 */
#include "common/siphash.h"

#include <bit>
#include <cstring>

namespace qn {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
  v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
}

// One little-endian message word; a plain load on little-endian hosts.
inline std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t m;
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy because p may be unaligned.
    std::memcpy(&m, p, sizeof m);
  } else {
    m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  }
  return m;
}

}  // namespace

SipHasher13::SipHasher13(SipKey key, bool wide) noexcept
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {
  if (wide) v1_ ^= 0xee;
}

void SipHasher13::compress(std::uint64_t m) noexcept {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::span<const std::byte> data) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  length_ += n;
  // Completes a word left partial by an earlier write: with five bytes held, the next three fill
  // it. Afterwards either the input is used up or ntail_ is 0, so the word loop starts on a
  // boundary of the whole stream.
  while (n > 0 && ntail_ != 0) {
    tail_ |= std::uint64_t{*p} << (8 * ntail_);
    ++p; --n;
    if (++ntail_ == 8) { compress(tail_); tail_ = 0; ntail_ = 0; }
  }
  while (n >= 8) {
    compress(load_le64(p));
    p += 8; n -= 8;
  }
  while (n > 0) {
    tail_ |= std::uint64_t{*p} << (8 * ntail_);
    ++ntail_; ++p; --n;
  }
}

std::uint64_t SipHasher13::finish64() noexcept {
  // The tail fills at most the low seven bytes, leaving the top one for the length modulo 256:
  // after 300 bytes it holds 44.
  compress(tail_ | (length_ << 56));
  v2_ ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::array<std::uint64_t, 2> SipHasher13::finish128() noexcept {
  compress(tail_ | (length_ << 56));
  v2_ ^= 0xee;
  for (int i = 0; i < 3; ++i) sip_round(v0_, v1_, v2_, v3_);
  const std::uint64_t lo = v0_ ^ v1_ ^ v2_ ^ v3_;
  v1_ ^= 0xdd;
  for (int i = 0; i < 3; ++i) sip_round(v0_, v1_, v2_, v3_);
  const std::uint64_t hi = v0_ ^ v1_ ^ v2_ ^ v3_;
  return {lo, hi};
}

std::uint64_t siphash13_64(SipKey key, std::span<const std::byte> data) noexcept {
  SipHasher13 h(key, false);
  h.write(data);
  return h.finish64();
}

std::array<std::uint64_t, 2> siphash13_128(SipKey key, std::span<const std::byte> data) noexcept {
  SipHasher13 h(key, true);
  h.write(data);
  return h.finish128();
}

}  // namespace qn
