#pragma once
// Turns a folder into the tables of a built-in asset store: one brotli
// stream per file, the perfect-hash index over the paths, the sorted
// script hashes. The same folder always gives the same tables, whatever
// the number of threads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "context/builtin_assets.h"

namespace qn::asset_pack {

struct Options {
  unsigned jobs = 0;                  // compression threads; 0: one per core
  int quality = 11;                   // brotli quality
  std::vector<std::string> excluded;  // relative paths ("a/b") left out
};

struct SourceFile {
  std::string path;  // "/" + path relative to the folder
  std::filesystem::path file;
  std::uintmax_t size = 0;  // when listed
};

struct PackedEntry {
  std::string path;
  std::vector<std::uint8_t> stream;
  std::uint64_t original_size = 0;
};

struct PackedStore {
  std::vector<PackedEntry> entries;  // in index order
  std::vector<Displacement> displacements;
  std::uint64_t key = 0;
  std::vector<std::string> script_hashes;  // sorted, duplicates kept
};

// Every regular file under `root`, sorted by path. Refuses symbolic links,
// special files and paths outside [A-Za-z0-9._/-].
Result<std::vector<SourceFile>> list_files(const std::filesystem::path& root, const Options& options);

// Whether a stored path uses only the characters a key may hold.
bool valid_path(std::string_view path);

// The CSP source for a script: "'sha256-" base64(SHA-256(text with CRLF
// turned into LF)) "'".
std::string script_hash(std::string_view text);

// Compresses one file's bytes into a single stream with a 22-bit window.
Result<std::vector<std::uint8_t>> compress(std::string_view bytes, int quality);

struct Index {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::uint32_t> slot_of;  // position of each path
};
// A perfect-hash index for `paths` (no duplicates): ceil(n / 5) pairs.
Result<Index> build_index(const std::vector<std::string>& paths);

// Reads, compresses (in parallel), verifies and indexes the whole folder.
Result<PackedStore> pack_folder(const std::filesystem::path& root, const Options& options);

// Writes <name>_streams.bin, <name>_text.bin, <name>.S (which links the two
// with .incbin) and <name>.cpp (the tables and `qn::builtin_assets()`).
Status write_store_sources(const PackedStore& store, const std::string& name,
                           const std::filesystem::path& out_dir);

// Runtime tables that refer into a PackedStore (which must outlive them),
// for building a store in-process.
class TableView {
 public:
  explicit TableView(const PackedStore& store);
  AssetTables tables() const;

 private:
  std::vector<AssetEntry> entries_;
  std::vector<ScriptHash> script_hashes_;
  const PackedStore* store_;
};

}  // namespace qn::asset_pack
