/*
 * Pins down the saved state file: how its text is parsed, how it is laid out, and how it is
 * replaced on disk. Parsing has two levels of failure: a text that is not one well-formed object
 * gives nothing, while a wrong member inside a good object falls back alone. The write tests use
 * the recorded fsync calls to check the order of steps, and put obstacles in the way of the
 * folder, the file and its temporary.
 */
#include "web_updates/saved_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "web_updates/fs_calls.h"
#include "web_updates/bundle_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// The paths this program flushed since the last call.
std::vector<std::string> take_synced() {
  std::vector<std::string> synced;
  // Taking the calls empties the whole list, so renames noted in between are dropped here as well.
  for (const auto& call : test::take_fs_calls()) {
    if (call.starts_with("fsync ")) synced.push_back(call.substr(6));
  }
  return synced;
}

TEST(SavedState, ReadsMembersInAnyOrderWithDefaults) {
  auto s = parse_saved_state(R"({"active":"12"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Saved{"12", std::nullopt, false, 0, {}}));

  // 4294967295 is the largest 32-bit count. "+11" counts as a version and is kept as written, and
  // an unknown member is skipped.
  s = parse_saved_state(
      " {\"bad\":[\"3\",\"4\"],\"loads\":4294967295,\"extra\":{\"x\":[1,{}]},\"started\":true,"
      "\"previous\":\"+11\",\"active\":null}\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Saved{std::nullopt, "+11", true, 4294967295u, {"3", "4"}}));
}

TEST(SavedState, UnreadableFilesGiveNothing) {
  const char* cases[] = {
      "",
      "[]",
      "null",
      R"({"active":"12"} x)",
      R"({"active":"12","active":"13"})",
      R"({"extra":{"k":1,"k":2}})",  // a repeat anywhere makes the file unreadable
  };
  for (const char* text : cases) EXPECT_FALSE(parse_saved_state(text)) << text;
}

// One mistyped member takes its default; the others stand, so that a
// refused bundle is never served, downloaded or activated again.
TEST(SavedState, AMistypedMemberTakesItsDefaultAndTheRestStands) {
  // Every member differs from its default, so a fallback in any of them shows up in the
  // comparison.
  const Saved whole{"13", "12", true, 2, {"9", "11"}};
  struct Case {
    const char* member;
    const char* value;
    std::function<void(Saved&)> want;  // from `whole`
  };
  // 4294967296 is one past 32 bits. 1e3 is a whole number by value, but the JSON library holds it
  // as floating point and writes 1000.0, so it reads as 0 like 1.5 does.
  const Case cases[] = {
      {"active", "12", [](Saved& s) { s.active.reset(); }},
      {"active", "[\"13\"]", [](Saved& s) { s.active.reset(); }},
      {"previous", "false", [](Saved& s) { s.previous.reset(); }},
      {"started", "\"yes\"", [](Saved& s) { s.started = false; }},
      {"started", "null", [](Saved& s) { s.started = false; }},
      {"started", "1", [](Saved& s) { s.started = false; }},
      {"loads", "-1", [](Saved& s) { s.loads = 0; }},
      {"loads", "1.5", [](Saved& s) { s.loads = 0; }},
      {"loads", "1e3", [](Saved& s) { s.loads = 0; }},
      {"loads", "4294967296", [](Saved& s) { s.loads = 0; }},
      {"loads", "\"1\"", [](Saved& s) { s.loads = 0; }},
      {"bad", "null", [](Saved& s) { s.bad.clear(); }},
      {"bad", "\"9\"", [](Saved& s) { s.bad.clear(); }},
      // In the list only what is not a text goes; a repeat is kept once.
      {"bad", R"(["9",1,null,["11"],"11","9"])", [](Saved&) {}},
  };
  for (const auto& c : cases) {
    // Starting from formatted output leaves one odd member per case. The dump is compact and
    // sorted by key, so the parser also sees a layout that the formatter never writes.
    nlohmann::json file = nlohmann::json::parse(format_saved_state(whole));
    file[c.member] = nlohmann::json::parse(c.value);
    const std::string text = file.dump();
    Saved want = whole;
    c.want(want);
    EXPECT_EQ(parse_saved_state(text), want) << text;
  }
}

// Versions name folders: a text that is no version reads as none, and the
// rest of the file stands, the refused versions above all.
TEST(SavedState, AVersionTextThatIsNoVersionReadsAsNoneAndTheRestStands) {
  struct Case {
    const char* text;
    Saved saved;
  };
  // "../.." and "/etc" would lead out of the root if used as folder names. The list of refused
  // versions is looser: "x" is no version, yet it stays because it is a text.
  const Case cases[] = {
      {R"({"active":"../..","previous":"11","started":true,"loads":2,"bad":["13"]})",
       Saved{std::nullopt, "11", true, 2, {"13"}}},
      {R"({"active":"13","previous":"/etc","bad":["12"]})", Saved{"13", std::nullopt, false, 0, {"12"}}},
      {R"({"active":"","previous":"1.2","bad":["12","x"]})", Saved{std::nullopt, std::nullopt, false, 0, {"12", "x"}}},
  };
  for (const auto& c : cases) {
    const auto s = parse_saved_state(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(*s, c.saved) << c.text;
  }
}

TEST(SavedState, WritesTheExactLayout) {
  // Two spaces per level, an empty list on one line, and no newline after the closing brace.
  EXPECT_EQ(format_saved_state(Saved{}),
            "{\n  \"active\": null,\n  \"previous\": null,\n  \"started\": false,\n  \"loads\": 0,\n  \"bad\": []\n}");
  EXPECT_EQ(format_saved_state(Saved{"13", "12", true, 2, {"9", "1\"0"}}),
            "{\n  \"active\": \"13\",\n  \"previous\": \"12\",\n  \"started\": true,\n  \"loads\": 2,\n"
            "  \"bad\": [\n    \"9\",\n    \"1\\\"0\"\n  ]\n}");
  const Saved round{"1", std::nullopt, false, 3, {"2"}};
  EXPECT_EQ(parse_saved_state(format_saved_state(round)), round);
}

TEST(SavedState, WriteReplacesTheFileThroughTheTemporary) {
  test::TempDir tmp;
  // Neither folder exists yet, so the write has to create both.
  const auto root = tmp.path() / "deep" / "web";
  ASSERT_TRUE(write_saved_state(root, Saved{"5", std::nullopt, false, 1, {}}));
  EXPECT_EQ(test::read_text(root / "state.json"), format_saved_state(Saved{"5", std::nullopt, false, 1, {}}));
  EXPECT_FALSE(fs::exists(root / "state.json.tmp"));

  // The new file is flushed before the rename, the folder after it: only
  // then does the new state survive a power loss.
  take_synced();
  ASSERT_TRUE(write_saved_state(root, Saved{"6", std::nullopt, false, 0, {"5"}}));
  // Each path is read from the open descriptor at the moment of the flush, so seeing
  // state.json.tmp here proves that the rename had not happened yet.
  const std::vector<std::string> flushed{(root / "state.json.tmp").string(), root.string()};
  EXPECT_EQ(take_synced(), flushed);

}

TEST(SavedState, AWriteThatCannotHappenSaysWhyAndKeepsTheOldFile) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    // Runs inside the loop right before its write; the cases use separate roots, so they do not
    // disturb each other.
    std::function<fs::path()> arrange;  // gives the root
    const char* cause;
  };
  // A file cannot be renamed over a folder, which stops the second case at its last step. In the
  // third, the folder on the temporary's name is not empty, so it cannot be removed like a
  // leftover file.
  const Case cases[] = {
      {"root a file",
       [&] {
         test::write_file(tmp.path() / "file", "x");
         return tmp.path() / "file";
       },
       "could not make the folder"},
      {"state.json a folder",
       [&] {
         fs::create_directories(tmp.path() / "a" / "state.json" / "x");
         return tmp.path() / "a";
       },
       "could not replace"},
      {"state.json.tmp a folder",
       [&] {
         test::write_file(tmp.path() / "b" / "state.json", "old");
         fs::create_directories(tmp.path() / "b" / "state.json.tmp" / "x");
         return tmp.path() / "b";
       },
       "could not create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = c.arrange();
    Status s = write_saved_state(root, Saved{"5", std::nullopt, false, 1, {}});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text.find(c.cause), std::string::npos) << s.error().text;
  }
  // The first and third failures come before anything is replaced, so the old contents must be
  // intact.
  EXPECT_EQ(test::read_text(tmp.path() / "file"), "x");
  EXPECT_EQ(test::read_text(tmp.path() / "b" / "state.json"), "old");
}

TEST(SavedState, WhatHoldsTheTemporaryNameIsReplacedNeverFollowedOrWaitedOn) {
  test::TempDir tmp;
  const auto root = tmp.path() / "web";
  fs::create_directories(root);
  const auto outside = tmp.path() / "outside.txt";
  test::write_file(outside, "keep");
  const Saved saved{"8", std::nullopt, false, 0, {}};
  // Writing through the first link would overwrite outside.txt, and through the second it would
  // create new-outside.txt. Opening the FIFO for writing would block until a reader came, so the
  // test would hang rather than fail.
  const std::vector<std::function<void(const fs::path&)>> occupants = {
      [&](const fs::path& p) { fs::create_symlink(outside, p); },
      [&](const fs::path& p) { fs::create_symlink(tmp.path() / "new-outside.txt", p); },
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) { test::write_file(p, "leftover"); },
  };
  for (const auto& occupy : occupants) {
    // Without this, the file from the previous pass could satisfy the checks below.
    fs::remove(root / "state.json");
    occupy(root / "state.json.tmp");
    EXPECT_TRUE(write_saved_state(root, saved));
    EXPECT_EQ(parse_saved_state(test::read_text(root / "state.json")), saved);
    // symlink_status looks at the name itself; a plain exists would follow the dangling link and
    // report nothing there even if the link had been left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "state.json.tmp")));
  }
  EXPECT_EQ(test::read_text(outside), "keep");
  EXPECT_FALSE(fs::exists(tmp.path() / "new-outside.txt"));
}

}  // namespace
}  // namespace qn
