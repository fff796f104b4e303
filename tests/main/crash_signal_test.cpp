// A crash inside the allocator: the crash-signal path must still end the
// program and leave its entry in the crash log. Here operator new stands in
// for malloc: it holds its lock when the crash comes, so any allocation on
// the way out waits for ever.
//
// Its own executable: the replaced operator new is process-wide.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "common/fatal.h"
#include "main/crash_log.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

std::atomic<bool> g_crash_in_new{false};
std::mutex g_allocator_lock;

}  // namespace

void* operator new(std::size_t size) {
  if (g_crash_in_new.load()) {
    g_allocator_lock.lock();  // taken again by an allocation of the crash path: it never returns
    static std::atomic<bool> crashed{false};
    if (!crashed.exchange(true)) ::raise(SIGSEGV);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // operator new above is malloc
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace qn {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Waits up to `limit` for the child to end and gives its status; a child
// still running then is killed and false returned.
bool ended_within(pid_t child, std::chrono::seconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done != 0) return true;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return false;
}

TEST(CrashSignal, ACrashInsideTheAllocatorEndsTheProgramAndIsLogged) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers bring their own allocator and signal handlers";
  test::TempDir tmp;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("LOCALAPPDATA", tmp.path().c_str(), 1);
    install_fatal_handlers();
    install_crash_log_hook();
    g_crash_in_new.store(true);
    // Called by name: a new-expression may be left out by the compiler.
    [[maybe_unused]] void* p = ::operator new(sizeof(int));
    ::_exit(0);
  }
  int status = 0;
  if (!ended_within(child, std::chrono::seconds(10), status)) FAIL() << "the crashed program hung on its way out";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string log = test::read_text(tmp.path() / "com.varnolt.qn.desktop" / "logs" / "crash.log");
  EXPECT_NE(log.find("] v"), std::string::npos) << log;
  EXPECT_NE(log.find("<signal>:0:0\nsignal SIGSEGV (invalid memory access)\n"), std::string::npos) << log;
  EXPECT_EQ(log.front(), '[') << log;
}

// Neither a FIFO in place of the crash log nor a standard error that nobody
// reads holds up a crash: the program still ends by its signal.
TEST(CrashSignal, AFifoLogAndAFullStandardErrorDoNotHoldUpTheEnd) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers bring their own allocator and signal handlers";
  test::TempDir tmp;
  const auto logs = tmp.path() / "com.varnolt.qn.desktop" / "logs";
  std::filesystem::create_directories(logs);
  ASSERT_EQ(::mkfifo((logs / "crash.log").c_str(), 0600), 0);
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  // Fill the pipe: a write to it from now on would wait for a reader that never reads.
  ASSERT_EQ(::fcntl(err_pipe[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(err_pipe[1], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(err_pipe[1], F_SETFL, 0), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::setenv("LOCALAPPDATA", tmp.path().c_str(), 1);
    install_fatal_handlers();
    install_crash_log_hook();
    ::raise(SIGSEGV);
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  int status = 0;
  const bool ended = ended_within(child, std::chrono::seconds(20), status);
  ::close(err_pipe[0]);
  if (!ended) FAIL() << "the crashed program hung on its way out";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

}  // namespace
}  // namespace qn
