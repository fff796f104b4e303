// Opening a file of the program's own for appending when something else may
// lie at its path: nothing blocks, no link is followed, only a regular file
// is written.

#include "common/regular_file_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using Outcome = RegularFileOpen::Outcome;

// Each row puts something different at the path, opens it once, then checks the outcome, the time
// taken and whether anything beyond the path was touched.
TEST(RegularFileOpen, OnlyARegularFileIsOpenedAndNothingWaits) {
  struct Case {
    const char* what;
    // An ASSERT in here returns only from the lambda, so the loop below still goes on to open the
    // path.
    std::function<void(const fs::path& at, const fs::path& outside)> make;
    Outcome outcome;
  };
  // Set only by the FIFO row that has a reader; -1 means there is no descriptor to check or close
  // after a row.
  int reader = -1;
  const Case cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}, Outcome::opened},
      {"a regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "before\n"; }, Outcome::opened},
      {"a FIFO nobody reads", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       Outcome::not_regular},
      {"a FIFO with a reader",
       [&reader](const fs::path& at, const fs::path&) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         // O_NONBLOCK lets the read end open at once though no writer exists. With a reader
         // present, even a non-blocking open for writing succeeds, so here a failed open cannot be
         // what tells a FIFO from a file.
         reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       Outcome::not_regular},
      {"a link to a file", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       Outcome::not_regular},
      {"a link to nothing",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside.string() + ".new", at); },
       Outcome::not_regular},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, Outcome::not_regular},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so that nothing left by one row lies in the way of the next.
    test::TempDir dir;
    const fs::path at = dir.path() / "some.log";
    const fs::path outside = dir.path() / "outside.txt";
    std::ofstream(outside) << "keep";
    c.make(at, outside);
    const auto began = std::chrono::steady_clock::now();
    const RegularFileOpen opened = open_regular_for_append(at.c_str(), 0644);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << c.what;
    EXPECT_EQ(opened.outcome, c.outcome) << c.what;
    if (opened.outcome == Outcome::opened) {
      // Five bytes go in: a new file then reads "line\n", and the one that held "before\n" reads
      // "before\nline\n".
      ASSERT_EQ(::write(opened.fd, "line\n", 5), 5) << c.what;
      ::close(opened.fd);
      const std::string text = test::read_text(at);
      EXPECT_TRUE(text == "line\n" || text == "before\nline\n") << c.what << ": " << text;
    } else {
      EXPECT_EQ(opened.fd, -1) << c.what;
    }
    EXPECT_EQ(test::read_text(outside), "keep") << c.what;
    // Creating through the dangling link would make its target, outside.txt.new, appear.
    EXPECT_FALSE(fs::exists(outside.string() + ".new")) << c.what;
    if (reader >= 0) {
      char buffer[16];
      // With no data in the FIFO, read gives 0 when no writer is left or -1 when one is still
      // open. A positive count would mean bytes had been written to it.
      EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << c.what;
      ::close(reader);
      reader = -1;
    }
  }
}

}  // namespace
}  // namespace qn
