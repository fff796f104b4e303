#include "serve/asset_server.h"

#include <exception>
#include <optional>
#include <utility>

#include "common/fatal.h"
#include "common/mime.h"
#include "common/file_read.h"
#include "web_updates/bundle_unpack.h"
#include "web_updates/web.h"

namespace qn {
namespace {

// What an HTTP header value may hold: no control characters but tab.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

SchemeResponse plain_error(int status, std::string_view body) {
  SchemeResponse r;
  r.status = status;
  r.body = std::string(body);
  return r;
}

SchemeResponse not_found() { return plain_error(404, "Not found"); }

// 200 with the file, or 500 "Bad asset" when a header value is not valid.
SchemeResponse file_response(std::string_view mime_type, bool immutable, const std::optional<std::string>& csp,
                             std::string body) {
  if (!valid_header_value(mime_type) || (csp && !valid_header_value(*csp))) return plain_error(500, "Bad asset");
  SchemeResponse r;
  r.headers.emplace_back("Content-Type", mime_type);
  if (immutable) r.headers.emplace_back("Cache-Control", kImmutableCacheControl);
  if (csp) r.headers.emplace_back("Content-Security-Policy", *csp);
  r.body = std::move(body);
  return r;
}

// Marks the map unusable when its holder unwinds, so that later requests
// never trust a half-made insertion.
class UnwindMark {
 public:
  explicit UnwindMark(bool& flag) : flag_(flag), depth_(std::uncaught_exceptions()) {}
  ~UnwindMark() {
    if (std::uncaught_exceptions() > depth_) flag_ = true;
  }
  UnwindMark(const UnwindMark&) = delete;
  UnwindMark& operator=(const UnwindMark&) = delete;

 private:
  bool& flag_;
  int depth_;
};

}  // namespace

std::string resolve_asset_path(const PathSet& keys, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/index.html";
  if (keys.contains(path)) return std::string(path);
  std::string candidate(path);
  candidate += ".html";
  if (keys.contains(candidate)) return candidate;
  candidate.resize(path.size());
  candidate += "/index.html";
  if (keys.contains(candidate)) return candidate;
  return "/200.html";
}

AssetServer::AssetServer(std::shared_ptr<const BuiltinAssets> builtin, std::function<Web*()> find_web)
    : builtin_(std::move(builtin)), find_web_(std::move(find_web)) {}

SchemeResponse AssetServer::serve(std::string_view path, bool is_document) {
  Web* web = find_web_ ? find_web_() : nullptr;
  if (web == nullptr) fatal("the web bundle state is not managed");

  const auto bundle = web->bundle(is_document);
  if (!bundle) return from_builtin(path);

  const bool immutable = is_immutable_path(path);
  // Content-hashed names either exist in this bundle or not at all: a
  // fallback page under such a name would be cached for a year.
  if (immutable && !bundle->files.contains(path)) return not_found();

  const std::string key = resolve_asset_path(bundle->files, path);
  // The key is "/index.html", "/200.html" or a file the bundle's walk
  // found, so the join stays inside the bundle's folder.
  // Only a regular file, opened without blocking and not through a link
  // (the unpacker makes none): anything else in a bundle's folder answers
  // like a missing file.
  auto bytes = read_regular_file(bundle->dir / std::string_view(key).substr(key.find_first_not_of('/')),
                                 kMaxBundleBytes, SymbolicLinks::refuse);
  if (bytes) {
    const auto mime = mime_type_of(*bytes, key);
    return file_response(mime, immutable, std::nullopt, std::move(*bytes));
  }
  if (!is_document) return not_found();

  std::string reason(path);
  reason += ": ";
  reason += bytes.error().text;
  web->mark_bad(bundle->version, reason);
  return from_builtin(path);
}

SchemeResponse AssetServer::from_builtin(std::string_view path) {
  if (is_immutable_path(path)) return builtin_immutable(path);
  auto asset = builtin_->resolve(resolve_asset_path(builtin_paths(), path));
  if (!asset) return not_found();
  return file_response(asset->mime_type, false, asset->csp, std::move(asset->bytes));
}

SchemeResponse AssetServer::builtin_immutable(std::string_view path) {
  // Kept by the file that answers, not by the path asked for: every missing
  // content-hashed name shares the one fallback page, so no stream of
  // made-up names can grow the map.
  const std::string key = resolve_asset_path(builtin_paths(), path);
  std::shared_ptr<const CachedFile> hit;
  bool usable = false;
  {
    std::lock_guard lock(immutable_mutex_);
    usable = !immutable_unusable_;
    if (usable) {
      if (auto it = immutable_.find(key); it != immutable_.end()) hit = it->second;
    }
  }
  if (hit) return file_response(hit->mime_type, true, std::nullopt, hit->bytes);

  // Decompressed outside the lock: two first requests of one file may both
  // decompress it, and the later insertion wins.
  auto asset = builtin_->resolve(key);
  if (!asset) return not_found();
  auto cached = std::make_shared<const CachedFile>(CachedFile{asset->mime_type, std::move(asset->bytes)});
  if (usable) {
    std::lock_guard lock(immutable_mutex_);
    if (!immutable_unusable_) {
      UnwindMark mark(immutable_unusable_);
      immutable_.insert_or_assign(key, cached);
    }
  }
  return file_response(cached->mime_type, true, std::nullopt, cached->bytes);
}

std::size_t AssetServer::cached_immutable_files() const {
  std::lock_guard lock(immutable_mutex_);
  return immutable_.size();
}

const PathSet& AssetServer::builtin_paths() {
  std::call_once(paths_once_, [this] {
    const auto entries = builtin_->iterate();
    paths_.reserve(entries.size());
    for (const auto& entry : entries) {
      if (entry.path.starts_with('/')) {
        paths_.emplace(entry.path);
      } else {
        std::string key("/");
        key += entry.path;
        paths_.insert(std::move(key));
      }
    }
  });
  return paths_;
}

}  // namespace qn
