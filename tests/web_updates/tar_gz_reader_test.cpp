/*
 * Runs the archive reader over complete archives in memory and compares the entries, or the start
 * of the error, with what is expected. Archives come from the system's tar for real-world forms,
 * and from builders for headers and damage that tar would not write. read_all drives the reader in
 * the order it is used: next for an entry, then its data, until next reports the end or an error.
 */
#include "web_updates/tar_gz_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/compress.h"
#include "test_support/files.h"
#include "test_support/tar_builder.h"
#include "test_support/temp_dir.h"

namespace {

using namespace qn::test;

// Only a view: the string must outlive the span and the reader built on it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Seen {
  char type;
  std::string path;
  std::string data;
};

// Every entry with its data, or the reader's error.
qn::Result<std::vector<Seen>> read_all(const std::string& gz) {
  qn::TarGzReader tar(bytes(gz));
  std::vector<Seen> out;
  while (true) {
    auto e = tar.next();
    // Two outcomes end the loop: a failed result is a damaged archive, while a good result holding
    // nothing is the regular end.
    if (!e) return e.error();
    if (!*e) return out;
    // The cap is 1 GiB, far above the data used here, so it never decides a case.
    auto data = tar.read_all_data(1 << 30);
    if (!data) return data.error();
    out.push_back({(*e)->type, (*e)->path, *data});
  }
}

TEST(TarGzReader, ReadsWhatGnuTarWrote) {
  // Long names (GNU and pax forms), a folder, a file larger than the
  // reader's buffer, all as GNU tar writes them.
  TempDir dir;
  // A tar header has 100 bytes for the name, so 120 characters force the long-name form of each
  // format.
  const std::string long_dir(120, 'd');
  // 614407 bytes are 1200 blocks of 512 and 7 bytes more, so the last block also tests skipping
  // the padding.
  const std::string big(600 * 1024 + 7, 'b');
  write_file(dir.path() / "in" / "a.txt", "alpha");
  write_file(dir.path() / "in" / long_dir / "long.txt", "long");
  write_file(dir.path() / "in" / "big.bin", big);
  for (const char* format : {"gnu", "pax"}) {
    // The checks below index the files in the order given here. The archive is written one level
    // up, outside the folder being packed.
    const std::string cmd = "cd '" + dir.path().string() + "/in' && tar --format=" + format +
                            " --sort=name -czf ../a.tgz a.txt big.bin " + long_dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto seen = read_all(read_text(dir.path() / "a.tgz"));
    ASSERT_TRUE(seen.ok()) << seen.error().text;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& s : *seen) {
      // The folder and the extended headers are handed out as entries too, so only regular files
      // are kept.
      if (s.type == '0') files.emplace_back(s.path, s.data);
    }
    ASSERT_EQ(files.size(), 3u) << format;
    EXPECT_EQ(files[0], (std::pair<std::string, std::string>{"a.txt", "alpha"}));
    EXPECT_EQ(files[1].first, "big.bin");
    EXPECT_EQ(files[1].second, big);
    EXPECT_EQ(files[2], (std::pair<std::string, std::string>{long_dir + "/long.txt", "long"})) << format;
  }
}

TEST(TarGzReader, NamesAndSizesFromHeadersApplyToTheNextEntryOnly) {
  // "short1" and "short2" must give way to the long names before them, while "plain" shows that
  // the pax path is not carried over. A prefix is joined to its name with a slash.
  const std::string tar = tar_long_name("gnu/long/name.txt") + tar_entry("short1", "1") +
                          tar_pax({"path=pax/name.txt", "mtime=1.5"}) + tar_entry("short2", "2") +
                          tar_entry("plain", "3") + tar_header(TarHeader("p").with_prefix("pre/fix")) + tar_end();
  auto seen = read_all(gzip(tar));
  ASSERT_TRUE(seen.ok()) << seen.error().text;
  std::vector<std::string> paths;
  for (const auto& s : *seen) paths.push_back(std::string(1, s.type) + ":" + s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"L:././@LongLink", "0:gnu/long/name.txt", "x:PaxHeaders/x",
                                             "0:pax/name.txt", "0:plain", "0:pre/fix/p"}));
}

