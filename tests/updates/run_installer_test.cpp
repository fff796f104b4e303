// The Linux install step: a folder that cannot take the update refused
// before anything starts, the package written privately under its fixed
// name and started through /bin/sh with the fixed arguments, detached,
// with nothing of this process but its standard streams.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <thread>

#include "platform/install_target.h"
#include "platform/run_installer.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace qn::test {
namespace {
namespace fs = std::filesystem;

// Waits for a file the started installer writes.
std::string wait_for_file(const fs::path& path) {
  // Polls at 10 ms steps, 500 times, so about five seconds at most. The text counts as complete
  // only once it ends in a line feed, so a file that is still empty or cut short is read again. On
  // a timeout the result is "", which the caller must check for.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path) && !read_text(path).empty() && read_text(path).back() == '\n') return read_text(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// A program folder as the installer leaves it.
fs::path installed_folder(const fs::path& under) {
  // The blank and the percent sign are there on purpose: the path has to reach the installer as
  // one unchanged argument.
  const fs::path folder = under / "QN 100% app";
  fs::create_directories(folder);
  // This record is what makes check_install_target accept the folder. Without it every install
  // into the folder would be refused.
  write_file(folder / kInstallRecordName, "version 0.2.5\n");
  return folder;
}

TEST(RunInstaller, StartsThePackageWithTheFixedArguments) {
  TempDir dir;
  const fs::path target = installed_folder(dir.path());
  const fs::path report = dir.path() / "report";
  // A descriptor without close-on-exec that must not reach the installer.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // A stand-in installer: records its arguments, its folder's mode, whether
  // it got the descriptor, its standard input and its session.
  // No execute bit is needed: /bin/sh runs it.
  const std::string package = "{ printf '%s|' \"$0\" \"$@\"; echo; stat -c %a \"$(dirname \"$0\")\"; "
                              "if [ -e /proc/$$/fd/" + std::to_string(leak) + " ]; then echo leaked; else echo clean; fi; "
                              "readlink /proc/$$/fd/0; ps -o sid= -p $$; } > '" + report.string() + ".tmp'\n"
                              "mv '" + report.string() + ".tmp' '" + report.string() + "'\n";
  RunInstaller installer(dir.path() / "work", target, 4242);
  // The descriptor must still be open during this call, or its absence in the installer would
  // prove nothing. The installer runs on its own after the call returns, hence the wait for its
  // report.
  ASSERT_TRUE(installer.install(package));
  ::close(leak);

  const std::string text = wait_for_file(report);
  ASSERT_FALSE(text.empty());
  // The five lines are read in the order in which the script prints them.
  std::istringstream lines(text);
  std::string args, mode, fds, stdin_target, sid;
  std::getline(lines, args);
  std::getline(lines, mode);
  std::getline(lines, fds);
  std::getline(lines, stdin_target);
  std::getline(lines, sid);
  // The script prints its own path first, so for "/t/work/update-ab/installer.run|--passive|" this
  // keeps "/t/work/update-ab".
  const std::string folder = args.substr(0, args.find("/installer.run|"));
  EXPECT_EQ(fs::path(folder).parent_path(), dir.path() / "work");
  // rfind with position 0 looks at the start alone, so a result of 0 means the name begins with
  // "update-".
  EXPECT_EQ(fs::path(folder).filename().string().rfind("update-", 0), 0u);
  // printf repeats its format for each argument, so every field, the last one too, ends in "|". A
  // target split at its blank would show up as two fields.
  EXPECT_EQ(args.substr(folder.size()),
            "/installer.run|--passive|--target|" + target.string() + "|--wait-pid|4242|--start|--remove-installer|"
            "--report|" + (dir.path() / "work" / "install-failed").string() + "|");
  EXPECT_EQ(mode, "700");
  EXPECT_EQ(fds, "clean");
  EXPECT_EQ(stdin_target, "/dev/null");
  // A session of its own is what detaches the installer from this process. ps may pad the number
  // with blanks, which stol skips.
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
}

TEST(RunInstaller, AnInstallerThatCannotStartIsAnErrorAndLeavesNothing) {
  TempDir dir;
  // The fourth argument takes the place of /bin/sh. A path that does not exist lets everything
  // succeed up to the start itself.
  RunInstaller installer(dir.path() / "work", installed_folder(dir.path()), ::getpid(), "/nonexistent/sh");
  Status s = installer.install("exit 0\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "cannot start the installer: No such file or directory");
  // is_empty throws for a missing path, so the work folder itself stays and only the update's own
  // folder inside it is gone.
  EXPECT_TRUE(fs::is_empty(dir.path() / "work"));
}

TEST(RunInstaller, AFolderTheInstallerDidNotSetUpIsRefusedBeforeAnythingStarts) {
  TempDir dir;
  const fs::path report = dir.path() / "started";
  // Running this package would create the file "started", so that file's absence shows that
  // nothing ran.
  const std::string package = "touch '" + report.string() + "'\n";
  const fs::path build = dir.path() / "build";
  fs::create_directories(build);
  const fs::path legacy = dir.path() / "legacy";
  fs::create_directories(legacy / "icons");
  write_file(legacy / "install-desktop-entry.sh", "");

  RunInstaller from_build(dir.path() / "work", build, ::getpid());
  Status s = from_build.install(package);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "this copy cannot update itself: " + build.string() +
                                " was not set up by the QN VARNOLT installer (a source build or a package "
                                "manager's copy is updated the way it was installed)");
  // The target is checked before the work folder is created, so a refusal leaves no trace on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "work"));
  // The layout of the installer before its record still counts.
  EXPECT_TRUE(check_install_target(legacy));
  EXPECT_TRUE(check_install_target(installed_folder(dir.path())));
  EXPECT_FALSE(fs::exists(report));
}

TEST(RunInstaller, TheWorkFolderIsThisUsersAlone) {
  TempDir dir;
  const fs::path target = installed_folder(dir.path());
  // The mode is set by chmod afterwards because the umask would take bits from the one
  // create_directories gives.
  const fs::path open_work = dir.path() / "open";
  fs::create_directories(open_work);
  ::chmod(open_work.c_str(), 0777);
  // /bin/true in the shell's place ignores the package and succeeds, so "x" need not be a valid
  // script.
  ASSERT_TRUE(RunInstaller(open_work, target, 1, "/bin/true").install("x"));
  // A folder of this user that is too open is narrowed to 0700 and used, not refused.
  EXPECT_EQ(fs::status(open_work).permissions(), fs::perms::owner_all);

  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs);
  // Giving a folder to another owner needs root's rights, so this case passes only when run with
  // them.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  Status other = RunInstaller(theirs, target, 1, "/bin/true").install("x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "the folder " + theirs.string() + " belongs to another user");
  EXPECT_TRUE(fs::is_empty(theirs));

  // The link leads to a folder that would pass by itself, so it is refused for being a link.
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(open_work, link);
  EXPECT_FALSE(RunInstaller(link, target, 1, "/bin/true").install("x"));
}

TEST(RunInstaller, WorkFolderNeverUnderTmp) {
  struct Case {
    const char* data_home;
    const char* home;
    const char* runtime;
    std::string expected;  // empty: refused
  };
  // The first absolute path wins, in the order data home, home, runtime folder. In the third row
  // "relative" is passed over and HOME is unset, so "/r" is used. A null pointer stands for an
  // unset variable.
  const std::vector<Case> cases = {
      {"/d", "/h", "/r", "/d/com.varnolt.qn.desktop/updates"},
      {nullptr, "/h", "/r", "/h/.local/share/com.varnolt.qn.desktop/updates"},
      {"relative", nullptr, "/r", "/r/com.varnolt.qn.desktop/updates"},
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "relative", ""},
  };
  const char* names[] = {"XDG_DATA_HOME", "HOME", "XDG_RUNTIME_DIR"};
  // An empty optional keeps "unset" apart from "set to an empty string". The values are copied
  // because setenv may invalidate what getenv returned.
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
  for (const auto& c : cases) {
    // Same order as names, since the loop below pairs the two by index.
    const char* values[] = {c.data_home, c.home, c.runtime};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) ::setenv(names[i], values[i], 1);
      else ::unsetenv(names[i]);
    }
    auto folder = installer_work_folder();
    if (c.expected.empty()) {
      EXPECT_FALSE(folder);
    } else {
      ASSERT_TRUE(folder) << c.expected;
      EXPECT_EQ(folder->string(), c.expected);
    }
  }
  // The environment belongs to the whole process, so later tests would otherwise see the values of
  // the last case.
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
}

TEST(RunInstaller, ThisProgramsFolderAndProcess) {
  TempDir dir;
  auto installer = RunInstaller::for_this_program(dir.path());
  ASSERT_TRUE(installer);
  const auto args = installer->arguments();
  // Three of the options carry a value, so six options make nine arguments. Index 2 is the value
  // after --target and index 4 the one after --wait-pid.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[2], fs::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_EQ(args[4], std::to_string(::getpid()));
  // A test binary lies in the build tree: not a copy that updates itself.
  EXPECT_FALSE(installer->check_target());
}

}  // namespace
}  // namespace qn::test
