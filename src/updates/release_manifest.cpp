/*
 * Reads an update manifest from JSON, orders release versions, picks the package for a list of
 * platform keys and fills in endpoint addresses. read_release_manifest validates the members and
 * records whether a platform map was present; choose_package relies on that record to decide where
 * the address and signature come from. A missing top-level address or signature is reported by
 * choose_package, not while reading. The functions share no state and pass everything through
 * their arguments and results.
 */
#include "updates/release_manifest.h"

#include <cstdio>

#include "common/json_read.h"
#include "common/url.h"

namespace qn {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  // Without this test the loop would accept an empty identifier as numeric.
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Reads `n` digits at `pos` as a number; false when they are not all digits.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The length is tested before any index is used, so a caller may ask for digits past the end of
  // a short text and simply gets false.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  return true;
}

// `month` must already be within 1 to 12, since it indexes the table; check_rfc3339 tests the
// month before it calls this. February has 29 days in 2024 and 2000 but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Result<PackageEntry> read_entry(const json::Value& value) {
  std::string url;
  std::string signature;
  Status read = json::read_parsed_object(
      value, {json::required(json::field("url", url)), json::required(json::field("signature", signature))},
      "a platform entry");
  if (!read) return read.error();
  // The parsed URL serves as a check and is dropped; the entry keeps the text as it was written.
  if (auto parsed = Url::parse(url); !parsed) return parsed.error().context("invalid value for `url`");
  return PackageEntry{std::move(url), std::move(signature)};
}

}  // namespace

Result<SemVer> parse_release_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return SemVer::parse(text);
}

std::strong_ordering compare_releases(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Comparing the two flags puts false before true: 1.0.0 comes before 1.0.0+1, and two versions
  // without build metadata are equal.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  const std::size_t n = std::min(a.build.size(), b.build.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.build[i];
    const std::string& y = b.build[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // By value first (leading zeros aside), then the one with more zeros.
      const std::string_view xs = std::string_view(x).substr(std::min(x.find_first_not_of('0'), x.size()));
      const std::string_view ys = std::string_view(y).substr(std::min(y.find_first_not_of('0'), y.size()));
      // With leading zeros gone, the longer number is the larger, so no conversion is needed that
      // could overflow: "10" beats "9" by length, "12" beats "11" by text. "007" and "7" tie on
      // both and are settled by their full lengths, 3 against 1.
      if (auto c = xs.size() <=> ys.size(); c != 0) return c;
      if (auto c = xs.compare(ys) <=> 0; c != 0) return c;
      if (auto c = x.size() <=> y.size(); c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier sorts before one that is not, so +5 comes before +rc.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // The shared identifiers are all equal here, so the longer list is later: 1.0.0+1.2 comes after
  // 1.0.0+1.
  return a.build.size() <=> b.build.size();
}

Status check_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The minimum of 19 characters covers the date and the time, so the fixed positions read further
  // down, up to s[16], are in range. A bare "2026-11-02" has 10 characters and is refused here.
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day)) {
    return make_error("expected a date of the form YYYY-MM-DD");
  }
  if (month < 1 || month > 12) return make_error("the month is out of range");
  if (day < 1 || day > days_in_month(year, month)) return make_error("the day is out of range");
  if (s[10] != 'T' && s[10] != 't') return make_error("expected a `T` between the date and the time");
  if (!digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
      !digits_at(s, 17, 2, second)) {
    return make_error("expected a time of the form HH:MM:SS");
  }
  if (hour > 23) return make_error("the hour is out of range");
  if (minute > 59) return make_error("the minute is out of range");
  if (second > 60 || (second == 60 && (hour != 23 || minute != 59))) return make_error("the second is out of range");
  // The fixed part "YYYY-MM-DDTHH:MM:SS" ends at 19. From here `pos` walks over the optional
  // fraction and the offset, whose lengths vary.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start) return make_error("expected digits after the decimal point");
  }
  if (pos == s.size()) return make_error("the UTC offset is missing");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // In "+07:00" the hours start at pos + 1, the colon is at pos + 3 and the minutes start at pos
    // + 4. The first digits_at proves just the two hour digits, so the colon's index needs its own
    // bounds test.
    if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits_at(s, pos + 4, 2, om)) {
      return make_error("expected a UTC offset of the form +HH:MM");
    }
    if (oh > 23 || om > 59) return make_error("the UTC offset is out of range");
    pos += 6;
  } else {
    return make_error("expected a UTC offset");
  }
  if (pos != s.size()) return make_error("unexpected text after the date and time");
  return {};
}

