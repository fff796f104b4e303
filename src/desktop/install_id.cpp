/*
 * Builds an install id from two keyed hashes over the salt, the clock and the process id. Each
 * hash takes the calling thread's key, which moves on at every take, so the two halves differ in
 * key as well as in salt.
 */
#include "desktop/install_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

namespace qn {

std::int64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace {

SipKey random_key() {
  std::array<std::uint64_t, 2> words{};
  auto* out = reinterpret_cast<unsigned char*>(words.data());
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until both words are full.
  while (got < sizeof words) {
    ssize_t n = ::getrandom(out + got, sizeof words - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof words) {
    // Without getrandom the key only has to differ between processes.
    std::random_device rd;
    // Each draw gives 32 bits: one fills the upper half of the word, the next the lower.
    words[0] = (std::uint64_t{rd()} << 32) ^ rd();
    words[1] = (std::uint64_t{rd()} << 32) ^ rd();
  }
  return SipKey{words[0], words[1]};
}

}  // namespace

SipKey take_thread_hash_key() {
  // One key per thread, so taking and advancing it needs no lock.
  thread_local SipKey key = random_key();
  SipKey taken = key;
  key.k0 += 1;
  return taken;
}

std::uint64_t install_hash_with(SipKey key, std::uint64_t salt, std::int64_t now_ms, std::uint32_t pid) {
  std::uint64_t value = now_ms < 0 ? salt : salt ^ static_cast<std::uint64_t>(now_ms);
  std::array<std::byte, 12> message{};
  // Shifting fixes the byte order whatever the machine's: a pid of 0x1234 becomes 34 12 00 00 in
  // bytes 8 to 11.
  for (int i = 0; i < 8; ++i) message[static_cast<std::size_t>(i)] = static_cast<std::byte>(value >> (8 * i));
  for (int i = 0; i < 4; ++i) message[static_cast<std::size_t>(8 + i)] = static_cast<std::byte>(pid >> (8 * i));
  return siphash13_64(key, message);
}

std::uint64_t install_hash(std::uint64_t salt) {
  SipKey key = take_thread_hash_key();
  return install_hash_with(key, salt, unix_time_ms(), static_cast<std::uint32_t>(::getpid()));
}

std::string make_install_id() {
  std::uint64_t a = install_hash(1);
  std::uint64_t b = install_hash(2);
  char buf[40];
  std::snprintf(buf, sizeof buf, "pc-%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

}  // namespace qn
