/*
 * Turns the text of a URL, alone or against a base, into a normalised Url and writes its parts
 * back as one string. Url::parse runs a one-use UrlParser: the constructor cleans the input and
 * splits the base's path, parse() walks the bytes through the states, and finish() joins the path
 * and calls serialise(). Hosts go through parse_host, which chooses between IPv6, IPv4, plain
 * names and the hosts of non-special schemes. An error text from a step ends the walk and the
 * half-filled Url is dropped. The functions at the end answer questions about a finished Url or
 * host.
 */
#include "common/url.h"

#include <array>
#include <cstddef>
#include <vector>

#include "common/ascii.h"
#include "common/text.h"

// The state machine below follows the basic URL parser of the WHATWG URL
// Standard step by step (without state overrides, which only the setters of
// the Standard's API need), on UTF-8 bytes: every set that percent-encodes
// holds all non-ASCII code points, so encoding byte by byte gives the same
// result as encoding the code point.

namespace qn {

namespace {

// Stands for the end of the input. Bytes are read as unsigned char (0 to 255), so -1 can't be
// mistaken for one of them.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex. Setting bit 0x20 folds upper case into lower case: 'A'
// (0x41) becomes 0x61, which gives 10.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Empty for a scheme without a port of its own, "file" included. The port state compares with this
// value to drop a redundant port, and port_or_default() falls back on it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets.
enum class Set { c0, fragment, query, special_query, path, userinfo };

// Control characters, 0x7F and all bytes of non-ASCII characters are encoded in every set; the
// switch only decides about printable ASCII. '%' is in none of the sets, so escapes already in the
// input pass through unchanged: "a%20b" does not become "a%2520b".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::c0: return false;
    case Set::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query: return in_set(c, Set::query) || c == '\'';
    case Set::path: return in_set(c, Set::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Appends one byte, as it is or as '%' and two upper-case digits. The cast to unsigned keeps the
// table index within 0 to 15 for bytes from 0x80: 0xC3 gives "%C3".
void encode_into(std::string& out, char ch, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += ch;
  }
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A '%' without two hex digits
// after it stays as text.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// '%' is missing here because parse_host applies this check to non-special hosts without decoding
// them, so their escapes must pass.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, where a '%' that is left can't be part of a valid name.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- Punycode (RFC 3492), only to check "xn--" labels.

bool punycode_valid(std::string_view label) {
  // The parameters RFC 3492 fixes for Punycode. With other values the same label would decode to
  // other characters.
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  // Characters before the last '-' are literal ASCII and are copied first; what follows says which
  // characters to insert and where. Without a '-' the whole label is such insertions.
  if (const auto d = label.rfind('-'); d != std::string_view::npos) {
    for (std::size_t k = 0; k < d; ++k) out.push_back(static_cast<unsigned char>(label[k]));
    start = d + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  std::size_t pos = start;
  while (pos < label.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    // Reads one number of variable length, least significant digit first, and adds it to i. A
    // label that stops in the middle of a number is invalid.
    for (std::uint32_t k = base;; k += base) {
      if (pos >= label.size()) return false;
      const char c = label[pos++];
      std::uint32_t digit = 0;
      if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
      else if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0' + 26);
      else return false;
      // Tested before the multiplication, since unsigned arithmetic would wrap silently and a
      // broken label could decode to something valid. The test on w further down does the same for
      // the weight.
      if (digit > (0xFFFFFFFFu - i) / w) return false;
      i += digit * w;
      // A digit below the threshold t ends the number. t runs from 1 to 26 depending on k and
      // bias, so bias must be adapted after each character or the next number would end at the
      // wrong digit.
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > 0xFFFFFFFFu / (base - t)) return false;
      w *= base - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() + 1);
    std::uint32_t delta = old_i == 0 ? (i - old_i) / damp : (i - old_i) / 2;
    delta += delta / len;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (base - tmin + 1) * delta / (delta + skew);
    if (i / len > 0x10FFFF - n) return false;
    // i holds both the character and its place: with len possible places, the quotient moves the
    // code point on and the remainder is the index. For "mnchen-3ya", i is 869 and len is 7, so n
    // becomes 128 + 124 = 252 (U+00FC) and goes in at index 1.
    n += i / len;
    i %= len;
    out.insert(out.begin() + i, n);
    // The next number counts from just behind the character inserted here.
    ++i;
  }
  if (out.empty()) return false;
  for (std::uint32_t cp : out) {
    // What the decoded label may hold: lower-case letters, digits, hyphens
    // and non-ASCII characters that are neither controls nor surrogates.
    if (cp < 0x80) {
      if (!((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_')) return false;
    } else {
      if (cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    }
  }
  return true;
}

// ---- Hosts

struct HostResult {
  // An IPv6 address keeps its brackets here, so the text can go into a URL as it stands.
  std::string host;  // serialised
  // Null means success; otherwise a string literal, which callers can pass on without owning it.
  const char* error = nullptr;
};

// One part of an IPv4 address: "0x" marks hex, another leading zero marks octal, the rest is
// decimal. So "010" is 8, "0x" alone is 0, and "08" is refused because 8 is no octal digit.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (radix == 16 && is_hex(c)) d = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7') d = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    // Beyond 2^32 the address is refused anyway; stop growing.
    v = v > (std::uint64_t{1} << 40) ? v : v * radix + d;
  }
  return v;
}

// Gives at least one part even for empty text, so callers may use back() without a test. "a."
// gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

// Looks at the last label alone, ignoring one trailing dot. A host that passes is held to the IPv4
// rules, so "example.1" fails there instead of being kept as a name. "09" counts as a number here
// although ipv4_number refuses it.
bool ends_in_number(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

HostResult parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  // One trailing dot is allowed: "127.0.0.1." is the same address. An empty part elsewhere fails
  // in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return {{}, "invalid IPv4 address"};
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return {{}, "invalid IPv4 address"};
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    if (numbers[k] > 255) return {{}, "invalid IPv4 address"};
  }
  // The last number fills all the bytes the earlier ones leave: with four numbers it must be below
  // 256, with one below 2^32. "127.1" has two, so the limit is 2^24 and the result is 1 + (127 <<
  // 24), which is written as 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return {{}, "invalid IPv4 address"};
  std::uint64_t addr = numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) addr += numbers[k] << (8 * (3 - k));
  std::string out;
  for (int k = 3; k >= 0; --k) {
    out += std::to_string((addr >> (8 * k)) & 0xFF);
    if (k > 0) out += '.';
  }
  return {out, nullptr};
}

// Takes the text between the brackets. Fills eight 16-bit pieces from the left, then moves those
// after "::" to the right end, and writes the shortest form.
HostResult parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : kEof; };
  const HostResult bad{{}, "invalid IPv6 address"};
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    // "::" stands for at least one zero piece, so that piece is counted at once and compress holds
    // the index of the first piece behind it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros each one stands for.
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad;
      // The digits read so far were taken as hex but belong to a dotted IPv4 tail, so they are
      // read again as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return bad;
      unsigned seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad;
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          const int n = at(p) - '0';
          // The -1 tells "no digit yet" from a real 0, so "0" is accepted while a leading zero as
          // in "01" is refused.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return bad;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return bad;
          ++p;
        }
        // Two decimal numbers share one piece: 1 and then 2 give 1 * 0x100 + 2 = 0x0102. That is
        // why piece moves on after the second and fourth number only.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it. "1::" passes, as its second colon is
      // still to come at this point.
      if (at(p) == kEof) return bad;
    } else if (at(p) != kEof) {
      return bad;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The pieces after "::" move to the end, the last one first, and zeros take their places. For
    // "1::2", compress is 2 and piece is 3, so one swap brings the 2 from index 2 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t k = 0; k < 8;) {
    if (a[k] != 0) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < 8 && a[e] == 0) ++e;
    // Strictly longer, so of two equal runs the first wins. best_len starts at 1, which keeps a
    // lone zero from being shortened, and a best of 8 matches no index.
    if (e - k > best_len) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && a[k] == 0) continue;
    ignore0 = false;
    if (best == k) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the start of the address both are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    // Writes hex digits without leading zeros. The test for an empty h makes a zero piece come out
    // as "0".
    for (unsigned v = a[k]; v != 0 || h.empty(); v >>= 4) h.insert(h.begin(), kHex[v & 0xF]);
    out += h;
    if (k != 7) out += ':';
  }
  out += ']';
  return {out, nullptr};
}

