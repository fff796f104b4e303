#include "platform/run_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/fd_write.h"
#include "common/paths.h"
#include "platform/install_target.h"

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

// The work folder exists, is this user's own and nobody else's to write:
// nobody can swap the installer between writing and starting it. A folder
// of ours that an earlier umask left open to others is closed.
Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return make_error("cannot make the folder " + folder.parent_path().string() + ": " + ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot make the folder " + folder.string() + ": " + errno_text(errno));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error("cannot open the folder " + folder.string() + ": " + errno_text(errno));
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = make_error("cannot read the folder " + folder.string() + ": " + errno_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    result = make_error("the folder " + folder.string() + " belongs to another user");
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = make_error("cannot close the folder " + folder.string() + " to others: " + errno_text(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace

Result<fs::path> installer_work_folder() {
  if (auto data = local_data_dir()) return *data / "updates";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) {
    return fs::path(runtime) / kIdentifier / "updates";
  }
  return make_error("no private folder for the installer: neither the data folder ($XDG_DATA_HOME or $HOME) "
                    "nor $XDG_RUNTIME_DIR is usable");
}

RunInstaller::RunInstaller(fs::path work_parent, fs::path target, long pid, std::string shell)
    : work_parent_(std::move(work_parent)), target_(std::move(target)), pid_(pid), shell_(std::move(shell)) {}

Status RunInstaller::check_target() const {
  return check_install_target(target_).context("this copy cannot update itself");
}

Result<RunInstaller> RunInstaller::for_this_program(fs::path work_parent) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot find the program's folder: " + ec.message());
  return RunInstaller(std::move(work_parent), exe.parent_path(), static_cast<long>(::getpid()));
}

std::vector<std::string> RunInstaller::arguments() const {
  return {"--passive", "--target", target_.string(), "--wait-pid", std::to_string(pid_), "--start",
          "--remove-installer", "--report", (work_parent_ / kInstallFailedName).string()};
}

Status RunInstaller::install(std::string_view package) {
  // Nothing is started for a folder the installer could not write: the
  // program would end for an install that cannot happen.
  if (Status target = check_target(); !target) return target;
  if (Status work = make_private_folder(work_parent_); !work) return work;

  // A new folder that only this user can enter, inside one that only this
  // user can write.
  std::string folder = (work_parent_ / "update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return make_error("cannot make a private folder in " + work_parent_.string() + ": " + errno_text(errno));
  }
  const std::string path = (fs::path(folder) / kInstallerFileName).string();
  auto fail = [&](std::string text) -> Status {
    std::error_code ec;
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
  args.insert(args.begin(), {shell_, path});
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
