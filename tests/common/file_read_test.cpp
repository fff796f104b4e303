/*
 * Covers two ways of reading a file into a string. The whole-file reader must return every byte,
 * even where the size is reported as 0, and pass on the system's error text. The small-file reader
 * adds a size cap and accepts regular files only. Its cases include files that would block or run
 * on without end if they were read.
 */
#include "common/file_read.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

// procfs files claim size 0: a read that trusts the size (or stops at the
// first short read) returns nothing or a part.
TEST(ReadWholeFile, ReadsFilesWhoseSizeIsNotKnownAhead) {
  for (const char* path : {"/proc/self/cmdline", "/proc/self/environ"}) {
    auto text = qn::read_whole_file(path);
    ASSERT_TRUE(text) << path << ": " << text.error().text;
    EXPECT_FALSE(text->empty()) << path;
    EXPECT_EQ(*text, qn::test::read_text(path)) << path;
  }
}

TEST(ReadWholeFile, ReadsBytesAsTheyStandAndGivesTheSystemsTextOnFailure) {
  qn::test::TempDir tmp;
  // The length is given because of the embedded NUL: a, NUL, b, CR, LF and 0xFF make 6 bytes.
  const std::string bytes("a\0b\r\n\xff", 6);
  std::ofstream(tmp.path() / "f", std::ios::binary) << bytes;
  std::ofstream(tmp.path() / "empty").close();
  EXPECT_EQ(*qn::read_whole_file(tmp.path() / "f"), bytes);
  EXPECT_EQ(*qn::read_whole_file(tmp.path() / "empty"), "");

  struct Case {
    std::filesystem::path path;
    const char* text;
  } cases[] = {{tmp.path() / "missing", "No such file or directory"}, {tmp.path(), "Is a directory"}};
  for (const auto& c : cases) {
    auto read = qn::read_whole_file(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().text, c.text);
  }
}

TEST(ReadSmallRegularFile, OnlyRegularFilesUpToTheCapAndNeverBlocks) {
  qn::test::TempDir tmp;
  const auto dir = tmp.path();
  qn::test::write_file(dir / "small", "{}");
  qn::test::write_file(dir / "at-cap", std::string(16, 'x'));
  qn::test::write_file(dir / "over-cap", std::string(17, 'x'));
  std::filesystem::create_symlink("small", dir / "link");
  // A plain blocking open of a FIFO for reading waits for a writer, so a reader that does that
  // would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // nobody ever writes to it

  // The cap is inclusive: 16 bytes pass and 17 are refused. The link is followed to its target, so
  // a symlink to a regular file is accepted.
  EXPECT_EQ(*qn::read_small_regular_file(dir / "small", 16), "{}");
  EXPECT_EQ(*qn::read_small_regular_file(dir / "link", 16), "{}");
  EXPECT_EQ(qn::read_small_regular_file(dir / "at-cap", 16)->size(), 16u);
  // /dev/zero has no end, so it has to be refused by its type rather than by counting bytes.
  struct Case {
    std::filesystem::path path;
    const char* text;
  } cases[] = {{dir / "over-cap", "larger than 16 bytes"},
               {dir / "fifo", "not a regular file"},
               {dir, "not a regular file"},
               {"/dev/zero", "not a regular file"},
               {dir / "missing", "No such file or directory"}};
  for (const auto& c : cases) {
    auto read = qn::read_small_regular_file(c.path, 16);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().text, c.text) << c.path;
  }
}

}  // namespace
