#pragma once
// Bundle folders on disk for the tests of the serving decision and the
// file server.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "test_support/files.h"

namespace qn::test {

// A complete bundle folder `root/version` that names `version`, with the
// pages tagged by the version so a test can see which bundle answered.
inline std::filesystem::path make_bundle(const std::filesystem::path& root, const std::string& version,
                                         std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
  const auto dir = root / version;
  write_file(dir / "index.html", "<!doctype html><p>index " + version);
  write_file(dir / "200.html", "<!doctype html><p>fallback " + version);
  write_file(dir / "_app" / "version.json", R"({"version":")" + version + R"("})");
  for (const auto& [rel, content] : extra) write_file(dir / rel, content);
  return dir;
}

}  // namespace qn::test
