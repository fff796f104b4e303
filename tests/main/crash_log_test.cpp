/*
 * Drives the crash log through its entry function, its fatal hook and processes that die, then
 * reads the file back. Every test redirects LOCALAPPDATA to a temporary folder, and log() names
 * the file expected below it. Tests that end the program run that part in a child process, which
 * inherits the variable, so the parent finds the child's entries in the same file. The fatal hook
 * belongs to the whole process, so a hook that refers to a test's locals has to be taken out
 * before the test returns.
 */
#include "main/crash_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "context/app_context.h"
#include "test_support/temp_dir.h"
#include "test_support/files.h"

namespace fs = std::filesystem;

namespace {

class CrashLog : public ::testing::Test {
 protected:
  qn::test::TempDir tmp;
  // Declared after tmp because its initializer reads tmp.path(), and members are built in
  // declaration order.
  qn::test::ScopedEnv local{"LOCALAPPDATA", tmp.path().string()};
  fs::path log() const { return tmp.path() / "com.varnolt.qn.desktop" / "logs" / "crash.log"; }
};

TEST_F(CrashLog, EntriesHaveTheirLayoutAndAppendInOrder) {
  qn::write_crash_entry({"src/a.cpp", 12, 7, "first"});
  qn::write_crash_entry({"src/b.cpp", 3, 1, "two\nlines"});
  // An empty message leaves the header line alone, with no blank line after it.
  qn::write_crash_entry({"src/c.cpp", 9, 2, ""});
  const std::string text = qn::test::read_text(log());
  // regex_match has to cover the whole text, so an extra byte or a changed order fails. The second
  // message shows that line breaks go into the log as they are.
  const std::regex layout(
      R"(\[\d+\] v0\.2\.5 src/a\.cpp:12:7\nfirst\n)"
      R"(\[\d+\] v0\.2\.5 src/b\.cpp:3:1\ntwo\nlines\n)"
      R"(\[\d+\] v0\.2\.5 src/c\.cpp:9:2\n)");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(CrashLog, WithoutAUsableFolderNothingIsWritten) {
  qn::test::ScopedEnv unset_local{"LOCALAPPDATA", std::nullopt};
  qn::test::ScopedEnv unset_data{"XDG_DATA_HOME", std::nullopt};
  qn::test::ScopedEnv unset_home{"HOME", std::nullopt};
  qn::write_crash_entry({"x.cpp", 1, 1, "lost"});
  EXPECT_FALSE(fs::exists(tmp.path() / "com.varnolt.qn.desktop"));

  // A file where the folder should be: the hook stays silent.
  qn::test::ScopedEnv blocked{"LOCALAPPDATA", (tmp.path() / "file").string()};
  std::ofstream(tmp.path() / "file") << "not a folder";
  qn::write_crash_entry({"x.cpp", 1, 1, "lost"});
  // The unchanged text shows that the blocking file was neither replaced nor appended to.
  EXPECT_EQ(qn::test::read_text(tmp.path() / "file"), "not a folder");
}

TEST_F(CrashLog, AFifoOrALinkInPlaceOfTheLogIsLeftAloneAndSaidOnce) {
  fs::create_directories(log().parent_path());
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  const fs::path outside = tmp.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  ::testing::internal::CaptureStderr();
  // Runs on another thread because opening a FIFO for writing can wait until a reader comes, and
  // the test must be able to give up.
  auto written = std::async(std::launch::async, [this, &outside] {
    qn::write_crash_entry({"a.cpp", 1, 1, "into a FIFO nobody reads"});
    fs::remove(log());
    fs::create_symlink(outside, log());
    qn::write_crash_entry({"b.cpp", 2, 2, "through a link"});
  });
  if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Without this reader a blocked writer would stay blocked, and so would the wait below and the
    // destructor of the future.
    const int reader = ::open(log().c_str(), O_RDONLY | O_NONBLOCK);  // lets the stuck writer go
    written.wait();
    if (reader >= 0) ::close(reader);
    ::testing::internal::GetCapturedStderr();
    FAIL() << "the crash log waited for a reader of the FIFO";
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Full equality: two dropped entries, one for the FIFO and one for the link, give a single
  // message.
  EXPECT_EQ(said, log().string() + " is not a regular file: the crash log drops its entries\n");
  EXPECT_EQ(qn::test::read_text(outside), "keep");
}

TEST_F(CrashLog, ConcurrentEntriesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread writes its own letter, 'a' to 'h', so a body mixed from two threads shows a
      // second letter.
      const std::string msg(2000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) qn::write_crash_entry({"t.cpp", 1, 1, msg});
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(qn::test::read_text(log()));
  std::string header, body;
  int entries = 0;
  while (std::getline(lines, header)) {
    ASSERT_TRUE(std::getline(lines, body));
    ASSERT_EQ(body.size(), 2000u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
    ++entries;
  }
  // 8 threads with 50 entries each make 400.
  EXPECT_EQ(entries, 400);
}

TEST_F(CrashLog, HookWritesThenCallsThePreviousHook) {
  std::vector<std::string> seen;
  // Set before the crash log hook, so that one finds it as the previous hook. It looks for the
  // file at the moment it is called, which proves the order: write first, then pass on.
  auto original = qn::set_fatal_hook([&](const qn::FatalInfo& info) {
    seen.push_back(fs::exists(log()) ? "logged:" + std::string(info.message) : "not logged");
  });
  qn::install_crash_log_hook();
  qn::report_fatal({"y.cpp", 2, 3, "boom"});
  // The lambda refers to the local seen, so it must not stay installed after this test.
  qn::set_fatal_hook(original);
  EXPECT_EQ(seen, std::vector<std::string>{"logged:boom"});
}

TEST_F(CrashLog, FatalOnTheMainThreadLogsReportsAndExits) {
  EXPECT_EXIT(
      {
        qn::mark_main_thread();
        qn::install_crash_log_hook();
        qn::fatal("state missing");
      },
      ::testing::ExitedWithCode(qn::kFatalExitCode), "fatal error at .*crash_log_test.cpp:[0-9]+:[0-9]+:\nstate missing");
  EXPECT_NE(qn::test::read_text(log()).find("state missing"), std::string::npos);
}

TEST_F(CrashLog, FatalOffTheMainThreadEndsOnlyThatThread) {
  // Marks the test's own thread, so the worker below counts as another thread and fatal() throws
  // FatalUnwind there instead of ending the process.
  qn::mark_main_thread();
  qn::install_crash_log_hook();
  bool after = false;
  std::thread([&] {
    // An exception that leaves a thread function ends the whole program, so it is caught here.
    try {
      qn::fatal("worker lost");
    } catch (const qn::FatalUnwind&) {
    }
    after = true;
  }).join();
  EXPECT_TRUE(after);
  EXPECT_NE(qn::test::read_text(log()).find("worker lost"), std::string::npos);
}

TEST_F(CrashLog, CrashSignalsAndUncaughtExceptionsAreLogged) {
  EXPECT_DEATH(
      {
        qn::install_fatal_handlers();
        qn::install_crash_log_hook();
        std::raise(SIGSEGV);
      },
      "SIGSEGV");
  EXPECT_DEATH(
      {
        qn::install_fatal_handlers();
        qn::install_crash_log_hook();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "uncaught exception: escaped");
  // Both children appended to one file, so the first entry must still be there after the second
  // crash.
  const std::string text = qn::test::read_text(log());
  EXPECT_NE(text.find("SIGSEGV"), std::string::npos);
  EXPECT_NE(text.find("escaped"), std::string::npos);
}

TEST_F(CrashLog, AFailedContextBuildIsLoggedAndExitsWith101) {
  EXPECT_EXIT(
      {
        qn::mark_main_thread();
        qn::install_crash_log_hook();
        qn::ContextInputs inputs;
        inputs.version_text = "0.2";
        (void)qn::build_context_on_builder_thread(std::move(inputs));
      },
      ::testing::ExitedWithCode(101), "generated application context failed during its creation");
  // The log names the cause, a version of two parts, while standard error is checked for the outer
  // failure.
  EXPECT_NE(qn::test::read_text(log()).find("invalid version '0.2'"), std::string::npos);
}

}  // namespace
