/*
 * Starts bubblewrap once with a harmless command and turns the way it ends into a Status. The
 * constructor leaves either a finished outcome (no proxy, no pipe, no start) or a running child
 * with the read end of its standard error. result() reads that pipe to its end or the deadline,
 * then reaps the child and keeps the outcome for later calls. end_run() is shared by result() and
 * the destructor and resets both handles, so a second call does nothing.
 */
#include "platform/gtk/sandbox_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace qn {

namespace {

// The most of bubblewrap's complaint kept for the message.
constexpr std::size_t kKeep = 4096;

// The last line with text in it: bubblewrap says what failed last.
std::string last_line(const std::string& text) {
  // For "warn\nno ns \n", `end` is 9 and the newline before it is at 4, so the result is the five
  // characters "no ns".
  std::size_t end = text.find_last_not_of(" \t\r\n");
  // Blank output gives an empty string, and result() then names the exit code instead.
  if (end == std::string::npos) return {};
  const std::size_t newline = text.rfind('\n', end);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(begin, end + 1 - begin);
}

}  // namespace

SandboxProbe::SandboxProbe(Options options) : options_(std::move(options)), started_(std::chrono::steady_clock::now()) {
  if (::access(options_.dbus_proxy.c_str(), X_OK) != 0) {
    done_ = true;
    outcome_ = make_error("its D-Bus proxy " + options_.dbus_proxy + " is missing");
    return;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    done_ = true;
    outcome_ = make_error(std::string("no pipe for bubblewrap's answer: ") + std::strerror(errno));
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The copy on descriptor 2 survives the exec, while the pipe's own two descriptors are
  // close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The namespaces the engine asks for (the user namespace where it needs
  // one), and a /proc and /dev of the sandbox's own, which some containers
  // refuse even where namespaces are allowed.
  std::vector<std::string> args = {options_.bubblewrap, "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
                                   "--unshare-all", "--die-with-parent", "true"};
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, options_.bubblewrap.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end must be closed as well, or result() would never see the pipe end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (failed != 0) {
    ::close(pipe_fds[0]);
    done_ = true;
    outcome_ = make_error(failed == ENOENT ? "bubblewrap " + options_.bubblewrap + " is missing"
                                           : "bubblewrap " + options_.bubblewrap + " could not start: " +
                                                 std::strerror(failed));
    return;
  }
  pid_ = pid;
  err_ = pipe_fds[0];
}

SandboxProbe::~SandboxProbe() {
  // A reaped child has pid_ -1, so a number the system has since given to another process is not
  // signalled.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  end_run();
}

int SandboxProbe::end_run() {
  if (err_ >= 0) {
    ::close(err_);
    err_ = -1;
  }
  int status = 0;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status;
}

Status SandboxProbe::result() {
  if (done_) return outcome_;
  done_ = true;
  // The limit counts from the constructor: with 10000 ms and a call 4 seconds later, 6 seconds are
  // left.
  const auto deadline = started_ + options_.limit;
  bool timed_out = false;
  // Bubblewrap's standard error ends when it does (the sandboxed `true`
  // holds it too, and dies with it).
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms still waits 1 ms instead of counting as run out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd watch{err_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char buf[1024];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit so that the child never blocks on a full pipe; what is kept
    // can reach 4095 + 1024 bytes.
    if (stderr_.size() < kKeep) stderr_.append(buf, static_cast<std::size_t>(n));
  }
  // The kill must come before end_run(), whose waitpid has no time limit.
  if (timed_out) ::kill(pid_, SIGKILL);
  const int status = end_run();
  if (timed_out) {
    outcome_ = make_error("bubblewrap gave no answer within " + std::to_string(options_.limit.count()) + " ms");
  } else if (WIFSIGNALED(status)) {
    outcome_ = make_error("bubblewrap ended by signal " + std::to_string(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    const std::string said = last_line(stderr_);
    outcome_ = make_error("bubblewrap refused" + (said.empty() ? " with code " + std::to_string(WEXITSTATUS(status))
                                                                : " (" + said + ")"));
  }
  return outcome_;
}

}  // namespace qn
