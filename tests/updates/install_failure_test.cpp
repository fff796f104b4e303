// The note of an install that failed after the program had ended: read
// once, removed, and never trusted beyond a version and a line of text.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "updates/install_failure.h"

namespace qn::test {
namespace {
namespace fs = std::filesystem;

TEST(InstallFailure, NoteTexts) {
  struct Case {
    std::string text;
    std::optional<InstallFailure> expected;
  };
  const std::vector<Case> cases = {
      {"0.2.6\nunpacking the package: unexpected end of file\n",
       InstallFailure{"0.2.6", "unpacking the package: unexpected end of file"}},
      {"0.2.6-beta.1+7\r\nline one\nline\ttwo\x1b[31m\n", InstallFailure{"0.2.6-beta.1+7", "line one line two [31m"}},
      {"0.2.6\n", InstallFailure{"0.2.6", "the installer failed"}},
      {"0.2.6", InstallFailure{"0.2.6", "the installer failed"}},
      {"\nno version\n", std::nullopt},
      {"0.2.6 <script>\nx\n", std::nullopt},
      {std::string(65, '1') + "\nx\n", std::nullopt},
      {"1.0\n" + std::string(5000, 'r'), InstallFailure{"1.0", std::string(1000, 'r')}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_failure(c.text), c.expected) << c.text.substr(0, 40);
}

TEST(InstallFailure, ReadOnceAndRemovedWhateverItHolds) {
  TempDir dir;
  const fs::path note = dir.path() / "install-failed";
  EXPECT_FALSE(take_install_failure(note));

  write_file(note, "0.2.6\nno space left on device\n");
  EXPECT_EQ(take_install_failure(note), (InstallFailure{"0.2.6", "no space left on device"}));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(take_install_failure(note));

  for (const std::string& junk : {std::string("\x01\x02"), std::string(20000, 'x')}) {
    write_file(note, junk);
    EXPECT_FALSE(take_install_failure(note));
    EXPECT_FALSE(fs::exists(note));
  }
  // A FIFO in its place neither holds up the start nor stays.
  ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
  EXPECT_FALSE(take_install_failure(note));
  EXPECT_FALSE(fs::exists(fs::symlink_status(note)));
}

}  // namespace
}  // namespace qn::test
