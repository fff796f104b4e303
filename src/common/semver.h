#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qn {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build-metadata identifiers, in order

  // Strict: no leading "v", no leading zeros in numeric parts, no empty
  // identifiers, numbers within 64 bits.
  static Result<SemVer> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;

  // Equal in every part, build metadata included.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence: build metadata ignored; a version with pre-release
// identifiers comes before the same version without them.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace qn
