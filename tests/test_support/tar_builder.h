#pragma once
// Tar archives crafted entry by entry, for the tests of the bundle unpacker:
// any type flag, name, stated size and checksum, then gzip.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qn::test {

struct TarHeader {
  explicit TarHeader(std::string n) : name(std::move(n)) {}
  TarHeader& of_type(char t) { type = t; return *this; }
  TarHeader& stating(std::uint64_t s) { size = s; return *this; }
  TarHeader& with_prefix(std::string p) { prefix = std::move(p); return *this; }
  TarHeader& linking_to(std::string l) { link = std::move(l); return *this; }
  TarHeader& checksum_off_by(int d) { checksum_delta = d; return *this; }

  std::string name;
  char type = '0';
  std::uint64_t size = 0;     // as stated in the header
  std::string prefix;         // ustar prefix field
  std::string link;
  int checksum_delta = 0;     // added to the right checksum
};

inline std::string tar_header(const TarHeader& h) {
  std::string b(512, '\0');
  std::memcpy(b.data(), h.name.data(), std::min<std::size_t>(h.name.size(), 100));
  std::snprintf(b.data() + 100, 8, "%07o", 0644);
  std::snprintf(b.data() + 108, 8, "%07o", 0);
  std::snprintf(b.data() + 116, 8, "%07o", 0);
  std::snprintf(b.data() + 124, 12, "%011llo", static_cast<unsigned long long>(h.size));
  std::snprintf(b.data() + 136, 12, "%011o", 0);
  b[156] = h.type;
  std::memcpy(b.data() + 157, h.link.data(), std::min<std::size_t>(h.link.size(), 100));
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  std::memcpy(b.data() + 345, h.prefix.data(), std::min<std::size_t>(h.prefix.size(), 155));
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::snprintf(b.data() + 148, 8, "%06o", static_cast<unsigned>(static_cast<int>(sum) + h.checksum_delta));
  b[155] = ' ';
  return b;
}

inline std::string tar_padding(std::size_t n) { return std::string((512 - n % 512) % 512, '\0'); }

// A whole entry: header, data, padding.
inline std::string tar_entry(std::string name, std::string_view data, char type = '0') {
  return tar_header(TarHeader(std::move(name)).of_type(type).stating(data.size())) + std::string(data) +
         tar_padding(data.size());
}
inline std::string tar_dir(std::string name) { return tar_header(TarHeader(std::move(name)).of_type('5')); }
inline std::string tar_end() { return std::string(1024, '\0'); }

// A pax extended header with the given records ("path=...", "size=...").
inline std::string tar_pax(std::initializer_list<std::string> records) {
  std::string body;
  for (const auto& r : records) {
    // The length counts itself.
    std::size_t len = r.size() + 3;
    while (std::to_string(len).size() + r.size() + 2 != len) ++len;
    body += std::to_string(len) + " " + r + "\n";
  }
  return tar_entry("PaxHeaders/x", body, 'x');
}
inline std::string tar_long_name(const std::string& name) { return tar_entry("././@LongLink", name + '\0', 'L'); }

// A minimal bundle of `version` as entries (no end marker).
inline std::string tar_bundle_files(const std::string& version) {
  return tar_entry("index.html", "<p>index " + version) + tar_entry("200.html", "<p>fallback " + version) +
         tar_dir("_app/") + tar_entry("_app/version.json", R"({"version":")" + version + R"("})");
}

}  // namespace qn::test
