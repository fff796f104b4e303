// The generator: what it refuses, that its index and streams hold, and that
// the same folder always gives the same output.
#include "asset_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "test_support/temp_dir.h"
#include "test_support/files.h"

namespace qn::asset_pack {
namespace {

namespace fs = std::filesystem;

// Each case puts one unacceptable entry beside a plain index.html. A single bad entry refuses the
// whole folder instead of being skipped, and the error has to name it.
TEST(AssetPack, RefusesWhatCannotBeAKey) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* expect;  // part of the error
  };
  const Case cases[] = {
      {"space", [](const fs::path& d) { test::write_file(d / "my file.js", "x"); }, "\"/my file.js\""},
      {"percent", [](const fs::path& d) { test::write_file(d / "a%20b.js", "x"); }, "\"/a%20b.js\""},
      {"plus", [](const fs::path& d) { test::write_file(d / "a+b.css", "x"); }, "\"/a+b.css\""},
      {"non-ascii", [](const fs::path& d) { test::write_file(d / "caf\xC3\xA9.html", "x"); }, "caf"},
      {"in a folder name", [](const fs::path& d) { test::write_file(d / "bad dir" / "ok.js", "x"); }, "\"/bad dir/ok.js\""},
      {"symlinked file", [](const fs::path& d) { test::write_file(d / "real.js", "x"); fs::create_symlink("real.js", d / "link.js"); },
       "/link.js: is a symbolic link"},
      {"symlinked folder", [](const fs::path& d) { fs::create_directory_symlink("/tmp", d / "tmp"); },
       "/tmp: is a symbolic link"},
      {"fifo", [](const fs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); }, "/pipe: is not a regular file"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_file(dir.path() / "index.html", "<p>");
    c.make(dir.path());
    auto packed = pack_folder(dir.path(), {});
    // Ends the test if the folder was packed, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(packed) << c.name;
    EXPECT_NE(packed.error().text.find(c.expect), std::string::npos) << c.name << ": " << packed.error().text;
  }
  // A folder that is missing is an error, while an empty one packs to a store without entries.
  EXPECT_FALSE(pack_folder("/nonexistent/folder", {}));
}

TEST(AssetPack, IndexGivesEveryPathItsOwnSlot) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 397u, 3000u}) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i) paths.push_back("/_app/immutable/chunks/c" + std::to_string(i) + ".js");
    auto index = build_index(paths);
    ASSERT_TRUE(index) << n;
    // One displacement serves up to five paths, rounded up: 5 paths give (5 + 4) / 5 = 1, 6 give 2
    // and 397 give 80.
    EXPECT_EQ(index->displacements.size(), (n + 4) / 5) << n;
    std::set<std::uint32_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      // Works the slot out again from the key and displacements alone; it must agree with the slot
      // the builder recorded for the same path.
      const auto slot = perfect_hash_index(index->key, index->displacements, n, paths[i]);
      EXPECT_EQ(slot, index->slot_of[i]);
      slots.insert(slot);
    }
    // The set drops repeats, so n distinct slots mean that no two paths collided.
    EXPECT_EQ(slots.size(), n);
  }
}

TEST(AssetPack, SameFolderGivesIdenticalOutputWhateverTheThreads) {
  test::TempDir src;
  for (int i = 0; i < 40; ++i) {
    // Spreads the files over d0, d1 and d2 with sizes from 0 bytes (f0.js) to 3900 (f39.js), so
    // the jobs differ in length and one input is empty.
    test::write_file(src.path() / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".js"),
          std::string(static_cast<std::size_t>(i) * 100, static_cast<char>('a' + i % 26)));
  }
  test::write_file(src.path() / "index.html", "<!doctype html>");
  test::write_file(src.path() / ".build-stamp", "");
  Options one;
  one.jobs = 1;
  one.excluded = {".build-stamp"};
  // Copied from the first options so that the number of jobs is the only difference between the
  // two runs.
  Options many = one;
  many.jobs = 6;
  auto a = pack_folder(src.path(), one);
  auto b = pack_folder(src.path(), many);
  ASSERT_TRUE(a && b);
  // 40 scripts and index.html make 41.
  EXPECT_EQ(a->entries.size(), 41u);  // the excluded stamp is not among them
  test::TempDir out_a, out_b;
  ASSERT_TRUE(write_store_sources(*a, "t", out_a.path()));
  ASSERT_TRUE(write_store_sources(*b, "t", out_b.path()));
  // t.S is left out of the comparison because it holds the full path of its streams file, which
  // differs between the two output folders.
  for (const char* f : {"t.cpp", "t_streams.bin", "t_text.bin"}) {
    EXPECT_EQ(test::read_text(out_a.path() / f), test::read_text(out_b.path() / f)) << f;
  }
  EXPECT_NE(test::read_text(out_a.path() / "t.S").find(".incbin \"" + (out_a.path() / "t_streams.bin").string() + "\""),
            std::string::npos);
}

TEST(AssetPack, StreamsDeclareA22BitWindowEvenWhenEmpty) {
  for (std::string_view input : {std::string_view(""), std::string_view("a"), std::string_view("hello hello hello")}) {
    auto stream = compress(input, 11);
    ASSERT_TRUE(stream);
    // Even empty input must compress to at least one byte; without this check the next line could
    // index an empty vector.
    ASSERT_FALSE(stream->empty());
    // The low four bits of a brotli stream's first byte carry the window size here, and 0x0B is
    // the code for 22 bits.
    EXPECT_EQ((*stream)[0] & 0x0F, 0x0B) << '"' << input << '"';
    EXPECT_EQ(brotli_decode_stream(*stream), std::string(input));
  }
}

TEST(AssetPack, ScriptHashIgnoresCarriageReturnsBeforeLineFeeds) {
  // printf 'a\nb\n' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(script_hash("a\r\nb\r\n"), "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='");
  EXPECT_EQ(script_hash("a\nb\n"), script_hash("a\r\nb\r\n"));
  // Only a CR directly before an LF is dropped, so this one stays in the hashed bytes and is not
  // turned into a line feed.
  EXPECT_NE(script_hash("a\rb"), script_hash("a\nb"));  // a lone CR is content
}

TEST(AssetPack, EmptyFolderMakesAStoreThatFindsNothing) {
  test::TempDir dir;
  auto packed = pack_folder(dir.path(), {});
  ASSERT_TRUE(packed) << packed.error().text;
  EXPECT_TRUE(packed->entries.empty());
  // The rounding leaves no displacements for zero paths, (0 + 4) / 5 = 0, so the lookups below
  // have to cope with empty tables.
  EXPECT_TRUE(packed->displacements.empty());
  TableView view(*packed);
  BuiltinAssets store(view.tables());
  EXPECT_FALSE(store.get("/index.html").has_value());
  EXPECT_TRUE(store.iterate().empty());
  EXPECT_TRUE(store.hashes_for_page("/index.html").empty());
}

}  // namespace
}  // namespace qn::asset_pack
