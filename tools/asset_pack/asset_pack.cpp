#include "asset_pack.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/siphash.h"

namespace qn::asset_pack {
namespace fs = std::filesystem;

namespace {

// Every stream declares this window; the decoder sizes its ring buffer by it.
constexpr int kWindowBits = 22;
// Low nibble of a stream's first byte for a 22-bit window: a 1 bit, then
// 22 - 17 in three bits.
constexpr std::uint8_t kWindowNibble = 0x01 | ((kWindowBits - 17) << 1);
constexpr std::size_t kPathsPerPair = 5;
constexpr int kKeyAttempts = 256;

Status walk(const fs::path& dir, const std::string& rel, const Options& options, std::vector<SourceFile>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> children;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) children.push_back(*it);
  if (ec) return make_error("cannot list " + dir.string() + ": " + ec.message());
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });

  for (const fs::directory_entry& child : children) {
    const std::string name = child.path().filename().native();
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (std::find(options.excluded.begin(), options.excluded.end(), child_rel) != options.excluded.end()) continue;
    const fs::file_status st = child.symlink_status(ec);
    if (ec) return make_error("/" + child_rel + ": " + ec.message());
    if (fs::is_symlink(st)) return make_error("/" + child_rel + ": is a symbolic link");
    if (fs::is_directory(st)) {
      if (Status s = walk(child.path(), child_rel, options, out); !s) return s;
      continue;
    }
    if (!fs::is_regular_file(st)) return make_error("/" + child_rel + ": is not a regular file");
    std::string path = "/" + child_rel;
    if (!valid_path(path)) {
      return make_error("\"" + path + "\": a path may hold only letters, digits, \"-\", \".\", \"/\" and \"_\"");
    }
    const std::uintmax_t size = child.file_size(ec);
    if (ec) return make_error(path + ": " + ec.message());
    out.push_back(SourceFile{std::move(path), child.path(), size});
  }
  return {};
}

Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("cannot open " + file.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return make_error("cannot read " + file.string());
  return std::move(buf).str();
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct PathHash {
  std::uint32_t g, f1, f2;
};

// One attempt with a fixed key: buckets by g mod pairs, largest first, each
// given the first (d1, d2) in row order that puts all its paths on free slots.
bool place(const std::vector<PathHash>& hashes, std::size_t pairs, Index& index) {
  const auto n = static_cast<std::uint32_t>(hashes.size());
  std::vector<std::vector<std::uint32_t>> buckets(pairs);
  for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % pairs].push_back(i);
  std::vector<std::uint32_t> order(pairs);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  index.displacements.assign(pairs, Displacement{});
  index.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::uint64_t> tried(n, 0);  // generation that last tried a slot
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> slots;
  for (std::uint32_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        slots.clear();
        bool fits = true;
        for (std::uint32_t m : members) {
          const std::uint32_t slot = (d2 + hashes[m].f1 * d1 + hashes[m].f2) % n;
          if (taken[slot] || tried[slot] == generation) {
            fits = false;
            break;
          }
          tried[slot] = generation;
          slots.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < members.size(); ++k) {
          taken[slots[k]] = true;
          index.slot_of[members[k]] = slots[k];
        }
        index.displacements[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

bool valid_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
}

Result<std::vector<SourceFile>> list_files(const fs::path& root, const Options& options) {
  std::error_code ec;
  // The folder itself may be reached through a link; nothing inside it may.
  const fs::file_status st = fs::status(root, ec);
  if (ec || !fs::is_directory(st)) {
    return make_error("asset folder " + root.string() + ": " + (ec ? ec.message() : "not a folder"));
  }
  std::vector<SourceFile> files;
  if (Status s = walk(root, "", options, files); !s) return s.error().context("asset folder " + root.string());
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

std::string script_hash(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(lf.data(), lf.size(), digest, &digest_len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int b64_len = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(b64_len)) + "'";
}

Result<std::vector<std::uint8_t>> compress(std::string_view bytes, int quality) {
  struct Free {
    void operator()(BrotliEncoderState* s) const noexcept { BrotliEncoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliEncoderState, Free> enc(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!enc) return make_error("out of memory for the brotli encoder");
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, kWindowBits);
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 30)));
  // The streaming encoder, since the one-shot call writes an empty input as
  // a stream with a 16-bit window.
  std::size_t avail_in = bytes.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::vector<std::uint8_t> out;
  while (!BrotliEncoderIsFinished(enc.get())) {
    std::size_t avail_out = 0;
    if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, nullptr,
                                     nullptr)) {
      return make_error("brotli encoder failed");
    }
    std::size_t n = 0;
    const std::uint8_t* chunk = BrotliEncoderTakeOutput(enc.get(), &n);
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

Result<Index> build_index(const std::vector<std::string>& paths) {
  const std::size_t n = paths.size();
  const std::size_t pairs = (n + kPathsPerPair - 1) / kPathsPerPair;
  std::uint64_t seed = 0x6A09E667F3BCC908ULL;  // fixed, so the same paths give the same table
  std::vector<PathHash> hashes(n);
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    Index index;
    index.key = splitmix64(seed);
    if (n == 0) return index;
    for (std::size_t i = 0; i < n; ++i) {
      const auto h = siphash13_128(SipKey{0, index.key}, paths[i]);
      hashes[i] = PathHash{static_cast<std::uint32_t>(h[0] >> 32), static_cast<std::uint32_t>(h[0]),
                           static_cast<std::uint32_t>(h[1])};
    }
    if (place(hashes, pairs, index)) return index;
  }
  return make_error("no perfect-hash key found for " + std::to_string(n) + " paths after " +
                    std::to_string(kKeyAttempts) + " keys");
}

