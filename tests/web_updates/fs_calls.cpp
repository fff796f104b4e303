/*
 * Defines fsync, rename, remove, unlink, unlinkat and rmdir inside the program, so its own calls
 * land here before reaching the C library. Each wrapper notes the call, counts it as a change, or
 * both, and then forwards to the real function. The list and the counters are shared by the whole
 * process.
 */
#include "web_updates/fs_calls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;
std::atomic<int> g_kill_at{0};
std::atomic<int> g_changes{0};

void note(std::string call) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back(std::move(call));
}

void before_change() {
  const int at = g_kill_at.load();
  // Counting runs only while armed. With 2, the first change goes through and the second never
  // happens; SIGKILL cannot be caught, so no cleanup runs either.
  if (at != 0 && ++g_changes == at) ::kill(::getpid(), SIGKILL);
}

template <typename F>
F real(const char* name) {
  // RTLD_NEXT skips the definitions here; finding them again would recurse without end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace qn::test {

std::vector<std::string> take_fs_calls() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_calls, {});
}

void kill_before_fs_change(int n) {
  // Reset before arming, so changes counted earlier do not bring the kill forward.
  g_changes = 0;
  g_kill_at = n;
}

}  // namespace qn::test

extern "C" {

int fsync(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the length comes from n; a failure leaves the path empty.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  note("fsync " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
  static auto* f = real<int (*)(int)>("fsync");
  return f(fd);
}

int rename(const char* from, const char* to) {
  before_change();
  note(std::string("rename ") + from + " -> " + to);
  static auto* f = real<int (*)(const char*, const char*)>("rename");
  return f(from, to);
}

int remove(const char* path) {
  before_change();
  static auto* f = real<int (*)(const char*)>("remove");
  return f(path);
}

int unlink(const char* path) {
  before_change();
  static auto* f = real<int (*)(const char*)>("unlink");
  return f(path);
}

int unlinkat(int dir, const char* path, int flags) {
  before_change();
  static auto* f = real<int (*)(int, const char*, int)>("unlinkat");
  return f(dir, path, flags);
}

int rmdir(const char* path) {
  before_change();
  static auto* f = real<int (*)(const char*)>("rmdir");
  return f(path);
}

}  // extern "C"