Result<ReleaseManifest> read_release_manifest(const nlohmann::json& manifest) {
  ReleaseManifest m;
  std::optional<json::Value> version;
  std::optional<json::Value> name;
  std::optional<json::Value> platforms;
  Status read = json::read_parsed_object(manifest,
                                         {
                                             json::field("version", version),
                                             json::field("name", name),
                                             json::field("notes", m.notes),
                                             json::field("pub_date", m.pub_date),
                                             json::field("platforms", platforms),
                                             json::field("url", m.url),
                                             json::field("signature", m.signature),
                                         },
                                         "a release manifest");
  if (!read) return read.error();
  // "name" is another spelling of "version": one of them, once.
  if (version && name) return make_error("duplicate field `version`");
  // At most one of the two is set by now, so both spellings go through the same parsing below.
  const std::optional<json::Value>& version_value = version ? version : name;
  if (!version_value) return make_error("missing field `version`");
  auto version_text = json::get<std::string>(*version_value);
  if (!version_text) return version_text.error();
  auto parsed = parse_release_version(*version_text);
  if (!parsed) return parsed.error();
  m.version = std::move(*parsed);

  if (m.pub_date) {
    if (Status date = check_rfc3339(*m.pub_date); !date) return date.error().context("invalid value for `pub_date`");
  }
  if (platforms) {
    if (!platforms->is_object()) return json::invalid_type(*platforms, "a map of platforms");
    // Set even when the map turns out empty, so that choose_package then reports a missing
    // platform instead of falling back to the top-level address.
    m.has_platforms = true;
    for (const auto& [key, value] : platforms->items()) {
      // Every entry is checked, whichever platform it is for: one bad entry fails the whole
      // manifest.
      auto entry = read_entry(value);
      if (!entry) return entry.error().context("platform `" + key + "`");
      m.platforms.emplace_back(key, std::move(*entry));
    }
  } else if (m.url) {
    if (auto url = Url::parse(*m.url); !url) return url.error().context("invalid value for `url`");
  }
  return m;
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::string_view installer_kind) {
  const std::string base = std::string(target) + "-" + std::string(arch);
  if (installer_kind.empty()) return {base};
  return {base + "-" + std::string(installer_kind), base};
}

Result<ReleaseUpdate> choose_package(const ReleaseManifest& manifest, const std::vector<std::string>& keys) {
  ReleaseUpdate update;
  update.version = manifest.version.to_string();
  update.notes = manifest.notes;
  update.pub_date = manifest.pub_date;
  if (manifest.has_platforms) {
    // The keys form the outer loop, so their order decides and not the manifest's: with both
    // "linux-x86_64-run" and "linux-x86_64" listed, the key that comes first in `keys` wins.
    for (const std::string& key : keys) {
      for (const auto& [name, entry] : manifest.platforms) {
        if (name != key) continue;
        update.url = entry.url;
        update.signature = entry.signature;
        return update;
      }
    }
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) list += ", ";
      list += "\"" + keys[i] + "\"";
    }
    list += "]";
    return make_error("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
  }
  if (!manifest.url) return make_error("the `url` field was not set on the updater response");
  if (!manifest.signature) return make_error("the `signature` field was not set on the updater response");
  update.url = *manifest.url;
  update.signature = *manifest.signature;
  return update;
}

std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values) {
  std::string version;
  // The bytes are taken as unsigned, or those from 0x80 up could be negative and be caught and
  // printed wrongly.
  for (unsigned char c : values.current_version) {
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      // Room for "%", two hex digits and the terminating zero: "+" is 0x2B and becomes "%2B".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      version += hex;
    } else {
      version += static_cast<char>(c);
    }
  }
  const std::pair<std::string_view, const std::string*> vars[] = {
      {"%7B%7Bcurrent_version%7D%7D", &version}, {"%7B%7Btarget%7D%7D", &values.target},
      {"%7B%7Barch%7D%7D", &values.arch},        {"%7B%7Bbundle_type%7D%7D", &values.bundle_type},
      {"{{current_version}}", &version},         {"{{target}}", &values.target},
      {"{{arch}}", &values.arch},                {"{{bundle_type}}", &values.bundle_type},
  };
  std::string out(endpoint);
  // One pass per variable, each over the result of the pass before. The text is rebuilt in `next`,
  // and the search goes on after the name just replaced, so a value that contains its own
  // variable's name is not expanded again in that pass and cannot loop.
  for (const auto& [name, value] : vars) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, from)) {
      next.append(out, from, at - from);
      next += *value;
      from = at + name.size();
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

}  // namespace qn