// The scheme decides the rules: a special scheme's host is decoded, lowered and checked as a
// domain or IPv4 address, while another scheme's host is only checked and percent-encoded and may
// be empty. Brackets mean IPv6 for both.
HostResult parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return {{}, "invalid IPv6 address"};
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) return {{}, "invalid domain character"};
      encode_into(out, c, Set::c0);
    }
    return {out, nullptr};
  }
  // Decoding has to come before the checks below, so that an escaped delimiter is seen: "a%2Fb"
  // becomes "a/b" and is refused, while "%41" simply becomes "a".
  const std::string domain = to_valid_utf8(percent_decode(input));
  std::string ascii;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return {{}, "international domain names are not supported"};
    ascii += ascii_lower(c);
  }
  // Soft hyphens and the like would be mapped away by the Unicode tables;
  // in ASCII the only mapping is to lower case.
  for (char c : ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return {{}, "invalid domain character"};
  }
  if (ascii.empty()) return {{}, "empty host"};
  std::size_t from = 0;
  // The <= also lets the empty label after a trailing dot through; from then becomes size + 1 and
  // the loop ends.
  while (from <= ascii.size()) {
    auto dot = ascii.find('.', from);
    if (dot == std::string::npos) dot = ascii.size();
    const std::string_view label = std::string_view(ascii).substr(from, dot - from);
    if (label.starts_with("xn--") && !punycode_valid(label.substr(4))) {
      return {{}, "invalid international domain name"};
    }
    from = dot + 1;
  }
  // Comes after decoding and lower-casing, so escaped or hex spellings are recognised too:
  // "0x7F.1" arrives as "0x7f.1" and ends as 127.0.0.1.
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return {ascii, nullptr};
}

