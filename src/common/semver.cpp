/*
 * Turns version text into three numbers and two identifier lists, writes them back as text, and
 * ranks two versions. Parsing cuts from the right, build metadata first and pre-release next, so
 * that exactly three dotted numbers must remain. Comparison leans on what parsing enforces:
 * numeric pre-release identifiers carry no leading zeros, so they can be ordered as strings
 * without being converted.
 */
#include "common/semver.h"

#include <charconv>

namespace qn {
namespace {

// Empty input is not a number, which is how a missing part such as the minor in "1..3" gets
// refused.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
  if (!is_digits(s)) return make_error(std::string("invalid ") + what + " number '" + std::string(s) + "'");
  if (s.size() > 1 && s[0] == '0') return make_error(std::string(what) + " number has a leading zero");
  std::uint64_t v = 0;
  // Signs and stray characters are ruled out above, so only overflow can fail here:
  // 18446744073709551615 passes, one more does not.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return make_error(std::string(what) + " number is out of range");
  }
  return v;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    // For "rc.1" this yields "rc", then "1". After a trailing dot, start equals the text's size,
    // which substr allows; the empty view it returns is then refused, as is an empty list like the
    // one in "1.2.3-".
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return make_error(pre ? "empty pre-release identifier" : "empty build-metadata identifier");
    for (char c : id) {
      if (!is_ident_char(c)) return make_error("invalid character in identifier '" + std::string(id) + "'");
    }
    // Build metadata may hold "001" because it is never ranked. "01a" passes in both lists since
    // it is not all digits.
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return make_error("numeric pre-release identifier has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  std::string_view build;
  // The plus is looked for before the hyphen because build metadata may contain hyphens: in
  // "1.0.0+a-b" the hyphen does not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    auto ids = parse_identifiers(build, false);
    if (!ids) return ids.error().context("invalid version '" + std::string(text) + "'");
    v.build = std::move(*ids);
  }
  // The first hyphen is the separator and later ones belong to the identifiers, so "1.0.0-x-y" has
  // the single identifier "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto ids = parse_identifiers(rest.substr(dash + 1), true);
    if (!ids) return ids.error().context("invalid version '" + std::string(text) + "'");
    v.pre = std::move(*ids);
    rest = rest.substr(0, dash);
  }
  const std::size_t d1 = rest.find('.');
  // Without a first dot the second search is skipped, since npos + 1 wraps to 0 and would search
  // from the start.
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) {
    return make_error("invalid version '" + std::string(text) + "': expected major.minor.patch");
  }
  auto major = parse_number(rest.substr(0, d1), "major");
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor");
  auto patch = parse_number(rest.substr(d2 + 1), "patch");
  for (auto* part : {&major, &minor, &patch}) {
    if (!*part) return part->error().context("invalid version '" + std::string(text) + "'");
  }
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // The first differing identifier decides. In 1.0.0-alpha.1 against 1.0.0-alpha.beta the second
  // pair does, and the numeric one ranks lower.
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = is_digits(x);
    const bool yn = is_digits(y);
    if (xn && yn) {
      // Numeric identifiers compare by value; without leading zeros a longer
      // one is larger, which also covers values beyond 64 bits.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: alpha comes before alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace qn
