#pragma once
// The file side of the `qn` scheme: answers every request that is not an
// API call from the bundle that `Web` chooses for it, or from the built-in
// copy of the web client. Paths map to files the way a static host of a
// single-page application maps them (clean URLs, folder index pages, one
// fallback page); content-hashed files under "/_app/immutable/" are
// cacheable for a year, and the built-in ones stay decompressed in memory
// after their first use.
//
// Runs on the blocking pool: it reads files and decompresses.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "context/builtin_assets.h"
#include "platform/scheme_exchange.h"
#include "web_updates/bundle.h"

namespace qn {

class Web;

inline constexpr std::string_view kImmutablePrefix = "/_app/immutable/";
inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";

// Whether a request path names a content-hashed file.
inline bool is_immutable_path(std::string_view path) { return path.starts_with(kImmutablePrefix); }

// The asset key that answers `path` among `keys`: trailing "/" dropped, the
// empty path is "/index.html", then the path itself, with ".html", with
// "/index.html", else the fallback page "/200.html".
std::string resolve_asset_path(const PathSet& keys, std::string_view path);

class AssetServer {
 public:
  // `find_web` gives the program's `Web` state; it is asked once per request
  // because the state is made after the scheme is registered. A request
  // that finds none is a fatal error.
  AssetServer(std::shared_ptr<const BuiltinAssets> builtin, std::function<Web*()> find_web);

  // Answers one file request: `path` as the web view sent it (escapes not
  // decoded, no query), `is_document` whether it is a page load. Method,
  // headers and body are not looked at: any method on a file path gets the
  // file. This is what the router calls on the blocking pool.
  SchemeResponse serve(std::string_view path, bool is_document);
  SchemeResponse operator()(const std::string& path, bool is_document) { return serve(path, is_document); }

  // How many built-in files the immutable map holds.
  [[nodiscard]] std::size_t cached_immutable_files() const;

 private:
  struct CachedFile {
    std::string_view mime_type;
    std::string bytes;
  };

  SchemeResponse from_builtin(std::string_view path);
  SchemeResponse builtin_immutable(std::string_view path);
  const PathSet& builtin_paths();

  std::shared_ptr<const BuiltinAssets> builtin_;
  std::function<Web*()> find_web_;

  std::once_flag paths_once_;
  PathSet paths_;  // every built-in key; built on first use, then read-only

  // Built-in files answered for immutable paths, by the key of the file
  // that answered (never by the path asked for, which anyone can vary).
  // Only grows, at most to the built-in copy's own files; the copy cannot
  // change while the program runs.
  mutable std::mutex immutable_mutex_;
  bool immutable_unusable_ = false;  // a holder unwound mid-insert: bypass the map
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>, PathHash, std::equal_to<>> immutable_;
};

}  // namespace qn
