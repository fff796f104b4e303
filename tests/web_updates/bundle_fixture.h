#pragma once
// Bundle folders on disk for the tests of the serving decision and the
// file server.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qn::test {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
  return out;
}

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
