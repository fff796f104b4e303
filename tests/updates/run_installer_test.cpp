// The Linux install step: the package written privately under its fixed
// name and started without a shell, with the fixed arguments, detached,
// with nothing of this process but its standard streams.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <thread>

#include "platform/run_installer.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace qn::test {
namespace {
namespace fs = std::filesystem;

// Waits for a file the started installer writes.
std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path) && !read_text(path).empty() && read_text(path).back() == '\n') return read_text(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(RunInstaller, StartsThePackageWithTheFixedArguments) {
  TempDir dir;
  const fs::path report = dir.path() / "report";
  // A descriptor without close-on-exec that must not reach the installer.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // A stand-in installer: records its arguments, its folder's mode, whether
  // it got the descriptor, its standard input and its session.
  const std::string package = "#!/bin/sh\n"
                              "{ printf '%s|' \"$0\" \"$@\"; echo; stat -c %a \"$(dirname \"$0\")\"; "
                              "if [ -e /proc/$$/fd/" + std::to_string(leak) + " ]; then echo leaked; else echo clean; fi; "
                              "readlink /proc/$$/fd/0; ps -o sid= -p $$; } > '" + report.string() + ".tmp'\n"
                              "mv '" + report.string() + ".tmp' '" + report.string() + "'\n";
  RunInstaller installer(dir.path() / "work", "/opt/qn app", 4242);
  ASSERT_TRUE(installer.install(package));
  ::close(leak);

  const std::string text = wait_for_file(report);
  ASSERT_FALSE(text.empty());
  std::istringstream lines(text);
  std::string args, mode, fds, stdin_target, sid;
  std::getline(lines, args);
  std::getline(lines, mode);
  std::getline(lines, fds);
  std::getline(lines, stdin_target);
  std::getline(lines, sid);
  const std::string folder = args.substr(0, args.find("/installer.run|"));
  EXPECT_EQ(fs::path(folder).parent_path(), dir.path() / "work");
  EXPECT_EQ(fs::path(folder).filename().string().rfind("update-", 0), 0u);
  EXPECT_EQ(args.substr(folder.size()),
            "/installer.run|--passive|--target|/opt/qn app|--wait-pid|4242|--start|--remove-installer|");
  EXPECT_EQ(mode, "700");
  EXPECT_EQ(fds, "clean");
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
}

TEST(RunInstaller, AnInstallerThatCannotStartIsAnErrorAndLeavesNothing) {
  TempDir dir;
  RunInstaller installer(dir.path() / "work", dir.path(), ::getpid());
  Status s = installer.install(std::string("\x7f" "ELF not really", 15));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text.rfind("cannot start the installer: ", 0), 0u) << s.error().text;
  EXPECT_TRUE(fs::is_empty(dir.path() / "work"));
}

TEST(RunInstaller, ThisProgramsFolderAndProcess) {
  TempDir dir;
  auto installer = RunInstaller::for_this_program(dir.path());
  ASSERT_TRUE(installer);
  const auto args = installer->arguments();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[2], fs::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_EQ(args[4], std::to_string(::getpid()));
}

}  // namespace
}  // namespace qn::test
