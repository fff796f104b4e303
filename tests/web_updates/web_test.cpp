/*
 * Follows the object that decides which web bundle a page gets: the built-in copy or a downloaded
 * version in a folder of its own. Tests put bundles and a saved state on disk, load the object,
 * and then check three views: what is served, what it holds in memory and what it wrote.
 * bundle(true) stands for a page load, which may change the served bundle and counts towards the
 * limit; bundle(false) stands for the page's further requests, which stay with what was decided.
 * Loading again plays a restart.
 */
#include "web_updates/web.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"
#include "web_updates/bundle_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using test::make_bundle;
using test::read_text;
using test::write_file;

// Version 10 is the line to pass: 11 and above are newer and may be served, while 10 itself may
// not.
const std::optional<std::string> kBuiltinJson = R"({"version":"10"})";

// Each test gets its own temporary data folder, so no state passes from one test to another.
class WebTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "web"; }
  // Takes the data folder and finds "web" below it, whereas the Web constructor is given the root
  // itself.
  std::unique_ptr<Web> load() { return Web::load(tmp_.path(), kBuiltinJson); }
  // A failed ASSERT returns from this helper only; the test itself goes on.
  void save(const Saved& s) { ASSERT_TRUE(write_saved_state(root(), s)); }
  // An unparsable file turns into the defaults, so comparing with any other state still fails.
  Saved on_disk() const { return parse_saved_state(read_text(root() / "state.json")).value_or(Saved{}); }
  // A null bundle means that the built-in copy is served.
  static std::string version_of(const std::shared_ptr<const Bundle>& b) { return b ? b->version : "builtin"; }

  test::TempDir tmp_;
};

TEST_F(WebTest, LoadReadsStateAndBuiltinVersionAndWritesNothing) {
  save(Saved{"12", "11", true, 0, {"9"}});
  auto web = load();
  EXPECT_EQ(web->builtin_version(), "10");
  EXPECT_EQ(web->root(), root());
  EXPECT_EQ(web->saved(), (Saved{"12", "11", true, 0, {"9"}}));

  // Broken files load as defaults and stay as they are.
  for (const char* text : {"", "{\"active\":\"12\",\"active\":\"12\"}", "{\"active\":\"../../x\"}"}) {
    write_file(root() / "state.json", text);
    web = load();
    EXPECT_EQ(web->saved(), Saved{}) << text;
    EXPECT_EQ(read_text(root() / "state.json"), text);
  }

  // A FIFO in its place (never opened for reading, which would block) and a
  // file over the cap read as the defaults too.
  fs::remove(root() / "state.json");
  ASSERT_EQ(::mkfifo((root() / "state.json").c_str(), 0600), 0);
  EXPECT_EQ(load()->saved(), Saved{});
  fs::remove(root() / "state.json");
  // The spaces lie inside the list, so the JSON is valid and names "12"; only the size makes it
  // read as the defaults.
  write_file(root() / "state.json", R"({"active":"12","bad":[)" + std::string(kMaxStateFileBytes, ' ') + "]}");
  EXPECT_EQ(load()->saved(), Saved{});

  EXPECT_EQ(Web::load(tmp_.path(), std::nullopt)->builtin_version(), "");
  EXPECT_EQ(Web::load(tmp_.path(), std::string(R"({"version":"x"})"))->builtin_version(), "");
}

TEST_F(WebTest, WithoutDataFolderEverythingIsBuiltinAndNothingTouchesDisk) {
  Web web(std::nullopt, "10", Saved{"12", std::nullopt, false, 0, {}});
  // The bundle is there and newer than 10, so the null results below come from the missing root
  // alone.
  make_bundle(root(), "12");
  EXPECT_EQ(web.bundle(true), nullptr);
  EXPECT_EQ(web.bundle(false), nullptr);
  ASSERT_TRUE(web.activate("13"));
  web.prune();
  EXPECT_EQ(web.saved().loads, 0u);
  EXPECT_FALSE(fs::exists(root() / "state.json"));
  // "12" is no longer active at this point, so a prune that reached the disk would have removed
  // it.
  EXPECT_TRUE(fs::exists(root() / "12"));
}

