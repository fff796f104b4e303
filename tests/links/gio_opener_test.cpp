// The GIO opener with a stand-in browser registered for http and https in a
// private set of desktop folders (no mail program is registered).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/gtk/gio_opener.h"
#include "test_support/temp_dir.h"
#include "test_support/files.h"

namespace qn {
namespace {

// The browser script runs as a process of its own and may finish after open_url has returned, so
// this polls for up to 200 times 25 ms, or 5 seconds.
std::string read_when_there(const std::filesystem::path& path) {
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return test::read_text(path);
}

TEST(GioOpener, HandsWebAddressesToTheDefaultHandlerAndNothingElse) {
  test::TempDir home;
  const auto apps = home.path() / "data" / "applications";
  const auto config = home.path() / "config";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(config);
  const auto opened = home.path() / "opened";
  const auto browser = home.path() / "browser.sh";
  // The script writes to a side file and renames it, so the awaited file appears only once it is
  // complete. Its printf adds no newline, which allows an exact comparison.
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened.string() << ".tmp && mv "
                         << opened.string() << ".tmp " << opened.string() << "\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  std::ofstream(apps / "stand-in-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                          << "x-scheme-handler/http=stand-in-browser.desktop\n"
                                          << "x-scheme-handler/https=stand-in-browser.desktop\n"
                                          << "x-scheme-handler/file=stand-in-browser.desktop\n";
  // GIO reads these once, at its first lookup in the process.
  test::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
  // The system-wide folders point to the private ones too, which keeps the machine's installed
  // programs, such as a mail client, out of the lookup.
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", (home.path() / "data").string());
  test::ScopedEnv config_home("XDG_CONFIG_HOME", config.string());
  test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", config.string());

  GioOpener opener;
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "qnvarnolt://open", "no scheme"}) {
    auto result = opener.open_url(refused);
    EXPECT_FALSE(result) << refused;
  }
  EXPECT_FALSE(std::filesystem::exists(opened));

  // With no handler registered the failure must come back as an error with a text.
  auto mail = opener.open_url("mailto:someone@example.com");
  ASSERT_FALSE(mail);
  EXPECT_FALSE(mail.error().text.empty());

  ASSERT_TRUE(opener.open_url("HTTPS://qn.varnolt.example/a?b=c d"));
  // The scheme is matched without regard to case, yet the address arrives unchanged, with its
  // capitals and its space, as one argument.
  EXPECT_EQ(read_when_there(opened), "HTTPS://qn.varnolt.example/a?b=c d");
}

}  // namespace
}  // namespace qn
