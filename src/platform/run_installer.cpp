#include "platform/run_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "common/fd_write.h"

namespace qn {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Closes every descriptor from 3 up, but `keep`. Async-signal-safe.
void close_other_files(int keep) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, UINT_MAX, 0);
}

// In the forked child, before exec: only async-signal-safe calls.
[[noreturn]] void exec_installer(const char* path, char* const* argv, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
  ::setsid();
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  close_other_files(report_fd);
  ::execv(path, argv);
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

RunInstaller::RunInstaller(fs::path work_parent, fs::path target, long pid)
    : work_parent_(std::move(work_parent)), target_(std::move(target)), pid_(pid) {}

Result<RunInstaller> RunInstaller::for_this_program(fs::path work_parent) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot find the program's folder: " + ec.message());
  return RunInstaller(std::move(work_parent), exe.parent_path(), static_cast<long>(::getpid()));
}

std::vector<std::string> RunInstaller::arguments() const {
  return {"--passive", "--target", target_.string(), "--wait-pid", std::to_string(pid_), "--start",
          "--remove-installer"};
}

Status RunInstaller::install(std::string_view package) {
  std::error_code ec;
  fs::create_directories(work_parent_, ec);
  if (ec) return make_error("cannot make the folder " + work_parent_.string() + ": " + ec.message());

  // A new folder that only this user can enter, so nobody can swap the
  // installer between writing and starting it.
  std::string folder = (work_parent_ / "update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return make_error("cannot make a private folder in " + work_parent_.string() + ": " + errno_text(errno));
  }
  const std::string path = (fs::path(folder) / kInstallerFileName).string();
  auto fail = [&](std::string text) -> Status {
    fs::remove_all(folder, ec);
    return make_error(std::move(text));
  };

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail("cannot write the installer: " + errno_text(errno));
  Status written = write_all(fd, package);
  if (written && ::fsync(fd) != 0) written = make_error(errno_text(errno));
  if (::close(fd) != 0 && written) written = make_error(errno_text(errno));
  if (!written) return fail("cannot write the installer: " + written.error().text);

  // Everything the child needs is made before fork().
  std::vector<std::string> args = arguments();
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot start the installer: " + errno_text(errno));
  // Twice forked: the installer is nobody's child here and outlives this
  // process without leaving a zombie behind.
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail("cannot start the installer: " + errno_text(err));
  }
  if (child == 0) {
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    exec_installer(argv[0], argv.data(), report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The report end closes on exec (success) or carries the error.
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return fail("cannot start the installer: " + errno_text(err));
  return {};
}

}  // namespace qn