TEST_F(WebTest, ActivateMovesActiveToPrevious) {
  struct Case {
    Saved before;
    std::optional<std::string> version;
    Saved after;
    bool writes;
  };
  // Activating what is already active changes nothing and keeps the confirmation. A real change
  // clears `started` and `loads` but keeps the refused list. From the built-in copy there is
  // nothing to move, so in the fourth case "11" stays as the previous version.
  const Case cases[] = {
      {{"12", "11", true, 0, {}}, "12", {"12", "11", true, 0, {}}, false},
      {{std::nullopt, "11", false, 0, {}}, std::nullopt, {std::nullopt, "11", false, 0, {}}, false},
      {{"12", "11", true, 0, {}}, std::nullopt, {std::nullopt, "12", false, 0, {}}, true},
      {{std::nullopt, "11", false, 2, {}}, "13", {"13", "11", false, 0, {}}, true},
      {{"12", "11", false, 2, {"5"}}, "13", {"13", "12", false, 0, {"5"}}, true},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, so that its presence below tells whether this case
    // wrote.
    fs::remove_all(root());
    Web web(root(), "10", c.before);
    ASSERT_TRUE(web.activate(c.version));
    EXPECT_EQ(web.saved(), c.after);
    EXPECT_EQ(fs::exists(root() / "state.json"), c.writes);
    if (c.writes) {
      EXPECT_EQ(on_disk(), c.after);
    }
  }
}

TEST_F(WebTest, RefusalWritesTheLineAndListsTheVersionOnce) {
  // "12" is both active and already refused, so the refusal must clear `active` without listing it
  // twice. The previous version and the count stay as they are.
  Web web(root(), "10", Saved{"12", "11", false, 1, {"12"}});
  testing::internal::CaptureStderr();
  web.refuse("12", "why");
  web.refuse("8", "other");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[web] bundle 12 refused: why\n[web] bundle 8 refused: other\n");
  const Saved expected{std::nullopt, "11", false, 1, {"12", "8"}};
  EXPECT_EQ(web.saved(), expected);
  EXPECT_EQ(on_disk(), expected);
  EXPECT_TRUE(web.is_active_or_refused("8"));
  EXPECT_FALSE(web.is_active_or_refused("11"));
}

TEST_F(WebTest, PruneKeepsWhatIsNeededAndNoFiles) {
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.insert(e.path().filename().string());
    return names;
  };
  for (const char* v : {"11", "12", "13", ".incoming-15"}) make_bundle(root(), v);
  write_file(root() / "state.json.tmp", "x");
  write_file(root() / "notes", "x");
  make_bundle(tmp_.path(), "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", root() / "link");

  // The refused previous version goes; files and the active version stay.
  Web web(root(), "10", Saved{"12", "11", false, 0, {"11"}});
  web.prune();
  // "13" goes because nothing refers to it, ".incoming-15" because its name is no version in use,
  // and "11" because a refused version is not kept even as the previous one.
  EXPECT_EQ(listing(), (std::set<std::string>{"12", "state.json.tmp", "notes"}));
  // A link to a folder is removed as a link; its target stays.
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere" / "index.html"));

  // A bundle still served is kept, even when it is no longer active and
  // has been refused since.
  make_bundle(root(), "13");
  Web serving(root(), "10", Saved{"13", std::nullopt, true, 0, {}});
  ASSERT_EQ(version_of(serving.bundle(true)), "13");
  ASSERT_TRUE(serving.activate("14"));
  testing::internal::CaptureStderr();
  serving.refuse("13", "x");
  testing::internal::GetCapturedStderr();
  serving.prune();
  // Only being served saves "13" here. The activation wrote state.json through the temporary name,
  // which is why state.json.tmp is gone from the list.
  EXPECT_EQ(listing(), (std::set<std::string>{"13", "state.json", "notes"}));
}

