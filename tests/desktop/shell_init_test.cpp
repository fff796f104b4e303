/*
 * Starts the shell on a FakeShellHost over a prepared data folder and checks what init makes of
 * it. Each case writes its files and sets the fakes first, calls init, then compares three places:
 * the info given to the page, the records in memory and the files on disk. Init writes
 * install.json back but leaves settings.json untouched. The last tests cover failures around init,
 * which leave usable defaults, and the hash behind the install id.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/file_read.h"
#include "context/config.h"
#include "desktop/install_id.h"
#include "desktop/records.h"
#include "desktop/shell.h"
#include "fake_shell_host.h"
#include "test_support/temp_dir.h"
#include "test_support/files.h"

namespace qn {
namespace {

// A std::string, so that it can be joined into the JSON text of a case.
const std::string kRunning(kAppVersion);


// Reads the file without checking for errors, so call it only after an init that could save.
InstallRecord stored_install(const std::filesystem::path& dir) {
  return *read_install_record(*read_whole_file(dir / kInstallFile));
}

// A non-empty stored id is kept along with its firstSeen; an empty, mistyped or unreadable one is
// replaced and counts as a first run. For example, "pc-old" with version "0.2.4" keeps its id,
// reports an update from "0.2.4" and is written back with the running version.
TEST(ShellInit, InstallRecordDecidesIdFirstRunAndUpdatedFrom) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no install.json
    bool new_id;
    // None means no update took place: a new id or the same version. An empty string is an update
    // from a record that named no version.
    std::optional<std::string> updated_from;
    std::string active_day;  // as written back
    std::int64_t first_seen; // as written back when the id is kept
  };
  const Case cases[] = {
      {"no file", std::nullopt, true, std::nullopt, "", 0},
      {"older version, sparse", R"({"installId":"pc-old","version":"0.2.4"})", false, "0.2.4", "", 0},
      {"same version", R"({"installId":"pc-old","firstSeen":77,"version":")" + kRunning + R"(","activeDay":"2026-01-01"})",
       false, std::nullopt, "2026-01-01", 77},
      {"no version key", R"({"installId":"pc-old"})", false, "", "", 0},
      {"empty id keeps the active day", R"({"installId":"","activeDay":"2026-02-03"})", true, std::nullopt,
       "2026-02-03", 0},
      // A mistyped member takes its default; the id and the rest stand.
      {"fraction", R"({"installId":"pc-old","firstSeen":1.5,"activeDay":"2026-02-03"})", false, "", "2026-02-03", 0},
      {"string number", R"({"installId":"pc-old","firstSeen":"1","version":"0.2.4"})", false, "0.2.4", "", 0},
      {"number as id", R"({"installId":7,"activeDay":"2026-02-03"})", true, std::nullopt, "2026-02-03", 0},
      {"duplicate key", R"({"installId":"pc-old","installId":"pc-old"})", true, std::nullopt, "", 0},
      {"unknown keys", R"({"x":[1,2],"installId":"pc-old","y":{"a":1},"version":"0.1.0"})", false, "0.1.0", "", 0},
      {"not json", "\x01garbage", true, std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    if (c.file) test::write_file(tmp.path() / kInstallFile, *c.file);
    test::FakeShellHost app(tmp.path());
    // Taken on both sides of init, so that a new firstSeen can be checked as a range without a
    // fake clock.
    const std::int64_t before = unix_time_ms();
    ASSERT_TRUE(app.shell().init(app, false));
    const std::int64_t after = unix_time_ms();
    DesktopInfo info = app.shell().info.copy();
    // Read from disk, so the comparison with the install record in memory below shows that the two
    // agree.
    InstallRecord written = stored_install(tmp.path());
    EXPECT_EQ(info.first_run, c.new_id);
    EXPECT_EQ(info.updated_from, c.updated_from);
    EXPECT_EQ(info.version, kRunning);
    EXPECT_EQ(info.install_id, written.install_id);
    EXPECT_EQ(written.version, kRunning);
    EXPECT_EQ(written.active_day, c.active_day);
    EXPECT_EQ(app.shell().install.copy(), written);
    if (c.new_id) {
      EXPECT_TRUE(std::regex_match(written.install_id, std::regex("pc-[0-9a-f]{32}"))) << written.install_id;
      EXPECT_GE(written.first_seen, before);
      EXPECT_LE(written.first_seen, after);
    } else {
      EXPECT_EQ(written.install_id, "pc-old");
      // A kept id keeps its firstSeen even when that is 0; the current time is not filled in.
      EXPECT_EQ(written.first_seen, c.first_seen);
    }
  }
}

// Both starts share one folder but not the host, so the id can reach the second start only through
// install.json.
TEST(ShellInit, TheIdStaysAcrossStarts) {
  test::TempDir tmp;
  std::string id;
  for (int start = 0; start < 2; ++start) {
    test::FakeShellHost app(tmp.path());
    ASSERT_TRUE(app.shell().init(app, false));
    DesktopInfo info = app.shell().info.copy();
    // The comparison below means something only from the second start on, since the first one sets
    // the value.
    if (start == 0) id = info.install_id;
    EXPECT_EQ(info.install_id, id);
    EXPECT_EQ(info.first_run, start == 0);
    EXPECT_FALSE(info.updated_from);
  }
  std::string text = *read_whole_file(tmp.path() / kInstallFile);
  EXPECT_EQ(text.back(), '}');
  // The 17 characters are brace and newline (2), indent (2), the quoted key (11), then colon and
  // space (2).
  EXPECT_EQ(text.substr(0, 17), "{\n  \"installId\": ");
}

// info holds the value in force and settings the stored one: an unset or unreadable choice counts
// as on in info but stays unset in settings.
TEST(ShellInit, SettingsGiveCloseToTrayAndStayUnwritten) {
  struct Case {
    std::optional<std::string> file;
    bool close_to_tray;
    Settings stored;
  };
  const Case cases[] = {
      {std::nullopt, true, Settings{}},
      {R"({"closeToTray":null})", true, Settings{}},
      {R"({"closeToTray":false,"toldAboutTray":true})", false, Settings{false, true}},
      {R"({"closeToTray":true})", true, Settings{true, false}},
      {"not json", true, Settings{}},
      {R"({"closeToTray":false,"closeToTray":false})", true, Settings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    test::TempDir tmp;
    if (c.file) test::write_file(tmp.path() / kSettingsFile, *c.file);
    test::FakeShellHost app(tmp.path());
    ASSERT_TRUE(app.shell().init(app, false));
    EXPECT_EQ(app.shell().info.copy().close_to_tray, c.close_to_tray);
    EXPECT_EQ(app.shell().settings.copy(), c.stored);
    if (c.file) {
      // Byte for byte, even for text that is not JSON: a start does not repair or replace the
      // user's file.
      EXPECT_EQ(*read_whole_file(tmp.path() / kSettingsFile), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(tmp.path() / kSettingsFile));
    }
  }
}

// An argument equal to --autostart wins over a link, and a link wins over the icon. The match is
// exact: with a trailing space the argument no longer counts, so that row falls back to "link".
TEST(ShellInit, LaunchKindAndAutostartArgument) {
  struct Case {
    std::vector<std::string> args;
    // Handed to init as a flag; this, not the argument list, decides about the link, as the row
    // with the trailing space has no link among its arguments.
    bool link;
    const char* how;
  };
  const Case cases[] = {
      {{"/bin/qn"}, false, "icon"},
      {{"/bin/qn", "qnvarnolt://x"}, true, "link"},
      {{"/bin/qn", "--autostart", "qnvarnolt://x"}, true, "autostart"},
      {{"--autostart"}, false, "autostart"},  // the program path counts too
      {{"/bin/qn", "--autostart=1"}, false, "icon"},
      {{"/bin/qn", "--Autostart"}, false, "icon"},
      {{"/bin/qn", "--autostart "}, true, "link"},
      {{"/bin/qn", "-autostart"}, false, "icon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    test::TempDir tmp;
    test::FakeShellHost app(tmp.path());
    // Has to be set before init, which reads the arguments.
    app.argv = c.args;
    ASSERT_TRUE(app.shell().init(app, c.link));
    EXPECT_EQ(app.shell().info.copy().how, c.how);
  }
}

TEST(ShellInit, FillsTheRestAndBuildsTheTray) {
  test::TempDir tmp;
  test::FakeShellHost app(tmp.path());
  // Set before init, so the entry found at the start shows up both in info and as the menu's check
  // mark.
  app.autostart_.entry = true;
  ASSERT_TRUE(app.shell().init(app, false));
  DesktopInfo info = app.shell().info.copy();
  EXPECT_TRUE(info.autostart);
  EXPECT_FALSE(info.reported);
  EXPECT_TRUE(app.shell().thai.load());
  EXPECT_FALSE(app.shell().quitting.load());
  ASSERT_TRUE(app.tray_.spec);
  EXPECT_EQ(app.tray_.spec->id, "qn");
  EXPECT_EQ(app.tray_.spec->tooltip, "QN VARNOLT");
  EXPECT_FALSE(app.tray_.spec->menu_on_left_click);
  EXPECT_EQ(app.tray_.spec->icon.rgba, (std::vector<std::uint8_t>{1, 2, 3, 255}));
  // Entry 6 is the login switch: show, a separator, three playback items and another separator
  // come before it. The text is Thai because that is the language at the start.
  EXPECT_EQ(app.tray_.menu.at(6).text, "เปิดพร้อมการเข้าสู่ระบบ");
  EXPECT_TRUE(app.tray_.menu.at(6).checked);
}

TEST(ShellInit, FailuresAroundIt) {
  // The login facility does not answer: off. The tray cannot be made: the
  // error comes back and the state stays filled.
  test::TempDir tmp;
  test::FakeShellHost app(tmp.path());
  app.autostart_.fail_query = true;
  app.tray_.fail_create = true;
  Status s = app.shell().init(app, true);
  ASSERT_FALSE(s);
  // The tray's own error text comes back unchanged.
  EXPECT_EQ(s.error().text, "no tray");
  EXPECT_FALSE(app.shell().info.copy().autostart);
  EXPECT_EQ(app.shell().info.copy().how, "link");
  EXPECT_TRUE(app.shell().thai.load());

  // No folder at all, one that cannot be made, or an install.json that
  // cannot be replaced: defaults, and an id for this run alone, which is
  // no install's first run (else every start would count as one).
  std::ofstream(tmp.path() / "file") << "x";
  // A folder with something in it stands where install.json belongs, so no file can be put in its
  // place.
  std::filesystem::create_directories(tmp.path() / "blocked" / kInstallFile / "in-the-way");
  for (std::optional<std::filesystem::path> dir :
       {std::optional<std::filesystem::path>{}, std::optional{tmp.path() / "file" / "sub"},
        std::optional{tmp.path() / "blocked"}}) {
    // The tray of this host works, so init succeeds although nothing could be stored.
    test::FakeShellHost none(dir);
    ASSERT_TRUE(none.shell().init(none, false));
    EXPECT_FALSE(none.shell().info.copy().first_run);
    EXPECT_TRUE(std::regex_match(none.shell().info.copy().install_id, std::regex("pc-[0-9a-f]{32}")));
    EXPECT_TRUE(none.shell().info.copy().close_to_tray);
  }
}

TEST(InstallHash, HashesTimeXorSaltAndPidUnderTheKey) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  // 12 bytes: (salt ^ time) little-endian, then the pid little-endian.
  const unsigned char msg[12] = {0x03, 0x01, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
  const std::uint64_t want = siphash13_64(key, std::as_bytes(std::span(msg)));
  // 1 ^ 0x102 is 0x103, the bytes 03 01 at the front of msg; the pid 0x12345678 follows as 78 56
  // 34 12.
  EXPECT_EQ(install_hash_with(key, 1, 0x102, 0x12345678), want);
  // A negative third argument counts as 0, and 0x103 ^ 0 gives the same message and hash again.
  EXPECT_EQ(install_hash_with(key, 0x103, -1, 0x12345678), want);

  SipKey first = take_thread_hash_key();
  SipKey second = take_thread_hash_key();
  // Each take moves k0 on by one and leaves k1, so two ids made in the same millisecond by the
  // same process still hash under different keys.
  EXPECT_EQ(second.k0, first.k0 + 1);
  EXPECT_EQ(second.k1, first.k1);
  EXPECT_NE(make_install_id(), make_install_id());
}

}  // namespace
}  // namespace qn
