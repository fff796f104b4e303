// The single-instance layer over its Unix socket: two starts in one process
// play the running program and the second start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "platform/gtk/unix_single_instance.h"
#include "test_support/files.h"
#include "test_support/queued_main_thread.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using namespace std::chrono_literals;

InstancePaths paths_in(const test::TempDir& dir) {
  return {dir.path() / "app.instance", dir.path() / "app.lock"};
}

SecondStart start_of(std::vector<std::string> args) {
  return SecondStart{std::move(args), "/home/someone/music", "token-42"};
}

// Sends raw bytes as a peer would and reports whether a receipt came back.
bool send_raw(const std::filesystem::path& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char receipt = 0;
  bool got = ::recv(fd, &receipt, 1, 0) == 1;
  ::close(fd);
  return got;
}

TEST(SecondStartMessage, RoundTripsAndRefusesMalformedMessages) {
  SecondStart start = start_of({"/usr/bin/qn", "qnvarnolt://auth/callback?code=a b", "", "caf\xc3\xa9"});
  auto back = decode_second_start(encode_second_start(start));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->cwd, start.cwd);
  EXPECT_EQ(back->activation_token, start.activation_token);

  const std::string good = encode_second_start(start);
  const std::string cases[] = {
      "",
      std::string("qn-instance-1\0tok\0/cwd", 22),            // last field not ended
      std::string("qn-instance-1\0tok\0", 18),                // no working directory
      std::string("qn-instance-2\0tok\0/cwd\0", 23),          // another format
      std::string(kMaxHandoverBytes + 1, '\0'),
  };
  for (const auto& bad : cases) EXPECT_FALSE(decode_second_start(bad)) << bad.size() << " bytes";
}

TEST(SecondStartMessage, OversizedCommandLineKeepsOnlyTheHandOverItself) {
  SecondStart start = start_of({"/usr/bin/qn", "qnvarnolt:" + std::string(kMaxHandoverBytes, 'a')});
  std::string message = encode_second_start(start);
  EXPECT_LE(message.size(), kMaxHandoverBytes);
  auto back = decode_second_start(message);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->args.empty());
  EXPECT_EQ(back->cwd, start.cwd);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Becomes the running program; its handler records each second start.
  void become_primary() {
    auto claim = claim_single_instance(paths_in(dir_), start_of({"/usr/bin/qn"}));
    ASSERT_TRUE(claim) << claim.error().text;
    ASSERT_TRUE(claim->primary) << claim->alone_because;
    primary_ = std::move(claim->primary);
    primary_->listen(main_, [this](SecondStart s) { received_.push_back(std::move(s)); });
  }

  // A different thread stands in for the second process, while this one
  // serves as the running program's main thread: the receipt comes once that
  // has taken the start.
  Result<InstanceClaim> second_start(std::vector<std::string> args) {
    auto claim = std::async(std::launch::async, [&] {
      return claim_single_instance(paths_in(dir_), start_of(std::move(args)));
    });
    while (claim.wait_for(0ms) != std::future_status::ready) main_.run_one(10ms);
    return claim.get();
  }

  test::TempDir dir_;
  test::QueuedMainThread main_;
  std::unique_ptr<SingleInstance> primary_;
  std::vector<SecondStart> received_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsCommandLineToTheRunningProgram) {
  become_primary();
  for (const auto& args : {std::vector<std::string>{"/usr/bin/qn", "qnvarnolt://open/x"},
                           std::vector<std::string>{"/usr/bin/qn"}}) {
    auto claim = second_start(args);
    ASSERT_TRUE(claim) << claim.error().text;
    EXPECT_TRUE(claim->handed_over);
    EXPECT_FALSE(claim->primary);
    ASSERT_FALSE(received_.empty());
    EXPECT_EQ(received_.back().args, args);
    EXPECT_EQ(received_.back().cwd, "/home/someone/music");
    EXPECT_EQ(received_.back().activation_token, "token-42");
  }
}

TEST_F(SingleInstanceTest, MalformedOrOversizedMessagesChangeNothing) {
  become_primary();
  const std::string bad[] = {
      "hello",
      std::string("qn-instance-1\0tok\0", 18),
      std::string("qn-instance-1\0\0/\0", 17) + std::string(kMaxHandoverBytes, 'a') + std::string(1, '\0'),
  };
  for (const auto& message : bad) EXPECT_FALSE(send_raw(paths_in(dir_).socket, message));
  EXPECT_FALSE(main_.run_one(200ms));
  // The listener is still there for a proper second start.
  ASSERT_TRUE(second_start({"/usr/bin/qn", "qnvarnolt:x"}));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].args.back(), "qnvarnolt:x");
}