TEST_F(WebTest, WatchdogServesThreeUnconfirmedLoadsAndRefusesTheFourth) {
  make_bundle(root(), "12", {{"app.js", "x"}});
  save(Saved{"12", std::nullopt, false, 0, {}});
  auto web = load();

  // A script first decides the slot without counting.
  EXPECT_EQ(version_of(web->bundle(false)), "12");
  EXPECT_EQ(web->saved().loads, 0u);

  for (std::uint32_t n = 1; n <= 2; ++n) {
    EXPECT_EQ(version_of(web->bundle(true)), "12");
    // The count is on disk as soon as the page load is answered, so a crash of that page cannot
    // lose it.
    EXPECT_EQ(on_disk().loads, n);
  }
  // Two loads saved at exit; the count runs on after a restart.
  web = load();
  // Two loads from the file and this one make three, the last that is still served.
  EXPECT_EQ(version_of(web->bundle(true)), "12");
  EXPECT_EQ(on_disk().loads, 3u);
  EXPECT_EQ(version_of(web->bundle(false)), "12");

  testing::internal::CaptureStderr();
  // Three loads are already counted, so this one refuses the bundle instead of serving it, and the
  // count stays at 3.
  EXPECT_EQ(web->bundle(true), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[web] bundle 12 refused: its page never started\n");
  EXPECT_EQ(web->bundle(false), nullptr);
  EXPECT_EQ(on_disk(), (Saved{std::nullopt, std::nullopt, false, 3, {"12"}}));
  // No active version is left, so this is simply the built-in copy, with no second refusal.
  EXPECT_EQ(web->bundle(true), nullptr);
}

TEST_F(WebTest, ReadyConfirmsOnlyTheServedActiveBundle) {
  make_bundle(root(), "12");
  make_bundle(root(), "13");
  save(Saved{"12", std::nullopt, false, 0, {}});
  auto web = load();

  ASSERT_TRUE(web->ready());  // nothing served yet
  EXPECT_FALSE(web->saved().started);

  ASSERT_EQ(version_of(web->bundle(true)), "12");
  ASSERT_TRUE(web->ready());
  // The page load had raised the count to 1; confirming sets it back to 0 and marks the bundle as
  // started.
  EXPECT_EQ(on_disk(), (Saved{"12", std::nullopt, true, 0, {}}));
  // With the file gone, any write by the second confirmation would bring it back.
  fs::remove(root() / "state.json");
  ASSERT_TRUE(web->ready());  // a second confirmation writes nothing
  EXPECT_FALSE(fs::exists(root() / "state.json"));

  // Confirmed bundles are not counted.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(version_of(web->bundle(true)), "12");
  EXPECT_EQ(web->saved().loads, 0u);

  // A new version activated while a page of "12" is open: that page keeps
  // "12" and its confirmation confirms nothing.
  ASSERT_TRUE(web->activate("13"));
  EXPECT_EQ(version_of(web->bundle(false)), "12");
  ASSERT_TRUE(web->ready());
  // "13" is active but still unconfirmed, although ready was called after its activation: the page
  // that called it runs "12".
  EXPECT_EQ(web->saved(), (Saved{"13", "12", false, 0, {}}));
  EXPECT_EQ(version_of(web->bundle(true)), "13");
  EXPECT_EQ(web->saved().loads, 1u);
  ASSERT_TRUE(web->ready());
  EXPECT_EQ(web->saved(), (Saved{"13", "12", true, 0, {}}));
}

TEST_F(WebTest, BundlesThatCannotServeAreRefusedOrSkipped) {
  // Not newer than the built-in copy: neither served nor refused.
  make_bundle(root(), "10");
  save(Saved{"10", std::nullopt, false, 0, {}});
  auto web = load();
  EXPECT_EQ(web->bundle(true), nullptr);
  EXPECT_EQ(web->saved(), (Saved{"10", std::nullopt, false, 0, {}}));

  // Already refused: not opened, nothing recorded.
  save(Saved{"12", std::nullopt, false, 0, {"12"}});
  web = load();
  EXPECT_EQ(web->bundle(true), nullptr);
  // Skipping a refused version leaves the state alone, so `active` still names it.
  EXPECT_EQ(web->saved().active, "12");

  // A folder that does not open is refused with the reason of the open.
  make_bundle(root(), "14");
  // Without index.html the folder cannot be opened as a bundle.
  fs::remove(root() / "14" / "index.html");
  save(Saved{"14", std::nullopt, false, 0, {}});
  web = load();
  testing::internal::CaptureStderr();
  // Nothing is decided yet after loading, so even a request that is no page load opens the active
  // bundle, and refuses it here without counting a load.
  EXPECT_EQ(web->bundle(false), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[web] bundle 14 refused: /index.html is missing\n");
  EXPECT_EQ(on_disk(), (Saved{std::nullopt, std::nullopt, false, 0, {"14"}}));
}

TEST_F(WebTest, MarkBadDropsTheServedBundleOnlyWhenItIsThatVersion) {
  make_bundle(root(), "12");
  save(Saved{"12", std::nullopt, true, 0, {}});
  auto web = load();
  ASSERT_EQ(version_of(web->bundle(true)), "12");

  testing::internal::CaptureStderr();
  // "11" is refused and listed, but the served bundle is another version and stays.
  web->mark_bad("11", "/x: gone");
  EXPECT_EQ(version_of(web->bundle(false)), "12");
  web->mark_bad("12", "/200.html: No such file or directory");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[web] bundle 11 refused: /x: gone\n[web] bundle 12 refused: /200.html: No such file or directory\n");
  // The served bundle is dropped at once, so even the open page's next request gets the built-in
  // copy.
  EXPECT_EQ(web->bundle(false), nullptr);
  EXPECT_EQ(web->bundle(true), nullptr);
  EXPECT_EQ(on_disk(), (Saved{std::nullopt, std::nullopt, true, 0, {"11", "12"}}));
}

TEST_F(WebTest, StatusReportsServedNextAndHidden) {
  make_bundle(root(), "12");
  make_bundle(root(), "13");
  save(Saved{"12", std::nullopt, false, 0, {}});
  auto web = load();

  // The fields are version, updated, next and hidden. Before the first page the built-in copy
  // counts as current and "12" waits as next.
  EXPECT_EQ(web->status(), (WebStatus{"10", false, "12", false}));
  ASSERT_EQ(version_of(web->bundle(true)), "12");
  EXPECT_EQ(web->status(), (WebStatus{"12", true, std::nullopt, false}));
  ASSERT_TRUE(web->activate("13"));
  web->set_main_window_hidden(true);
  EXPECT_EQ(web->status(), (WebStatus{"12", true, "13", true}));
  EXPECT_EQ(to_json(web->status()), R"({"version":"12","updated":true,"next":"13","hidden":true})");
  web->set_main_window_hidden(false);
  testing::internal::CaptureStderr();
  web->refuse("13", "x");
  testing::internal::GetCapturedStderr();
  // Refusing "13" cleared the active version, so nothing waits any more, while the open page stays
  // on "12".
  EXPECT_EQ(to_json(web->status()), R"({"version":"12","updated":true,"next":null,"hidden":false})");

  // An active version that is not newer than the built-in one is no `next`.
  Web old(root(), "20", Saved{"13", std::nullopt, false, 0, {}});
  EXPECT_EQ(old.status(), (WebStatus{"20", false, std::nullopt, false}));
}

}  // namespace
}  // namespace qn
