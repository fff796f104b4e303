// Versions from update feeds and bundle names: two texts, one per line.
// A version that reads is written back to the same version, and precedence
// is an order (reflexive, antisymmetric).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/semver.h"
#include "fuzz_check.h"

namespace {

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view first = input.substr(0, newline);
  const std::string_view second = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  auto a = qn::SemVer::parse(first);
  auto b = qn::SemVer::parse(second);
  for (const auto* v : {&a, &b}) {
    if (!*v) continue;
    const auto again = qn::SemVer::parse((*v)->to_string());
    QN_FUZZ_CHECK(again && *again == **v);
    QN_FUZZ_CHECK(qn::compare_precedence(**v, **v) == std::strong_ordering::equal);
  }
  if (a && b) QN_FUZZ_CHECK(qn::compare_precedence(*a, *b) == reversed(qn::compare_precedence(*b, *a)));
  return 0;
}