TEST_F(SingleInstanceTest, SilentPeersHoldUpNoSecondStart) {
  become_primary();
  // Local connections that never send: each used to hold the listener for
  // its whole read deadline, one after the other.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, paths_in(dir_).socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    silent.push_back(fd);
  }
  const auto began = std::chrono::steady_clock::now();
  auto claim = second_start({"/usr/bin/qn", "qnvarnolt://open/after-silence"});
  const auto took = std::chrono::steady_clock::now() - began;
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(claim) << claim.error().text;
  EXPECT_TRUE(claim->handed_over);
  EXPECT_LT(took, 1s);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].args.back(), "qnvarnolt://open/after-silence");
}

TEST_F(SingleInstanceTest, AnotherUserIsNotHeardEvenWhenItCanReachTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  become_primary();
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Open the way on purpose, so that only the peer check stands in between.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(paths_in(dir_).socket.c_str(), 0777);
  const std::string message = encode_second_start(start_of({"/usr/bin/qn", "qnvarnolt:evil"}));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    ::_exit(send_raw(paths_in(dir_).socket, message) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got a receipt";
  EXPECT_FALSE(main_.run_one(200ms));
  EXPECT_TRUE(received_.empty());
}

TEST_F(SingleInstanceTest, StaleSocketOfAnEndedProgramIsReplaced) {
  {
    std::ofstream stale(paths_in(dir_).socket);
  }
  become_primary();
  auto claim = second_start({"/usr/bin/qn"});
  ASSERT_TRUE(claim) << claim.error().text;
  EXPECT_TRUE(claim->handed_over);
  EXPECT_EQ(received_.size(), 1u);
  // Once the running program ends, the next start runs in its place.
  primary_.reset();
  auto next = second_start({"/usr/bin/qn"});
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_TRUE(next->primary);
  EXPECT_FALSE(next->handed_over);
}

TEST_F(SingleInstanceTest, AProgramThatIsEndingLetsTheNextStartRunInItsPlace) {
  become_primary();
  // Ending, but not gone yet (a stuck job may keep the process a while):
  // a start now must not hand its link to a program that will never read it.
  primary_->stop();
  primary_->stop();
  auto next = second_start({"/usr/bin/qn", "qnvarnolt://open/after-end"});
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_TRUE(next->primary);
  EXPECT_FALSE(next->handed_over);
  EXPECT_FALSE(main_.run_one(100ms));
  EXPECT_TRUE(received_.empty());
  // The new running program takes second starts; the old one, when it is
  // finally destroyed, removes nothing of the new one's.
  next->primary->listen(main_, [this](SecondStart s) { received_.push_back(std::move(s)); });
  primary_.reset();
  auto third = second_start({"/usr/bin/qn", "qnvarnolt://open/third"});
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_TRUE(third->handed_over);
  ASSERT_EQ(received_.size(), 1U);
  EXPECT_EQ(received_[0].args.back(), "qnvarnolt://open/third");
}

// The running program is told to end while a start hands over its link: the
// start either was taken by the main thread while that still ran the program,
// or learns that it was not and becomes the running program itself. A
// receipt for a start that the main thread took only once it was ending, or
// never, would lose the link.
TEST_F(SingleInstanceTest, AStartHandedOverAsTheProgramEndsIsTakenOrRunsInItsPlace) {
  std::mt19937 random(37);
  int taken = 0, in_its_place = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto claim = claim_single_instance(paths_in(dir_), start_of({"/usr/bin/qn"}));
    ASSERT_TRUE(claim && claim->primary);
    std::unique_ptr<SingleInstance> running = std::move(claim->primary);
    bool ending = false;
    std::vector<bool> taken_while_ending;
    running->listen(main_, [&](SecondStart) { taken_while_ending.push_back(ending); });
    const std::string link = "qnvarnolt://open/" + std::to_string(round);
    auto second = std::async(std::launch::async, [&] {
      return claim_single_instance(paths_in(dir_), start_of({"/usr/bin/qn", link}));
    });
    // The main thread runs the program for a moment, then ends it and keeps
    // running what was posted to it until the second start knows its fate.
    const auto end_at = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 4000);
    while (std::chrono::steady_clock::now() < end_at) main_.run_one(0ms);
    ending = true;
    running->stop();
    while (second.wait_for(0ms) != std::future_status::ready) main_.run_one(10ms);
    auto outcome = second.get();
    ASSERT_TRUE(outcome) << outcome.error().text;
    if (outcome->handed_over) {
      EXPECT_EQ(taken_while_ending, std::vector<bool>{false});
      ++taken;
    } else {
      ASSERT_TRUE(outcome->primary);
      EXPECT_TRUE(taken_while_ending.empty());
      ++in_its_place;
    }
    outcome->primary.reset();
    running.reset();
  }
  // Both sides of the race came up.
  EXPECT_GT(taken, 0);
  EXPECT_GT(in_its_place, 0);
}

