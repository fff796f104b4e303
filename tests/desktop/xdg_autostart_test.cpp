/*
 * Checks the login entry through the file it leaves on disk and through GLib's own reader of such
 * files. The helpers decode the written command as a session would and ask GLib whether it takes
 * the entry. The tests switch an entry on and off for a plain and an awkward program path, then
 * put hand-written or unreadable things in its place. Each test works in a temporary folder of its
 * own.
 */
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include "platform/xdg_autostart.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

// The command a desktop session would run for the entry: the key file's
// string unescaping, field codes ("%%" is "%"), then the quoting rules.
std::vector<std::string> entry_command(const std::filesystem::path& file) {
  GKeyFile* kf = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  std::string line = exec ? exec : "";
  g_free(exec);
  g_key_file_free(kf);
  // The search resumes after the percent sign that is kept, so pairs are not joined across it:
  // "%%%%" gives "%%", not "%".
  for (std::size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
  gchar** argv = nullptr;
  std::vector<std::string> out;
  // A line that breaks the quoting rules leaves the list empty, which then differs from every
  // expected command.
  if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    g_strfreev(argv);
  }
  return out;
}

// Whether GLib's desktop sessions take the entry at all: they skip one
// whose program they cannot find.
bool glib_loads(const std::filesystem::path& file) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (info == nullptr) return false;
  g_object_unref(info);
  return true;
}

TEST(XdgAutostart, EntryStartsTheProgramWithTheAutostartArgument) {
  test::TempDir tmp;
  struct Case {
    std::string folder;
    std::vector<std::string> before;  // what runs the program
  };
  const Case cases[] = {
      {"bin", {}},
      {"odd dir/q\"u$o`te\\100%x/q\tp", {"env"}},
  };
  for (const auto& c : cases) {
    const std::string exe = (tmp.path() / c.folder / "qn-varnolt-desktop").string();
    SCOPED_TRACE(exe);
    std::filesystem::create_directories(tmp.path() / c.folder);
    std::ofstream(exe) << "#!/bin/sh\n";
    // GLib looks for an executable file, so without these mode bits the plain case would not load.
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    XdgAutostart login(tmp.path() / "autostart", exe, "com.varnolt.qn.desktop");
    EXPECT_FALSE(*login.is_enabled());
    ASSERT_TRUE(login.enable());
    EXPECT_TRUE(*login.is_enabled());
    // The id ends in .desktop already and the suffix is still added, hence the doubled ending.
    EXPECT_EQ(login.entry_path(), tmp.path() / "autostart" / "com.varnolt.qn.desktop.desktop");
    std::vector<std::string> command = c.before;
    command.insert(command.end(), {exe, "--autostart"});
    EXPECT_EQ(entry_command(login.entry_path()), command);
    EXPECT_TRUE(glib_loads(login.entry_path()));
    ASSERT_TRUE(login.enable());  // twice is fine
    ASSERT_TRUE(login.disable());
    EXPECT_FALSE(*login.is_enabled());
    EXPECT_TRUE(login.disable());  // removing a missing entry succeeds
  }
}

TEST(XdgAutostart, EntriesSwitchedOffByHandDoNotCount) {
  test::TempDir tmp;
  XdgAutostart login(tmp.path(), "/bin/qn", "qn");
  // Each pass truncates the entry, so the two switches are tested one at a time.
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::ofstream(login.entry_path()) << "[Desktop Entry]\nType=Application\nExec=/bin/qn --autostart\n" << line << "\n";
    EXPECT_FALSE(*login.is_enabled()) << line;
  }
  // A folder in the way of the entry: the change fails with a text.
  XdgAutostart blocked(tmp.path() / "autostart-file", "/bin/qn", "qn");
  std::ofstream(tmp.path() / "autostart-file") << "x";
  Status s = blocked.enable();
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().text.empty());
}

TEST(XdgAutostart, AnEntryThatIsNoSmallFileIsUnreadableAtOnce) {
  test::TempDir tmp;
  XdgAutostart login(tmp.path(), "/bin/qn", "qn");
  const auto outside = tmp.path() / "elsewhere.desktop";
  std::ofstream(outside) << "[Desktop Entry]\nType=Application\nExec=/bin/other\n";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<bool> enabled;  // none: unreadable
  };
  // A FIFO without a writer blocks a plain open for reading, so a reader that does not guard
  // against it would hang here.
  const Case cases[] = {
      {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, std::nullopt},
      {"huge file",
       [](const auto& p) {
         std::ofstream(p) << "[Desktop Entry]\n";
         // Growing the file writes no data, so where sparse files are supported it takes hardly
         // any disk.
         std::filesystem::resize_file(p, 500 * 1024 * 1024);
       },
       std::nullopt},
      {"link to an entry", [&](const auto& p) { std::filesystem::create_symlink(outside, p); }, true},
      {"dangling link", [&](const auto& p) { std::filesystem::create_symlink(tmp.path() / "gone", p); }, false},
  };
  for (const Case& c : cases) {
    // Clears what the last case made, a folder included; a link goes without its target, so the
    // outside entry survives.
    std::filesystem::remove_all(login.entry_path());
    c.make(login.entry_path());
    const Result<bool> r = login.is_enabled();
    if (c.enabled) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text;
      // A dangling link counts as no entry: it must give false, not an error.
      EXPECT_EQ(*r, *c.enabled) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().text.starts_with("could not read " + login.entry_path().string() + ": ")) << r.error().text;
    }
  }
}

}  // namespace
}  // namespace qn
