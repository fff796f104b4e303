#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), with the
// 64-bit and the 128-bit output. Keys are two 64-bit words (k0, k1), which is
// the 16-byte key read little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qn {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

std::uint64_t siphash13_64(SipKey key, std::span<const std::byte> data) noexcept;
// The 128-bit result as (low word, high word): the first eight output bytes
// are the little-endian low word.
std::array<std::uint64_t, 2> siphash13_128(SipKey key, std::span<const std::byte> data) noexcept;

inline std::uint64_t siphash13_64(SipKey key, std::string_view text) noexcept {
  return siphash13_64(key, std::as_bytes(std::span(text.data(), text.size())));
}
inline std::array<std::uint64_t, 2> siphash13_128(SipKey key, std::string_view text) noexcept {
  return siphash13_128(key, std::as_bytes(std::span(text.data(), text.size())));
}

// Incremental form, for hashing a sequence of writes without joining them.
class SipHasher13 {
 public:
  explicit SipHasher13(SipKey key, bool wide = false) noexcept;
  void write(std::span<const std::byte> data) noexcept;
  void write(std::string_view text) noexcept { write(std::as_bytes(std::span(text.data(), text.size()))); }
  std::uint64_t finish64() noexcept;
  std::array<std::uint64_t, 2> finish128() noexcept;

 private:
  void compress(std::uint64_t m) noexcept;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace qn