TEST(SingleInstance, UnusableFolderRunsAloneAndASilentHolderFailsTheHandOver) {
  test::TempDir dir;
  auto alone = claim_single_instance({dir.path() / "gone" / "app.instance", dir.path() / "gone" / "app.lock"},
                                     start_of({"/usr/bin/qn"}));
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->primary);
  EXPECT_FALSE(alone->handed_over);
  EXPECT_NE(alone->alone_because.find("app.lock"), std::string::npos) << alone->alone_because;

  // A program that holds the lock but never listens: the start is not lost
  // in silence, it fails with a reason.
  const InstancePaths paths = paths_in(dir);
  int held = ::open(paths.lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto claim = claim_single_instance(paths, start_of({"/usr/bin/qn", "qnvarnolt:x"}));
  ::close(held);
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().text.find("cannot reach the running program"), std::string::npos) << claim.error().text;
}

TEST(SingleInstance, ALockThatIsNoRegularFileOfTheUsersRefusesTheStart) {
  // Anything else in the lock's place would make every start a second
  // program beside the first: the start refuses to run and says why.
  struct Case {
    const char* name;
    void (*occupy)(const std::filesystem::path& lock);
  };
  const Case cases[] = {
      {"a folder", [](const std::filesystem::path& lock) { std::filesystem::create_directories(lock); }},
      {"a link to a file",
       [](const std::filesystem::path& lock) {
         test::write_file(lock.parent_path() / "elsewhere", "");
         std::filesystem::create_symlink(lock.parent_path() / "elsewhere", lock);
       }},
      {"a dangling link",
       [](const std::filesystem::path& lock) { std::filesystem::create_symlink(lock.parent_path() / "none", lock); }},
      {"a FIFO", [](const std::filesystem::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"another user's file",
       [](const std::filesystem::path& lock) {
         test::write_file(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "another user's file" && ::geteuid() != 0) continue;  // needs root to chown
    test::TempDir dir;
    const InstancePaths paths = paths_in(dir);
    c.occupy(paths.lock);
    auto claim = claim_single_instance(paths, start_of({"/usr/bin/qn"}));
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().text.find("app.lock"), std::string::npos) << claim.error().text;
    EXPECT_NE(claim.error().text.find("remove it to start"), std::string::npos) << claim.error().text;
    EXPECT_FALSE(std::filesystem::exists(paths.socket));
    EXPECT_TRUE(std::filesystem::is_symlink(paths.lock) || std::filesystem::exists(paths.lock));  // left as it was
  }
}

TEST(InstancePaths, UseTheRuntimeFolderOnlyWhenItIsPrivate) {
  test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    auto paths = instance_paths("qn.test.paths");
    ASSERT_TRUE(paths) << paths.error().text;
    EXPECT_EQ(paths->socket, runtime.path() / "qn.test.paths.instance");
    EXPECT_EQ(paths->lock, runtime.path() / "qn.test.paths.lock");
  }
  ::chmod(runtime.path().c_str(), 0755);
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  auto paths = instance_paths("qn.test.paths");
  ASSERT_TRUE(paths) << paths.error().text;
  const std::filesystem::path fallback = "/tmp/qn.test.paths-" + std::to_string(::geteuid());
  EXPECT_EQ(paths->socket.parent_path(), fallback);
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(fallback);
}

}  // namespace
}  // namespace qn
