/*
 * Checks the install and settings records from JSON text to struct, back to text, and on disk. The
 * reader tests run tables in which a mistyped member falls back to its default, while a broken
 * document or a repeated known key makes the whole read fail. The writer test fixes the exact
 * bytes. The RecordFiles tests save into a fresh TempDir and look at what is left there: whole
 * content, no extra file, permission bits, links still in place, or an error that names its cause.
 * They use POSIX calls such as fork, chmod and stat.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "desktop/records.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

struct InstallCase {
  const char* name;
  const char* text;
  std::optional<InstallRecord> want;  // none: unreadable
};

// Two grades of damage are told apart. A bad value costs only its own member: 9223372036854775808
// is one above INT64_MAX, so firstSeen becomes 0 while installId stays "pc-1". Even 1.0 counts as
// mistyped, since a fraction is refused by its form and not by its value.
TEST(InstallRecordReader, FollowsTheRecordRules) {
  const InstallCase cases[] = {
      {"full", R"({"installId":"pc-1","firstSeen":12,"version":"0.2.4","activeDay":"2026-01-02"})",
       InstallRecord{"pc-1", 12, "0.2.4", "2026-01-02"}},
      {"missing keys take defaults", R"( {"installId":"pc-1"} )", InstallRecord{"pc-1", 0, "", ""}},
      {"empty object", "{}", InstallRecord{}},
      {"negative firstSeen", R"({"firstSeen":-5})", InstallRecord{"", -5, "", ""}},
      {"i64 max", R"({"firstSeen":9223372036854775807})", InstallRecord{"", INT64_MAX, "", ""}},
      {"unknown keys with any value", R"({"x":[1,{"a":2}],"installId":"a","y":{"z":null}})",
       InstallRecord{"a", 0, "", ""}},
      // One mistyped member takes its default; the others stand.
      {"fraction", R"({"installId":"pc-1","firstSeen":1.5,"version":"v"})", InstallRecord{"pc-1", 0, "v", ""}},
      {"whole fraction", R"({"installId":"pc-1","firstSeen":1.0})", InstallRecord{"pc-1", 0, "", ""}},
      {"exponent", R"({"installId":"pc-1","firstSeen":1e3})", InstallRecord{"pc-1", 0, "", ""}},
      {"string number", R"({"installId":"pc-1","firstSeen":"12"})", InstallRecord{"pc-1", 0, "", ""}},
      {"null number", R"({"installId":"pc-1","firstSeen":null})", InstallRecord{"pc-1", 0, "", ""}},
      {"above i64", R"({"installId":"pc-1","firstSeen":9223372036854775808})", InstallRecord{"pc-1", 0, "", ""}},
      {"null id", R"({"installId":null,"firstSeen":7,"activeDay":"2026-01-02"})", InstallRecord{"", 7, "", "2026-01-02"}},
      {"number as version", R"({"installId":"pc-1","version":2})", InstallRecord{"pc-1", 0, "", ""}},
      {"object as day", R"({"installId":"pc-1","activeDay":{"a":1}})", InstallRecord{"pc-1", 0, "", ""}},
      {"known key twice", R"({"installId":"a","installId":"a"})", std::nullopt},
      {"trailing bytes", R"({"installId":"a"}x)", std::nullopt},
      {"truncated", R"({"installId":"a")", std::nullopt},
      {"array", "[]", std::nullopt},
      {"empty file", "", std::nullopt},
      {"key case matters", R"({"InstallId":"a"})", InstallRecord{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<InstallRecord> got = read_install_record(c.text);
    // Has to hold before *got is read below; a row that disagrees ends the test here.
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// closeToTray has three states, and both null and a mistyped value give the unset one,
// std::nullopt. toldAboutTray has two, so null or 1 gives false. As in the install record, a
// repeated key fails the read even when both values agree.
TEST(SettingsReader, FollowsTheRecordRules) {
  struct Case {
    const char* text;
    std::optional<Settings> want;
  };
  const Case cases[] = {
      {R"({"closeToTray":null,"toldAboutTray":true})", Settings{std::nullopt, true}},
      {R"({"closeToTray":false})", Settings{false, false}},
      {R"({"closeToTray":true})", Settings{true, false}},
      {"{}", Settings{}},
      {R"({"closeToTray":false,"toldAboutTray":null})", Settings{false, false}},
      {R"({"closeToTray":false,"toldAboutTray":1})", Settings{false, false}},
      {R"({"closeToTray":"false","toldAboutTray":true})", Settings{std::nullopt, true}},
      {R"({"closeToTray":0,"toldAboutTray":true})", Settings{std::nullopt, true}},
      {R"({"closeToTray":false,"closeToTray":false})", std::nullopt},
      {"not json", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Settings> got = read_settings(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(RecordWriter, WritesTheExactLayout) {
  // Fixes two-space indents, the key order and no newline after the last brace. Quote, backslash
  // and newline are escaped, while the three bytes of the Thai letter go out as they are.
  EXPECT_EQ(install_record_text(InstallRecord{"pc-\"x\\", -7, "0.2.5", "\xe0\xb8\x81\n"}),
            "{\n  \"installId\": \"pc-\\\"x\\\\\",\n  \"firstSeen\": -7,\n  \"version\": \"0.2.5\",\n"
            "  \"activeDay\": \"\xe0\xb8\x81\\n\"\n}");
  // An unset choice is written as null rather than left out, and reads back as unset.
  EXPECT_EQ(settings_text(Settings{}), "{\n  \"closeToTray\": null,\n  \"toldAboutTray\": false\n}");
  EXPECT_EQ(settings_text(Settings{false, true}), "{\n  \"closeToTray\": false,\n  \"toldAboutTray\": true\n}");
  InstallRecord r{"pc-0123", INT64_MIN, "v", ""};
  // INT64_MIN has no positive counterpart in 64 bits, so a reader that parsed the digits first and
  // negated afterwards would lose it.
  EXPECT_EQ(*read_install_record(install_record_text(r)), r);
}

TEST(RecordFiles, ReplaceWholeAndLeaveNoTemporaryFile) {
  test::TempDir tmp;
  auto dir = tmp.path() / "a" / "b";
  auto file = app_data_file(dir, kSettingsFile);
  ASSERT_TRUE(file);
  // Neither a nor b existed before: asking for the file's path makes the folder and its parents.
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ASSERT_TRUE(save_settings(dir, Settings{true, true}));
  ASSERT_TRUE(save_settings(dir, Settings{false, false}));
  EXPECT_EQ(*read_whole_file(*file), settings_text(Settings{false, false}));
  // The one entry is settings.json; a temporary file left by either save would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // No data folder is an error value here, not a path relative to the working directory.
  EXPECT_FALSE(app_data_file(std::nullopt, kSettingsFile));
  // A folder that cannot be made: a file stands in the way.
  std::ofstream(tmp.path() / "plain") << "x";
  EXPECT_FALSE(app_data_file(tmp.path() / "plain" / "sub", kSettingsFile));
}

// A child process saves two records in turn without pause and is killed at a different moment each
// round, from 2 ms in round 0 to 15.3 ms (2000 + 19 * 700 microseconds) in round 19. Whatever the
// moment, the file must hold one of the two records whole.
TEST(RecordFiles, SurviveAKillAtAnyMoment) {
  test::TempDir tmp;
  const InstallRecord a{"pc-aaaa", 1, "0.2.4", ""};
  const InstallRecord b{"pc-bbbb", 2, "0.2.5", "2026-12-17"};
  // Saved before the first fork, so there is a file to read even if a child dies before its first
  // save.
  ASSERT_TRUE(save_install_record(tmp.path(), a));
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end, so the child never returns into the test runner and stops only by the
      // signal. Even turns write b, odd ones a.
      for (int i = 0;; ++i) (void)save_install_record(tmp.path(), i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 700));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing writes to the file while it is read.
    Result<InstallRecord> read = read_install_record(*read_whole_file(tmp.path() / kInstallFile));
    ASSERT_TRUE(read.ok()) << "round " << round;
    // A mix, such as the id of a with the day of b, would parse well and still fail here.
    EXPECT_TRUE(*read == a || *read == b);
  }
}

TEST(RecordFiles, WriteFailureIsAnErrorValue) {
  test::TempDir tmp;
  // This lower-level writer does not make the missing folder, and its error has to name the path.
  // save_install_record, called below, does make the folders.
  Status s = write_file_atomically(tmp.path() / "missing" / "install.json", "{}");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("missing"), std::string::npos);
  EXPECT_TRUE(save_install_record(tmp.path() / "missing" / "deeper", InstallRecord{}));  // made on demand
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "missing" / "deeper" / kInstallFile));
}

TEST(RecordFiles, AnUnsaveableRecordSaysWhy) {
  struct Case {
    const char* name;
    // Gets the path of a data folder that does not exist yet and puts the obstacle in place.
    void (*arrange)(const std::filesystem::path& dir);
    const char* cause;
  };
  const Case cases[] = {
      {"settings.json a folder",
       [](const std::filesystem::path& dir) { std::filesystem::create_directories(dir / kSettingsFile / "x"); },
       "Is a directory"},
      {"settings.json a dangling link",
       [](const std::filesystem::path& dir) {
         // The link points into a folder, gone, that does not exist, so following it cannot help.
         // A link whose target folder exists does work, as SavingKeepsTheModeAndWritesThroughALink
         // shows.
         std::filesystem::create_directories(dir);
         std::filesystem::create_symlink(dir / "gone" / "settings.json", dir / kSettingsFile);
       },
       "No such file or directory"},
      {"the folder a file", [](const std::filesystem::path& dir) { test::write_file(dir, "x"); }, "could not make the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const auto dir = tmp.path() / "data";
    c.arrange(dir);
    Status saved = save_settings(dir, Settings{false, true});
    ASSERT_FALSE(saved);
    // The cause is searched for as a part of the text, so the wording around it may change.
    EXPECT_NE(saved.error().text.find(c.cause), std::string::npos) << saved.error().text;
  }
  EXPECT_FALSE(save_install_record(std::nullopt, InstallRecord{}));
}

TEST(RecordFiles, AnUnreadableRecordBecomesReadableAgain) {
  // A record the user (or a copy) left without read access would be
  // unreadable at every start, and so a new install id each time.
  test::TempDir tmp;
  test::write_file(tmp.path() / kInstallFile, "{}");
  // Read access for the group and none for the owner, who runs the program.
  ASSERT_EQ(::chmod((tmp.path() / kInstallFile).c_str(), 0040), 0);
  ASSERT_TRUE(save_install_record(tmp.path(), InstallRecord{"pc-1", 0, "v", ""}));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / kInstallFile).c_str(), &st), 0);
  // The old 0040 is kept and the owner's 0600 is added, which gives 0640. The mask drops the file
  // type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(RecordFiles, SavingKeepsTheModeAndWritesThroughALink) {
  test::TempDir tmp;
  const auto kept = tmp.path() / "dotfiles" / "settings.json";
  test::write_file(kept, "{}");
  // These bits must come out of the save unchanged, or private settings could become readable to
  // others.
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  const auto dir = tmp.path() / "config";
  std::filesystem::create_directories(dir);
  // A relative link is resolved from the folder it lies in, so ../dotfiles seen from config is the
  // dotfiles folder beside it.
  std::filesystem::create_symlink("../dotfiles/settings.json", dir / kSettingsFile);
  // A link to a file not made yet is followed too.
  std::filesystem::create_symlink(tmp.path() / "dotfiles" / "install.json", dir / kInstallFile);

  ASSERT_TRUE(save_settings(dir, Settings{false, true}));
  ASSERT_TRUE(save_install_record(dir, InstallRecord{"pc-1", 0, "0.2.5", ""}));

  // Renaming a new file onto the link's own path would turn the link into a plain file and leave
  // the target stale.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / kSettingsFile));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / kInstallFile));
  EXPECT_EQ(test::read_text(kept), settings_text(Settings{false, true}));
  EXPECT_EQ(test::read_text(tmp.path() / "dotfiles" / kInstallFile), install_record_text({"pc-1", 0, "0.2.5", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The two records and nothing else: a temporary file made beside the link's target must be gone
  // as well.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path() / "dotfiles"), {}), 2);
}

}  // namespace
}  // namespace qn
