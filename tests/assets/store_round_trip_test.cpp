// The store linked into this binary holds every file of the folder it was
// made from (QN_STORE_DIR, less QN_STORE_EXCLUDE), byte for byte. Built
// once over the fixture store and once over the program's own store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "context/builtin_assets.h"
#include "test_support/files.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

TEST(StoreRoundTrip, EveryFileOfTheFolderComesBack) {
  const std::set<std::string> excluded = [] {
    std::set<std::string> out;
    std::istringstream list(QN_STORE_EXCLUDE);  // ";"-separated relative paths
    for (std::string rel; std::getline(list, rel, ';');) out.insert("/" + rel);
    return out;
  }();
  const auto store = builtin_assets();
  std::set<std::string> stored;
  for (const AssetEntry& e : store->iterate()) {
    EXPECT_TRUE(e.path.starts_with("/"));
    EXPECT_TRUE(stored.emplace(e.path).second) << e.path;
    // iterate yields the stored stream, which decodes to what get returns.
    EXPECT_EQ(brotli_decode_stream(e.data), store->get(e.path)) << e.path;
  }
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(QN_STORE_DIR)) {
    const std::string path = "/" + fs::relative(e.path(), QN_STORE_DIR).generic_string();
    if (!e.is_regular_file() || excluded.contains(path)) continue;
    ++files;
    const auto got = store->get(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, test::read_text(e.path())) << path;
  }
  EXPECT_EQ(stored.size(), files);
}

}  // namespace
}  // namespace qn
