#pragma once
// The install id: "pc-" and two 64-bit hashes of the start time and the
// process id under a random per-thread key, written as 32 hex digits.

#include <cstdint>
#include <string>

#include "common/siphash.h"

namespace qn {

// Milliseconds since 1970 by the wall clock; 0 when it reads earlier.
std::int64_t unix_time_ms();

// The calling thread's hash key: drawn from the system's random source the
// first time, then its first word goes up by one (wrapping) at every take.
SipKey take_thread_hash_key();

// SipHash-1-3 of `salt` XOR `now_ms` (8 bytes, little-endian) followed by
// the 32-bit `pid` (little-endian). A negative `now_ms` leaves `salt` as is.
std::uint64_t install_hash_with(SipKey key, std::uint64_t salt, std::int64_t now_ms, std::uint32_t pid);

// install_hash_with under the next thread key, the current time and pid.
std::uint64_t install_hash(std::uint64_t salt);

// "pc-" followed by install_hash(1) and install_hash(2) in lowercase hex.
std::string make_install_id();

}  // namespace qn