Result<PackedStore> pack_folder(const fs::path& root, const Options& options) {
  auto listed = list_files(root, options);
  if (!listed) return listed.error();
  const std::vector<SourceFile>& files = *listed;
  const std::size_t n = files.size();

  std::vector<PackedEntry> packed(n);
  std::vector<std::string> hashes(n);  // empty for files that aren't scripts
  std::vector<std::optional<Error>> errors(n);
  // Largest files first, so that no thread is left with a big one at the end.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < n; k = next++) {
      const std::size_t i = order[k];
      const SourceFile& f = files[i];
      auto fail = [&](const std::string& why) { errors[i] = make_error(f.path + ": " + why); };
      auto bytes = read_file(f.file);
      if (!bytes) {
        fail(bytes.error().text);
        continue;
      }
      auto stream = compress(*bytes, options.quality);
      if (!stream) {
        fail(stream.error().text);
        continue;
      }
      if (stream->empty() || ((*stream)[0] & 0x0F) != kWindowNibble) {
        fail("stream does not declare a " + std::to_string(kWindowBits) + "-bit window");
        continue;
      }
      const std::optional<std::string> back = brotli_decode_stream(*stream);
      if (!back || *back != *bytes) {
        fail("stream does not decode back to the file");
        continue;
      }
      if (f.path.ends_with(".js")) hashes[i] = script_hash(*bytes);
      packed[i] = PackedEntry{f.path, std::move(*stream), bytes->size()};
    }
  };
  unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(n, 1)));
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < jobs; ++t) pool.emplace_back(work);
    work();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (errors[i]) return errors[i]->context("asset folder " + root.string());
  }

  std::vector<std::string> paths;
  paths.reserve(n);
  for (const SourceFile& f : files) paths.push_back(f.path);
  auto index = build_index(paths);
  if (!index) return index.error().context("asset folder " + root.string());

  PackedStore store;
  store.key = index->key;
  store.displacements = std::move(index->displacements);
  store.entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) store.entries[index->slot_of[i]] = std::move(packed[i]);
  for (std::string& h : hashes) {
    if (!h.empty()) store.script_hashes.push_back(std::move(h));
  }
  std::sort(store.script_hashes.begin(), store.script_hashes.end());

  // The lookup the program runs must land every path on its own entry.
  for (std::size_t slot = 0; slot < n; ++slot) {
    const std::string& path = store.entries[slot].path;
    if (perfect_hash_index(store.key, store.displacements, n, path) != slot) {
      return make_error("asset folder " + root.string() + ": index sends " + path + " to another entry");
    }
  }
  return store;
}

namespace {

Status write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return make_error("cannot write " + file.string() + ": " + std::strerror(errno));
  return {};
}

// A file name as an assembler string literal.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string hex64(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