// ---- Paths

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots in any letter case, otherwise "%2E%2e" would stay in the path as an
// ordinary segment.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += ascii_lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The letter pair must be the whole segment: "C:/x" and "C|" count, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

}  // namespace

// Serves a single parse, because the states append to members that are not reset. Results collect
// in url_, except the path, which stays in segments_ or opaque_ until finish().
class UrlParser {
 public:
  static Result<Url> run(std::string_view raw, const Url* base) {
    UrlParser p(raw, base);
    if (const char* error = p.parse()) return make_error(error);
    p.finish();
    // url_ is a member and not a local variable, so without std::move it would be copied.
    return std::move(p.url_);
  }

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file,
    file_slash, file_host, path_start, path, opaque_path, query, fragment
  };

  UrlParser(std::string_view raw, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go, tabs and line breaks
    // anywhere go.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string cleaned;
    for (char c : raw.substr(b, e - b)) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    in_ = to_valid_utf8(cleaned);
    if (base_ != nullptr) {
      base_segments_ = split_path(*base_);
    }
  }

  // Inverse of the join in finish(). The search starts behind the leading slash, and a trailing
  // slash yields an empty last segment: "/a/b/" gives "a", "b" and "". An opaque or empty path
  // gives no segments.
  static std::vector<std::string> split_path(const Url& u) {
    std::vector<std::string> out;
    if (u.opaque_path_ || u.path_.empty()) return out;
    std::size_t from = 1;
    while (true) {
      const auto slash = u.path_.find('/', from);
      out.push_back(u.path_.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    return out;
  }

  [[nodiscard]] int at(std::size_t k) const { return k < in_.size() ? static_cast<unsigned char>(in_[k]) : kEof; }
  [[nodiscard]] std::string_view remaining() const {
    return i_ + 1 < in_.size() ? std::string_view(in_).substr(i_ + 1) : std::string_view();
  }
  // Reads the scheme of the URL being built, so a state must set url_.scheme_ before it asks;
  // until then the answer is false.
  [[nodiscard]] bool special() const { return special_scheme(url_.scheme_); }

  void shorten_path() {
    if (url_.scheme_ == "file" && segments_.size() == 1 && normalized_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  // Path and query are left out because each calling state treats them differently.
  void take_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.has_host_ = base_->has_host_;
    url_.port_ = base_->port_;
  }

  // '?' and '#' open the query and the fragment from several states.
  bool enter_query_or_fragment(int c, State& state) {
    if (c == '?') {
      // An empty but present query differs from none: "/p?" keeps its '?' when serialise() writes
      // it. The fragment below works the same way.
      url_.query_ = "";
      state = State::query;
      return true;
    }
    if (c == '#') {
      url_.fragment_ = "";
      state = State::fragment;
      return true;
    }
    return false;
  }

  // The characters that end the authority, the host, the port and a path
  // segment.
  [[nodiscard]] bool ends_part(int c) const {
    // A backslash counts as a slash for special schemes, but only once the scheme is set.
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  // Returns an error text, or null when the input parsed.
  const char* parse() {
    State state = State::scheme_start;
    // Shared by the states, so each clears it before it hands over. The one exception is a drive
    // letter found in file_host, which the path state takes over.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // i_ is a signed walk in the Standard ("decrease pointer by 1"); it is
    // kept unsigned here and wraps to SIZE_MAX, which ++ turns back to 0.
    for (i_ = 0;; ++i_) {
      const int c = at(i_);
      switch (state) {
        case State::scheme_start:
          if (is_alpha(c)) {
            buffer += ascii_lower(static_cast<char>(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            // Undoes the loop's ++i_, so the next state sees this same character again. The other
            // --i_ steps do the same.
            --i_;
          }
          break;

        case State::scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += ascii_lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = buffer;
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::file;
            } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
              // With a base of the same scheme, "http:foo" is a relative reference; without one
              // the next branch reads "foo" as the host.
              state = State::special_relative_or_authority;
            } else if (special()) {
              state = State::special_authority_slashes;
            } else if (remaining().starts_with('/')) {
              state = State::path_or_authority;
              ++i_;
            } else {
              // No slash after the colon, as in "mailto:x": the rest is kept as one string,
              // without segments or dot handling.
              url_.opaque_path_ = true;
              state = State::opaque_path;
            }
          } else {
            // What looked like a scheme had no colon after it, as in "foo/bar", so the text is
            // read again from its first character as a relative reference.
            buffer.clear();
            state = State::no_scheme;
            i_ = static_cast<std::size_t>(-1);
          }
          break;

        case State::no_scheme:
          // An opaque path has no segments to resolve against, so only a new fragment can be
          // applied to such a base.
          if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return "relative URL without a base";
          if (base_->opaque_path_ && c == '#') {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = true;
            opaque_ = base_->path_;
            url_.query_ = base_->query_;
            url_.fragment_ = "";
            state = State::fragment;
          } else if (base_->scheme_ != "file") {
            state = State::relative;
            --i_;
          } else {
            state = State::file;
            --i_;
          }
          break;

        case State::special_relative_or_authority:
          if (c == '/' && remaining().starts_with('/')) {
            state = State::special_authority_ignore_slashes;
            ++i_;
          } else {
            state = State::relative;
            --i_;
          }
          break;

        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --i_;
          }
          break;

        case State::relative:
          // Must come before the test below, because special() depends on it.
          url_.scheme_ = base_->scheme_;
          if (c == '/' || (special() && c == '\\')) {
            state = State::relative_slash;
          } else {
            take_base_authority();
            segments_ = base_segments_;
            // Kept for an empty reference or one that starts with '#'. A '?' replaces it, and a
            // path of its own drops it below.
            url_.query_ = base_->query_;
            if (!enter_query_or_fragment(c, state) && c != kEof) {
              url_.query_.reset();
              // Drops the base's last segment: with the base path "/a/b", the reference "c" leaves
              // "a" and gives "/a/c".
              shorten_path();
              state = State::path;
              --i_;
            }
          }
          break;

        case State::relative_slash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            // A reference such as "/x" keeps the base's host but none of its path, so segments_
            // stays empty here.
            take_base_authority();
            state = State::path;
            --i_;
          }
          break;

        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && remaining().starts_with('/')) {
            ++i_;
          } else {
            --i_;
          }
          break;

        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --i_;
          }
          break;

        case State::authority:
          if (c == '@') {
            // A further '@' shows that the earlier one belonged to the user information. In
            // "a@b@c" the first '@' stores "a", the second appends "%40b", and the host is "c".
            if (at_sign_seen) buffer = "%40" + buffer;
            at_sign_seen = true;
            for (char ch : buffer) {
              // Only the first colon separates name and password; later ones belong to the
              // password and are encoded as %3A.
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              encode_into(password_token_seen ? url_.password_ : url_.username_, ch, Set::userinfo);
            }
            buffer.clear();
          } else if (ends_part(c)) {
            if (at_sign_seen && buffer.empty()) return "missing host after user information";
            i_ -= buffer.size() + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::host:
          // Colons inside brackets are part of an IPv6 address and don't start a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return "empty host";
            if (const char* e = set_host(buffer)) return e;
            buffer.clear();
            state = State::port;
          } else if (ends_part(c)) {
            --i_;
            if (special() && buffer.empty()) return "empty host";
            if (const char* e = set_host(buffer)) return e;
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (ends_part(c)) {
            // A colon with no digits after it is accepted and leaves the port unset.
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Tested after each digit, so port can't overflow however long the number is.
                if (port > 65535) return "invalid port number";
              }
              if (default_port(url_.scheme_) == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::path_start;
            --i_;
          } else {
            return "invalid port number";
          }
          break;

        case State::file:
          url_.scheme_ = "file";
          url_.host_.clear();
          url_.has_host_ = true;
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.has_host_ = base_->has_host_;
            segments_ = base_segments_;
            url_.query_ = base_->query_;
            if (!enter_query_or_fragment(c, state) && c != kEof) {
              url_.query_.reset();
              if (!starts_with_drive_letter(std::string_view(in_).substr(i_))) {
                shorten_path();
              } else {
                // A drive letter in the reference starts a new path, so nothing of the base's path
                // may stay in front of it.
                segments_.clear();
              }
              state = State::path;
              --i_;
            }
          } else {
            state = State::path;
            --i_;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base_ != nullptr && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              url_.has_host_ = base_->has_host_;
              if (!starts_with_drive_letter(std::string_view(in_).substr(i_)) && !base_segments_.empty() &&
                  normalized_drive_letter(base_segments_[0])) {
                segments_.push_back(base_segments_[0]);
              }
            }
            state = State::path;
            --i_;
          }
          break;

        case State::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --i_;
            if (drive_letter(buffer)) {
              state = State::path;  // the buffer stays: it is the first segment
            } else if (buffer.empty()) {
              url_.host_.clear();
              url_.has_host_ = true;
              state = State::path_start;
            } else {
              if (const char* e = set_host(buffer)) return e;
              // "localhost" and an empty host mean the same in a file URL, so both are stored as
              // empty.
              if (url_.host_ == "localhost") url_.host_.clear();
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::path_start:
          if (special()) {
            state = State::path;
            if (c != '/' && c != '\\') --i_;
          } else if (!enter_query_or_fragment(c, state) && c != kEof) {
            state = State::path;
            if (c != '/') --i_;
          }
          break;

        case State::path:
          if (ends_part(c)) {
            const bool slash = c == '/' || (special() && c == '\\');
            if (double_dot(buffer)) {
              shorten_path();
              // A path that ends in ".." names a folder, and the empty segment keeps its trailing
              // slash: "/a/b/.." becomes "/a/".
              if (!slash) segments_.emplace_back();
            } else if (single_dot(buffer) && !slash) {
              segments_.emplace_back();
            } else if (!single_dot(buffer)) {
              // Only the first segment can be a drive; "C|" is stored as "C:", the form that
              // shorten_path() looks for.
              if (url_.scheme_ == "file" && segments_.empty() && drive_letter(buffer)) buffer[1] = ':';
              segments_.push_back(buffer);
            }
            buffer.clear();
            // Has no effect for a slash or the end of the input, so after a slash the state stays
            // on path for the next segment.
            enter_query_or_fragment(c, state);
          } else {
            encode_into(buffer, static_cast<char>(c), Set::path);
          }
          break;

        case State::opaque_path:
          if (!enter_query_or_fragment(c, state) && c != kEof) {
            encode_into(opaque_, static_cast<char>(c), Set::c0);
          }
          break;

        case State::query:
          if (c == '#' || c == kEof) {
            // Special schemes also encode the apostrophe in the query.
            const Set set = special() ? Set::special_query : Set::query;
            for (char ch : buffer) encode_into(*url_.query_, ch, set);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = "";
              state = State::fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::fragment:
          if (c != kEof) encode_into(*url_.fragment_, static_cast<char>(c), Set::fragment);
          break;
      }
      // The Standard stops when the pointer, after this step's moves, is on
      // the end; a step that moved it back runs the machine again.
      if (i_ != static_cast<std::size_t>(-1) && i_ >= in_.size()) break;
    }
    return nullptr;
  }

  // The scheme must be set already, as it decides which host rules apply. On an error url_ keeps
  // its former host.
  const char* set_host(std::string_view buffer) {
    HostResult h = parse_host(buffer, special());
    if (h.error != nullptr) return h.error;
    url_.host_ = std::move(h.host);
    url_.has_host_ = true;
    return nullptr;
  }

  // Called once parse() has succeeded. Each segment gets a slash in front, so no segments give an
  // empty path and one empty segment gives "/". serialise() comes last because it reads the
  // finished path.
  void finish() {
    if (url_.opaque_path_) {
      url_.path_ = opaque_;
    } else {
      url_.path_.clear();
      for (const std::string& s : segments_) {
        url_.path_ += '/';
        url_.path_ += s;
      }
    }
    url_.serialise();
  }

  std::string in_;
  std::size_t i_ = 0;
  // Null when there is no base. Not owned; it is used only while run() is active.
  const Url* base_;
  std::vector<std::string> base_segments_;
  std::vector<std::string> segments_;
  std::string opaque_;
  Url url_;
};

Result<Url> Url::parse(std::string_view input) { return UrlParser::run(input, nullptr); }
Result<Url> Url::parse(std::string_view input, const Url& base) { return UrlParser::run(input, &base); }

// Rebuilds href_ from the parts, so it has to run again after any of them changes. The '@' is
// written only when there is a name or a password.
void Url::serialise() {
  href_ = scheme_ + ":";
  if (has_host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += '@';
    }
    href_ += host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // A path that starts with an empty segment would read back as a host.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

// Empty when the URL names no port and its scheme has no default.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Leaves out the fragment, which is not part of what an HTTP client sends to the server.
std::string Url::path_and_query() const {
  std::string out = path_;
  if (query_) out += "?" + *query_;
  return out;
}

bool Url::is_special() const { return special_scheme(scheme_); }

// The text that tells whether two URLs share scheme, host and port, or "null" for schemes without
// such an origin, "file" included. A default port doesn't appear, because the parser has not
// stored it.
std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // Four numbers of digits only: the parser has made every IPv4 form
  // dotted decimal, so anything else is a domain name.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace qn