TEST(TarGzReader, ReportsDamagedArchives) {
  const std::string good = tar_bundle_files("17") + tar_end();
  const std::string gz = gzip(good);
  std::string flipped = gz;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  std::string crc = gz;
  // A gzip stream ends with four bytes of CRC-32 and four of length, so the sixth byte from the
  // end lies in the CRC. The data still inflates, and only the final check can notice.
  crc[crc.size() - 6] = static_cast<char>(crc[crc.size() - 6] ^ 0x01);  // the CRC-32 trailer

  struct Case {
    const char* name;
    std::string gz;
    std::string error_start;
  };
  // Entry numbers in the errors count extended headers, so the folder after the pax header is
  // entry 2. The malformed pax record claims 99 bytes but has 10. The "cut gzip" case loses the
  // 8-byte trailer and two bytes before it.
  const std::vector<Case> cases = {
      {"not gzip", good, "the gzip stream is damaged"},
      {"cut gzip", gz.substr(0, gz.size() - 10), "the gzip stream ends early"},
      {"cut before the end marker", gz.substr(0, gz.size() / 2), "the gzip stream ends early"},
      {"flipped byte", flipped, "the gzip stream is damaged"},
      {"wrong CRC", crc, "the gzip stream is damaged"},
      {"bad checksum", gzip(tar_header(TarHeader("a").stating(1).checksum_off_by(1)) + "x" + tar_padding(1)),
       "the header checksum of entry 1 does not match"},
      {"size lies", gzip(tar_header(TarHeader("a").stating(2000)) + std::string(512, 'x')),
       "the archive ends inside the data of a"},
      {"half header", gzip(std::string(300, 'a')), "the archive ends inside the header of entry 1"},
      {"malformed pax", gzip(tar_entry("x", "99 path=a\n", 'x') + tar_entry("a", "") + tar_end()),
       "the pax header of entry 1 is malformed"},
      {"long name at the end", gzip(tar_long_name("a")), "the archive ends after an extended header"},
      // Its padding would wrap around to nothing, and the data be read as headers.
      {"size beyond any archive",
       gzip(tar_pax({"size=18446744073709551615"}) + tar_entry("d/", "", '5') + tar_end()),
       "the size of entry 2 is out of range"},
  };
  for (const Case& c : cases) {
    auto seen = read_all(c.gz);
    ASSERT_FALSE(seen.ok()) << c.name;
    EXPECT_EQ(seen.error().text.rfind(c.error_start, 0), 0u) << c.name << ": " << seen.error().text;
  }
  // After the end marker only a short tail is read: what follows it, here a
  // damaged second member behind 16 MiB of zeros, is never inflated.
  const std::string damaged_member = "\x1f\x8b\x08\x00garbage-garbage-garbage";
  auto long_tail = read_all(gzip(good + std::string(16 << 20, '\0')) + damaged_member);
  ASSERT_TRUE(long_tail.ok()) << long_tail.error().text;
  EXPECT_EQ(long_tail->size(), 4u);
  // 8192 zeros are only 16 blocks, so the reader gets past them and meets the damaged member; this
  // shows that the tail after the marker really is read.
  auto short_tail = read_all(gzip(good + std::string(8192, '\0')) + damaged_member);
  ASSERT_FALSE(short_tail.ok());
  EXPECT_EQ(short_tail.error().text.rfind("the gzip stream ", 0), 0u) << short_tail.error().text;

  // Without the end marker the stream's end ends the archive.
  auto no_marker = read_all(gzip(tar_bundle_files("17")));
  ASSERT_TRUE(no_marker.ok()) << no_marker.error().text;
  // The same four entries as with the marker, so nothing is lost at the end.
  EXPECT_EQ(no_marker->size(), 4u);
}

}  // namespace