Status write_store_sources(const PackedStore& store, const std::string& name, const fs::path& out_dir) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      })) {
    return make_error("store name \"" + name + "\" must be lower-case letters, digits and \"_\"");
  }
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return make_error("cannot create " + out_dir.string() + ": " + ec.message());

  const std::string streams_sym = "qn_assets_" + name + "_streams";
  const std::string text_sym = "qn_assets_" + name + "_text";
  std::string streams, text;
  std::ostringstream entries, pairs, scripts;
  for (const PackedEntry& e : store.entries) {
    entries << "    {text(" << text.size() << ", " << e.path.size() << "), bytes(" << streams.size() << ", "
            << e.stream.size() << ")},  // " << e.path << "\n";
    text += e.path;
    streams.append(reinterpret_cast<const char*>(e.stream.data()), e.stream.size());
  }
  for (const Displacement& d : store.displacements) pairs << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  for (const std::string& h : store.script_hashes) {
    scripts << "    {ScriptHashKind::script, text(" << text.size() << ", " << h.size() << ")},\n";
    text += h;
  }

  const fs::path streams_file = out_dir / (name + "_streams.bin");
  const fs::path text_file = out_dir / (name + "_text.bin");
  std::ostringstream s;
  s << "/* Generated by asset_pack: the stored data of the asset store \"" << name << "\". */\n"
    << "    .section .rodata.qn_assets_" << name << ", \"a\"\n"
    << "    .balign 16\n"
    << "    .global " << streams_sym << "\n"
    << streams_sym << ":\n"
    << "    .incbin " << quoted(streams_file.string()) << "\n"
    << "    .byte 0\n"
    << "    .global " << text_sym << "\n"
    << text_sym << ":\n"
    << "    .incbin " << quoted(text_file.string()) << "\n"
    << "    .byte 0\n"
    << "    .section .note.GNU-stack, \"\", @progbits\n";

  std::ostringstream c;
  c << "// Generated by asset_pack: the tables of the asset store \"" << name << "\". Do not edit.\n"
    << "#include <array>\n\n"
    << "#include \"context/builtin_assets.h\"\n\n"
    << "// Both arrays end with one byte of padding, so neither is ever empty.\n"
    << "extern \"C\" const std::uint8_t " << streams_sym << "[" << streams.size() + 1 << "];\n"
    << "extern \"C\" const char " << text_sym << "[" << text.size() + 1 << "];\n\n"
    << "namespace qn {\nnamespace {\n\n"
    << "constexpr std::string_view text(std::size_t at, std::size_t n) { return {" << text_sym << " + at, n}; }\n"
    << "constexpr ByteView bytes(std::size_t at, std::size_t n) { return {" << streams_sym << " + at, n}; }\n\n"
    << "constinit const std::array<AssetEntry, " << store.entries.size() << "> kEntries{{\n"
    << entries.str() << "}};\n\n"
    << "constinit const std::array<Displacement, " << store.displacements.size() << "> kDisplacements{{\n"
    << pairs.str() << "}};\n\n"
    << "constinit const std::array<ScriptHash, " << store.script_hashes.size() << "> kScriptHashes{{\n"
    << scripts.str() << "}};\n\n"
    << "}  // namespace\n\n"
    << "std::shared_ptr<const BuiltinAssets> builtin_assets() {\n"
    << "  static const auto store = std::make_shared<const BuiltinAssets>(AssetTables{\n"
    << "      PerfectHashMap<AssetEntry>{kDisplacements, kEntries, " << hex64(store.key) << "},\n"
    << "      kScriptHashes,\n"
    << "      PerfectHashMap<PageHashes>{{}, {}, " << hex64(store.key) << "}});\n"
    << "  return store;\n"
    << "}\n\n"
    << "}  // namespace qn\n";

  for (auto [file, bytes] : {std::pair{streams_file, std::string_view(streams)},
                             std::pair{text_file, std::string_view(text)}}) {
    if (Status st = write_bytes(file, bytes); !st) return st;
  }
  if (Status st = write_bytes(out_dir / (name + ".S"), s.str()); !st) return st;
  return write_bytes(out_dir / (name + ".cpp"), c.str());
}

TableView::TableView(const PackedStore& store) : store_(&store) {
  entries_.reserve(store.entries.size());
  for (const PackedEntry& e : store.entries) entries_.push_back(AssetEntry{e.path, e.stream});
  for (const std::string& h : store.script_hashes) script_hashes_.push_back(ScriptHash{ScriptHashKind::script, h});
}

AssetTables TableView::tables() const {
  return AssetTables{PerfectHashMap<AssetEntry>{store_->displacements, entries_, store_->key}, script_hashes_,
                     PerfectHashMap<PageHashes>{{}, {}, store_->key}};
}

}  // namespace qn::asset_pack
