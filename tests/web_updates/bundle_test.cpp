/*
 * Builds small bundle folders on disk and opens them with Bundle::open, which walks the tree, keys
 * each file by its path below the folder and compares the version file with the version asked for.
 * One test covers the keys, one the refusals with their exact texts, and one the walk through
 * symbolic links. Each refusal starts from a complete bundle and breaks one thing, apart from the
 * missing and the empty folder, so the text shows which check spoke.
 */
#include "web_updates/bundle.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"
#include "web_updates/bundle_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using test::make_bundle;
using test::TempDir;
using test::write_file;

TEST(BundleOpen, KeysEveryFileOfTheTree) {
  TempDir tmp;
  const auto dir = make_bundle(tmp.path(), "12", {{"a/b/c.js", "x"}, {"about.html", "y"}});
  // Folders get no key of their own, so these two must not appear in the set below.
  fs::create_directories(dir / "empty" / "folder");

  auto bundle = Bundle::open(dir, "12");
  ASSERT_TRUE(bundle) << bundle.error().text;
  EXPECT_EQ(bundle->version, "12");
  EXPECT_EQ(bundle->dir, dir);
  // Keys start with "/" and are relative to the bundle folder, which is the form of a request
  // path.
  EXPECT_EQ(bundle->files,
            (PathSet{"/index.html", "/200.html", "/_app/version.json", "/a/b/c.js", "/about.html"}));
}

TEST(BundleOpen, RefusesIncompleteOrForeignFolders) {
  TempDir tmp;
  const auto root = tmp.path();

  const auto missing = root / "nope";
  // A folder that cannot be read gives the system's error and its path, distinct from the text for
  // a folder that lacks a file.
  auto r = Bundle::open(missing, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cannot read " + missing.string() + ": No such file or directory");

  fs::create_directories(root / "empty");
  r = Bundle::open(root / "empty", "1");
  ASSERT_FALSE(r);
  // All three required files are absent here, and index.html is the one reported.
  EXPECT_EQ(r.error().text, "/index.html is missing");

  make_bundle(root, "2");
  fs::remove(root / "2" / "200.html");
  r = Bundle::open(root / "2", "2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "/200.html is missing");

  make_bundle(root, "3");
  fs::remove(root / "3" / "_app" / "version.json");
  r = Bundle::open(root / "3", "3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "/_app/version.json is missing");

  // Identity is textual: "+12" names another version than "12".
  const auto plus = make_bundle(root, "+12");
  r = Bundle::open(plus, "12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "its _app/version.json names another version");
  // The same folder opens once the version asked for matches the file's text exactly, sign
  // included.
  EXPECT_TRUE(Bundle::open(plus, "+12"));

  make_bundle(root, "4");
  // The version is a JSON number here. It is not turned into the text "4", so it counts as another
  // version.
  write_file(root / "4" / "_app" / "version.json", "{\"version\":4}");
  r = Bundle::open(root / "4", "4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "its _app/version.json names another version");

  // A version file that is listed but cannot be read gives the read error.
  make_bundle(root, "5");
  fs::remove(root / "5" / "_app" / "version.json");
  // The link leads nowhere, but its name is in the folder, so the file is not "missing" and the
  // failure comes from reading it.
  fs::create_symlink(root / "nowhere", root / "5" / "_app" / "version.json");
  r = Bundle::open(root / "5", "5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "No such file or directory");

  // A FIFO there is refused at once, not waited on.
  make_bundle(root, "6");
  fs::remove(root / "6" / "_app" / "version.json");
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((root / "6" / "_app" / "version.json").c_str(), 0600), 0);
  r = Bundle::open(root / "6", "6");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "not a regular file");
}

TEST(BundleOpen, FollowsLinksAndEndsOnLoops) {
  TempDir tmp;
  const auto dir = make_bundle(tmp.path(), "7", {{"assets/app.css", "x"}});
  write_file(tmp.path() / "outside" / "shared.js", "y");
  fs::create_directory_symlink(tmp.path() / "outside", dir / "linked");
  // Followed without a guard, this link would give /assets/loop/assets/loop/ and so on without
  // end.
  fs::create_directory_symlink(dir, dir / "assets" / "loop");   // back to the top
  fs::create_symlink(dir / "missing.js", dir / "dangling.js");  // leads nowhere: still a file

  auto bundle = Bundle::open(dir, "7");
  ASSERT_TRUE(bundle) << bundle.error().text;
  EXPECT_TRUE(bundle->files.contains(std::string_view("/linked/shared.js")));
  EXPECT_TRUE(bundle->files.contains(std::string_view("/dangling.js")));
  EXPECT_TRUE(bundle->files.contains(std::string_view("/assets/app.css")));
  // Files behind the loop are keyed once, under their direct path, and not a second time through
  // the link.
  for (const auto& key : bundle->files) EXPECT_EQ(key.find("/loop/"), std::string::npos) << key;
}

}  // namespace
}  // namespace qn
