#pragma once
// The built-in web client: every file of the web client's build output,
// each kept as one brotli stream in the program's constant data and found
// through a perfect-hash index (one hash, one comparison). The tables are
// made at build time by tools/asset_pack; nothing here owns them.
//
// The store never changes, so one instance is shared by every thread;
// each `get` has its own decoder and buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

using ByteView = std::span<const std::uint8_t>;

// One file: its URL path ("/index.html") and its stored brotli stream.
struct AssetEntry {
  std::string_view path;
  ByteView data;
};

enum class ScriptHashKind : std::uint8_t { script };

// A content-security-policy source for one script: "'sha256-<base64>'".
struct ScriptHash {
  ScriptHashKind kind = ScriptHashKind::script;
  std::string_view value;
  friend bool operator==(const ScriptHash&, const ScriptHash&) = default;
};

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// A page's own script hashes (the table of them is empty in every build so far).
struct PageHashes {
  std::string_view path;
  std::span<const ScriptHash> hashes;
};

// Index position of `path` in a table of `entry_count` entries: SipHash-1-3
// (128-bit, keys 0 and `key`) split into g, f1, f2; the pair at g mod
// pairs displaces f1 and f2. Shared by the generator and the lookup so the
// two can't disagree. `displacements` must not be empty; `entry_count` > 0.
std::uint32_t perfect_hash_index(std::uint64_t key, std::span<const Displacement> displacements,
                                 std::size_t entry_count, std::string_view path) noexcept;

template <class Entry>
struct PerfectHashMap {
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;
  std::uint64_t key = 0;

  // The entry stored under exactly these bytes, or null. Allocates nothing.
  const Entry* find(std::string_view path) const noexcept {
    if (displacements.empty() || entries.empty()) return nullptr;
    const Entry& e = entries[perfect_hash_index(key, displacements, entries.size(), path)];
    return e.path == path ? &e : nullptr;
  }
};

struct AssetTables {
  PerfectHashMap<AssetEntry> files;
  std::span<const ScriptHash> script_hashes;  // sorted, duplicates kept
  PerfectHashMap<PageHashes> page_hashes;
};

// What the asset resolver hands to the file server for one key.
struct ResolvedAsset {
  std::string bytes;
  std::string_view mime_type;      // a static text
  std::optional<std::string> csp;  // always absent: no policy is configured
};

class BuiltinAssets {
 public:
  explicit BuiltinAssets(AssetTables tables) noexcept : tables_(tables) {}

  // Framework hook; the store needs no set-up.
  void setup() const noexcept {}

  // The file under exactly `path`, decompressed anew; none when there is no
  // such file or its stream does not decode completely.
  std::optional<std::string> get(std::string_view path) const;

  // Every entry (path and stored, still compressed bytes) in table order.
  std::span<const AssetEntry> iterate() const noexcept { return tables_.files.entries; }

  // The script hashes of every script, then the page's own (if it has any).
  std::vector<ScriptHash> hashes_for_page(std::string_view page) const;

  // `get` plus the file's MIME type (mime.h) and policy text.
  std::optional<ResolvedAsset> resolve(std::string_view key) const;

  const AssetTables& tables() const noexcept { return tables_; }

 private:
  AssetTables tables_;
};

// Decodes one complete brotli stream, starting with a buffer the size of the
// stream. None on corrupt input, on a stream cut short and on bytes after
// its end.
std::optional<std::string> brotli_decode_stream(ByteView stream);

// The store linked into this binary: the web client for the program
// (library qn_assets_www), the test fixture for tests (qn_assets_fixture).
std::shared_ptr<const BuiltinAssets> builtin_assets();

}  // namespace qn
