#pragma once
// A bundle folder: one unpacked build of the web client under the folder
// `web`, named by its version, opened once and then shared read-only by the
// serving decision and the file server.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.h"

namespace qn {

// Hash and equality that accept string views, so lookups of a request path
// need no copy of it.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

struct Bundle {
  std::string version;          // as the folder was opened for
  std::filesystem::path dir;    // as passed to open()
  PathSet files;                // "/" + relative path of every file, "/"-joined

  // Lists the folder tree once and checks that it holds "index.html",
  // "200.html" and an "_app/version.json" naming exactly `version`.
  // Links are followed; a link back into the tree is not walked twice.
  static Result<Bundle> open(const std::filesystem::path& dir, std::string_view version);
};

}  // namespace qn
