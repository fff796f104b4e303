// The store linked into the tests, made at build time from fixture/.
#include "context/builtin_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "asset_pack.h"
#include "test_support/temp_dir.h"
#include "test_support/files.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Every file of the fixture folder, keyed as the store keys it.
std::vector<std::pair<std::string, std::string>> fixture_files() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(QN_STORE_DIR)) {
    // The iterator also yields the folders themselves, which have no content and no key.
    if (!e.is_regular_file()) continue;
    // A key is the path relative to the fixture folder, with forward slashes and one leading
    // slash, so fonts/a.woff2 becomes "/fonts/a.woff2".
    out.emplace_back("/" + fs::relative(e.path(), QN_STORE_DIR).generic_string(), test::read_text(e.path()));
  }
  return out;
}

TEST(BuiltinAssets, MatchesPathsExactly) {
  const auto store = builtin_assets();
  EXPECT_EQ(store->get("/_app/version.json"), std::optional<std::string>(R"({"version":"1792787081479"})"));
  // An empty file is present with empty content, which is different from the empty optional a miss
  // gives.
  EXPECT_EQ(store->get("/empty.txt"), std::optional<std::string>(""));
  // Nothing is normalised before the lookup: letter case, a missing or doubled slash, a folder
  // name and a query string each make a different key.
  for (std::string_view miss : {"index.html", "/", "", "/INDEX.HTML", "/Index.html", "/index.html/", "//index.html",
                                "/about", "/studio", "/studio/", "/index.htm", "/index.html?x=1"}) {
    EXPECT_FALSE(store->get(miss).has_value()) << '"' << miss << '"';
  }
  // A path whose hash lands on the slot of a stored one is told apart by the bytes.
  const AssetTables& t = store->tables();
  const auto slot = perfect_hash_index(t.files.key, t.files.displacements, t.files.entries.size(), "/index.html");
  std::string intruder;
  // Tries "/x0", "/x1" and so on until one hashes to the slot of "/index.html". The hash gives a
  // slot for unknown strings too, so such a candidate turns up, and only comparing the stored path
  // can reject it.
  for (int i = 0; intruder.empty(); ++i) {
    const std::string candidate = "/x" + std::to_string(i);
    if (perfect_hash_index(t.files.key, t.files.displacements, t.files.entries.size(), candidate) == slot) {
      intruder = candidate;
    }
  }
  EXPECT_FALSE(store->get(intruder).has_value()) << intruder;
}

TEST(BuiltinAssets, ScriptHashesCoverEveryScriptSortedWithDuplicates) {
  const auto store = builtin_assets();
  const auto hashes = store->hashes_for_page("/index.html");
  const auto files = fixture_files();
  EXPECT_EQ(hashes.size(),
            std::count_if(files.begin(), files.end(), [](const auto& f) { return f.first.ends_with(".js"); }));
  // The page path does not narrow the result: a page that is not stored gets the same list as
  // "/index.html".
  EXPECT_EQ(hashes, store->hashes_for_page("/no/such/page.html"));
  // Equal neighbours still count as sorted, so scripts with the same content pass this check.
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end(),
                             [](const ScriptHash& a, const ScriptHash& b) { return a.value < b.value; }));
  std::vector<std::string_view> values;
  for (const ScriptHash& h : hashes) {
    // 53 is two quotes, the 7 characters of "sha256-" and the 44 base64 characters of a 32-byte
    // digest.
    EXPECT_EQ(h.value.size(), 53u);
    values.push_back(h.value);
  }
  auto count = [&](std::string_view v) { return std::count(values.begin(), values.end(), v); };
  // Known values (openssl dgst -sha256 | base64): the CRLF script is hashed
  // with LF line ends; the two identical chunks give the same value twice.
  EXPECT_EQ(count("'sha256-sVU/nxr+xwL8UtxWghqdz5iSuHVawtWrtVdlk8m/AII='"), 1);
  EXPECT_EQ(count("'sha256-4lzL94AChsOQuhBByeqb6geUlMFb7HVVPxKTB4Bk9bg='"), 2);
}

TEST(BuiltinAssets, ResolveTypesEachFile) {
  const auto store = builtin_assets();
  // The font's type has to come from its content, since the extension woff2 alone falls back to
  // "text/html". "/_headers" has no extension and gets that same default.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/shell-boot.js", "text/javascript"},
      {"/_app/immutable/assets/app.Gh78Ij.css", "text/css"},
      {"/_app/version.json", "application/json"},
      {"/fonts/plex-400-latin.woff2", "application/font-woff"},
      {"/logo.svg", "image/svg+xml"},
      {"/qn-mark.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/_headers", "text/html"},
      {"/empty.txt", "text/plain"},
  };
  for (const auto& [key, type] : cases) {
    const auto r = store->resolve(key);
    ASSERT_TRUE(r.has_value()) << key;
    EXPECT_EQ(r->mime_type, type) << key;
    EXPECT_EQ(r->bytes, store->get(key)) << key;
    EXPECT_FALSE(r->csp.has_value());
  }
  EXPECT_FALSE(store->resolve("/missing.js").has_value());
}

TEST(BuiltinAssets, ManyThreadsGetAtOnce) {
  const auto store = builtin_assets();
  const auto files = fixture_files();
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The references stay valid because the store, the files and the counter are declared
      // outside the block that holds the threads.
      threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          for (const auto& [path, content] : files) {
            // Threads only count failures, and the main thread does the one check at the end. A
            // file that is not found compares unequal to its content and is counted too.
            if (store->get(path) != content) ++mismatches;
          }
        }
      });
    }
  }
  // Leaving the block above destroyed the jthreads, which joins them, so the count is final here.
  EXPECT_EQ(mismatches.load(), 0);
}

// Damaged streams, through a store built in-process from a packed folder.
TEST(BuiltinAssets, DamagedStreamGivesNoneNeverAPartialFile) {
  test::TempDir dir;
  std::string text;
  // The numbers run through all 1000 remainders before they repeat (0, 919, 838, ...), so the
  // stream carries real data and not one long run.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  // The temporary closes at the end of this statement, so the file is complete before the folder
  // is packed. Binary mode keeps the line ends as written.
  std::ofstream(dir.path() / "a.txt", std::ios::binary) << text;
  auto packed = asset_pack::pack_folder(dir.path(), {});
  ASSERT_TRUE(packed) << packed.error().text;
  // A copy, because get_with overwrites the stream inside packed on every call. Entry 0 is a.txt,
  // the only file in the folder.
  const std::vector<std::uint8_t> full = packed->entries[0].stream;

  // Puts the given bytes in place of the entry's stream and reads the file through a new view and
  // store, leaving the entry's other fields as they were packed.
  auto get_with = [&](std::vector<std::uint8_t> stream) {
    packed->entries[0].stream = std::move(stream);
    asset_pack::TableView view(*packed);
    return BuiltinAssets(view.tables()).get("/a.txt");
  };
  EXPECT_EQ(get_with(full), text);
  // Covers every proper prefix, from no bytes at all to just one byte short. Each must give
  // nothing, even where most of the text could already be decoded.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    ASSERT_FALSE(get_with({full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)}).has_value()) << cut;
  }
  auto trailing = full;
  // A complete stream followed by one more byte is refused as well, so decoding must end exactly
  // at the last byte.
  trailing.push_back(0);
  EXPECT_FALSE(get_with(trailing).has_value());
  EXPECT_FALSE(get_with(std::vector<std::uint8_t>(64, 0xFF)).has_value());
}

}  // namespace
}  // namespace qn
