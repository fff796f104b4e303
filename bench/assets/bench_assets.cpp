// The built-in asset store on a folder shaped like the web client's build
// output (about 400 files, 11 MB: scripts, style sheets and pages that
// compress well, images and fonts that don't):
// - lookups, hit and miss, against a std::unordered_map of the same paths;
// - get, against brotli's one-shot decoder given the exact output size;
// - generation with one thread against one per core.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "asset_pack.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qn::asset_pack::PackedStore;

// Source-like text: tokens from a small vocabulary, so it compresses about
// as well as minified code does.
std::string code_text(std::mt19937_64& rng, std::size_t size) {
  static const char* const kWords[] = {"function", "return", "const", "let", "this", "export", "import", "null",
                                       "undefined", "document", "window", "=>", "{", "}", "(", ")", ";", ".",
                                       "length", "push", "map", "filter", "props", "state", "class", "div",
                                       "span", "margin", "padding", "color", "px", "%", "await", "async"};
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    if (rng() % 4 == 0) {
      out += "v" + std::to_string(rng() % 5000);
    } else {
      out += kWords[rng() % std::size(kWords)];
    }
    out += (rng() % 9 == 0) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t size, std::string_view magic) {
  std::string out(magic);
  while (out.size() < size) out.push_back(static_cast<char>(rng()));
  return out;
}

struct Kind {
  const char* dir;
  const char* ext;
  int files;
  std::size_t total;
  bool text;
  std::string_view magic;
};

// The mix of the real client by count and size.
const Kind kKinds[] = {
    {"_app/immutable/chunks", "js", 206, 2'809'128, true, ""},
    {"_app/immutable/assets", "css", 107, 1'192'841, true, ""},
    {"pro/gifs", "webp", 29, 4'573'180, false, "RIFF\0\0\0\0WEBPVP8 "},
    {"app-store", "jpg", 19, 471'781, false, "\xFF\xD8\xFF\xE0"},
    {"pages", "html", 19, 1'079'160, true, "<!doctype html>"},
    {"fonts", "woff2", 9, 149'260, false, "wOF2"},
    {"images", "png", 3, 1'120'081, false, "\x89PNG\r\n\x1a\n"},
};

class Folder {
 public:
  Folder() {
    std::mt19937_64 rng(42);
    for (const Kind& k : kKinds) {
      for (int i = 0; i < k.files; ++i) {
        // Sizes vary around the mean, as real files do.
        const std::size_t mean = k.total / static_cast<std::size_t>(k.files);
        const std::size_t size = mean / 2 + rng() % (mean + 1);
        const fs::path file = dir_.path() / k.dir / ("f" + std::to_string(i) + "-" + std::to_string(rng() % 100000) + "." + k.ext);
        fs::create_directories(file.parent_path());
        std::string bytes = k.text ? std::string(k.magic) + code_text(rng, size) : random_bytes(rng, size, k.magic);
        std::ofstream(file, std::ios::binary) << bytes;
        bytes_ += bytes.size();
        ++files_;
      }
    }
    std::ofstream(dir_.path() / "_app" / "version.json", std::ios::binary) << R"({"version":"1792787081479"})";
    ++files_;
  }
  const fs::path& path() const { return dir_.path(); }
  std::size_t files() const { return files_; }
  std::size_t bytes() const { return bytes_; }

 private:
  qn::test::TempDir dir_;
  std::size_t files_ = 0;
  std::size_t bytes_ = 0;
};

Folder& folder() {
  static Folder f;
  return f;
}

struct Packed {
  PackedStore store;
  std::unique_ptr<qn::asset_pack::TableView> view;
  std::unique_ptr<qn::BuiltinAssets> assets;
  std::vector<std::string> hits, misses;
  std::unordered_map<std::string_view, const qn::AssetEntry*> map;
};

Packed& packed() {
  static Packed p = [] {
    Packed out;
    auto r = qn::asset_pack::pack_folder(folder().path(), {});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text.c_str());
      std::abort();
    }
    out.store = std::move(*r);
    out.view = std::make_unique<qn::asset_pack::TableView>(out.store);
    out.assets = std::make_unique<qn::BuiltinAssets>(out.view->tables());
    for (const qn::AssetEntry& e : out.assets->iterate()) {
      out.hits.emplace_back(e.path);
      out.misses.push_back(std::string(e.path) + "x");  // same length class, not stored
      out.map.emplace(e.path, &e);
    }
    return out;
  }();
  return p;
}

// Looks the keys up in turn, round and round.
template <typename Table>
void lookups(benchmark::State& state, const Table& table, const std::vector<std::string>& keys) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}

void BM_LookupHit_PerfectHash(benchmark::State& state) {
  lookups(state, packed().assets->tables().files, packed().hits);
}
BENCHMARK(BM_LookupHit_PerfectHash);

void BM_LookupMiss_PerfectHash(benchmark::State& state) {
  lookups(state, packed().assets->tables().files, packed().misses);
}
BENCHMARK(BM_LookupMiss_PerfectHash);

void BM_LookupHit_UnorderedMap(benchmark::State& state) { lookups(state, packed().map, packed().hits); }
BENCHMARK(BM_LookupHit_UnorderedMap);

void BM_LookupMiss_UnorderedMap(benchmark::State& state) { lookups(state, packed().map, packed().misses); }
BENCHMARK(BM_LookupMiss_UnorderedMap);

// Decompression of files of one kind (by extension; "" for all of them).
std::vector<const qn::asset_pack::PackedEntry*> entries_of(std::string_view ext) {
  std::vector<const qn::asset_pack::PackedEntry*> out;
  for (const auto& e : packed().store.entries) {
    if (ext.empty() || e.path.ends_with(ext)) out.push_back(&e);
  }
  return out;
}

void get_store(benchmark::State& state, std::string_view ext) {
  const auto entries = entries_of(ext);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto* e : entries) {
      auto out = packed().assets->get(e->path);
      benchmark::DoNotOptimize(out);
      bytes += out->size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void get_one_shot(benchmark::State& state, std::string_view ext) {
  const auto entries = entries_of(ext);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto* e : entries) {
      // What the one-shot decoder needs: the exact size, known in advance.
      std::string out(e->original_size, '\0');
      std::size_t n = out.size();
      if (BrotliDecoderDecompress(e->stream.size(), e->stream.data(), &n,
                                  reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(out);
      bytes += n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK_CAPTURE(get_store, all, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(get_one_shot, all, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(get_store, scripts, ".js")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(get_one_shot, scripts, ".js")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(get_store, webp, ".webp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(get_one_shot, webp, ".webp")->Unit(benchmark::kMillisecond);

void BM_Generate(benchmark::State& state) {
  qn::asset_pack::Options options;
  options.jobs = static_cast<unsigned>(state.range(0));
  // CPU time of all threads: on a busy machine, wall time alone hides
  // whether the threads got cores to run on.
  auto process_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double cpu_before = process_cpu();
  for (auto _ : state) {
    auto r = qn::asset_pack::pack_folder(folder().path(), options);
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["cpu_s_all_threads"] = process_cpu() - cpu_before;
  state.counters["files"] = static_cast<double>(folder().files());
  state.counters["MB"] = static_cast<double>(folder().bytes()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder().bytes()));
}
BENCHMARK(BM_Generate)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
