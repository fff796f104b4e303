/*
 * Runs the sandbox probe against small shell scripts in place of bubblewrap and checks its verdict
 * and the exact error text. A temporary directory holds the script, the options name it together
 * with a D-Bus proxy path, and the result is read from a probe built on those options. One table
 * covers success, refusal, death by signal and missing programs. Two more tests use a script that
 * sleeps for 600 seconds, to show that neither reading the result nor destroying an unread probe
 * waits for it.
 */
#include "platform/gtk/sandbox_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "test_support/temp_dir.h"

namespace qn {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A stand-in for bubblewrap: a shell script with `body`.
std::string fake_bubblewrap(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = (dir.path() / name).string();
  // The unnamed stream closes at the end of this statement, so the script is complete on disk
  // before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

struct Case {
  const char* what;
  const char* script;  // none: no bubblewrap at all
  bool proxy = true;
  const char* error = nullptr;  // none: the sandbox can start
};

TEST(SandboxProbe, SaysWhyBubblewrapCannotStartTheSandbox) {
  const Case cases[] = {
      {"works", "exit 0"},
      {"refused, with its reason on the last line",
       "echo 'bwrap: Creating new namespace failed' >&2\n"
       "echo 'bwrap: setting up uid map: Permission denied' >&2\nexit 1",
       true, "bubblewrap refused (bwrap: setting up uid map: Permission denied)"},
      {"refused without a word", "exit 3", true, "bubblewrap refused with code 3"},
      {"killed", "kill -9 $$", true, "bubblewrap ended by signal 9"},
      {"missing", nullptr, true, "bubblewrap {dir}/bwrap is missing"},
      {"no D-Bus proxy", "exit 0", false, "its D-Bus proxy {dir}/no-proxy is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    SandboxProbe::Options options;
    // With a null script the path is still set, but no file is created there.
    options.bubblewrap = c.script ? fake_bubblewrap(dir, "bwrap", c.script) : (dir.path() / "bwrap").string();
    options.dbus_proxy = c.proxy ? "/bin/true" : (dir.path() / "no-proxy").string();
    SandboxProbe probe(options);
    const Status first = probe.result();
    // A second read has to repeat the first outcome, including its error text.
    const Status again = probe.result();
    ASSERT_EQ(first.ok(), c.error == nullptr) << (first.ok() ? "" : first.error().text);
    ASSERT_EQ(again.ok(), first.ok());
    if (c.error != nullptr) {
      std::string expected = c.error;
      // The directory differs on each run, so the five characters of the placeholder are replaced
      // by the real path before comparing.
      if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path().string());
      EXPECT_EQ(first.error().text, expected);
      EXPECT_EQ(again.error().text, expected);
    }
  }
}

TEST(SandboxProbe, AHangingBubblewrapCountsAsRefusedAtTheLimitAndIsEnded) {
  test::TempDir dir;
  SandboxProbe::Options options;
  // With exec the sleep takes over the shell's process, so ending that one process leaves no
  // sleeping child behind.
  options.bubblewrap = fake_bubblewrap(dir, "bwrap", "exec sleep 600");
  options.dbus_proxy = "/bin/true";
  options.limit = milliseconds(300);
  const auto begin = steady_clock::now();
  SandboxProbe probe(options);
  const Status result = probe.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "bubblewrap gave no answer within 300 ms");
  // The bound is loose for slow machines yet far below 600 seconds, so waiting for the script to
  // finish would fail here.
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST(SandboxProbe, AnUnreadRunIsEndedWithoutWaitingForIt) {
  test::TempDir dir;
  SandboxProbe::Options options;
  options.bubblewrap = fake_bubblewrap(dir, "bwrap", "exec sleep 600");
  options.dbus_proxy = "/bin/true";
  const auto begin = steady_clock::now();
  { SandboxProbe probe(options); }
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qn
