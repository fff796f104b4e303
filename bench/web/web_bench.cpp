// Serving a bundle file against a plain read of it; a built-in immutable
// hit against a copy of its bytes; the page-load decision with and without
// the state save it makes while a bundle is unconfirmed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "serve/asset_server.h"
#include "test_support/temp_dir.h"
#include "web_updates/bundle_fixture.h"
#include "web_updates/web.h"

namespace {

namespace fs = std::filesystem;

struct BundleSetup {
  qn::test::TempDir tmp;
  fs::path root = tmp.path() / "web";
  std::unique_ptr<qn::Web> web;
  std::unique_ptr<qn::AssetServer> server;

  explicit BundleSetup(std::size_t file_size) {
    std::string body(file_size, 'x');
    qn::test::make_bundle(root, "12", {{"_app/immutable/chunks/app.js", body}});
    web = std::make_unique<qn::Web>(root, "10", qn::Saved{"12", std::nullopt, true, 0, {}});
    server = std::make_unique<qn::AssetServer>(qn::builtin_assets(), [w = web.get()] { return w; });
    (void)web->bundle(true);  // decided: later file requests reuse the decision
  }
};

// What a program without the file server would do: open, size, read, close.
std::string plain_read(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const auto n = ::read(fd, out.data() + have, out.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

void BM_ServeBundleFile(benchmark::State& state) {
  BundleSetup s(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = s.server->serve("/_app/immutable/chunks/app.js", false);
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ServeBundleFile)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_PlainReadSameFile(benchmark::State& state) {
  BundleSetup s(static_cast<std::size_t>(state.range(0)));
  const std::string path = (s.root / "12" / "_app" / "immutable" / "chunks" / "app.js").string();
  for (auto _ : state) {
    auto bytes = plain_read(path.c_str());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainReadSameFile)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

constexpr std::string_view kImmutable = "/_app/immutable/chunks/app.js";

void BM_BuiltinImmutableHit(benchmark::State& state) {
  qn::Web web(std::nullopt, "10", qn::Saved{});
  qn::AssetServer server(qn::builtin_assets(), [&web] { return &web; });
  (void)server.serve(kImmutable, false);  // the miss that fills the cache
  for (auto _ : state) {
    auto r = server.serve(kImmutable, false);
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_BuiltinImmutableHit);

void BM_CopyOfTheSameBytes(benchmark::State& state) {
  const auto bytes = qn::builtin_assets()->get(kImmutable).value();
  for (auto _ : state) {
    std::string copy = bytes;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyOfTheSameBytes);

// A built-in page: resolved against the path set, decompressed every time.
void BM_BuiltinOtherPath(benchmark::State& state) {
  qn::Web web(std::nullopt, "10", qn::Saved{});
  qn::AssetServer server(qn::builtin_assets(), [&web] { return &web; });
  for (auto _ : state) {
    auto r = server.serve("/", true);
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_BuiltinOtherPath);

// A page load of an unconfirmed bundle: the decision counts the load and
// writes state.json (temporary file, fsync, rename). The watchdog refuses
// after three, so a fresh state is set up, untimed, every third load.
void BM_DocumentDecisionWithSave(benchmark::State& state) {
  qn::test::TempDir tmp;
  const auto root = tmp.path() / "web";
  qn::test::make_bundle(root, "12");
  std::unique_ptr<qn::Web> web;
  int n = 0;
  for (auto _ : state) {
    if (n++ % 3 == 0) {
      state.PauseTiming();
      web = std::make_unique<qn::Web>(root, "10", qn::Saved{"12", std::nullopt, false, 0, {}});
      (void)web->bundle(false);  // opens the folder once, as the first request of a page would
      state.ResumeTiming();
    }
    auto b = web->bundle(true);
    benchmark::DoNotOptimize(b.get());
  }
}
BENCHMARK(BM_DocumentDecisionWithSave)->UseRealTime();

// The bare state save the decision above makes: temporary file, fsync,
// rename.
void BM_StateFileWriteAlone(benchmark::State& state) {
  qn::test::TempDir tmp;
  const qn::Saved saved{"12", std::nullopt, false, 1, {}};
  for (auto _ : state) (void)qn::write_saved_state(tmp.path(), saved);
}
BENCHMARK(BM_StateFileWriteAlone)->UseRealTime();

// A page load of a confirmed bundle: compares versions, writes nothing.
void BM_DocumentDecisionConfirmed(benchmark::State& state) {
  BundleSetup s(16);
  for (auto _ : state) {
    auto b = s.web->bundle(true);
    benchmark::DoNotOptimize(b.get());
  }
}
BENCHMARK(BM_DocumentDecisionConfirmed);

// Every other request of a page: one lock, one reference.
void BM_FileRequestDecision(benchmark::State& state) {
  BundleSetup s(16);
  for (auto _ : state) {
    auto b = s.web->bundle(false);
    benchmark::DoNotOptimize(b.get());
  }
}
BENCHMARK(BM_FileRequestDecision);

// Opening a bundle folder (the first page load after an activation).
void BM_BundleOpen(benchmark::State& state) {
  qn::test::TempDir tmp;
  const auto dir = qn::test::make_bundle(tmp.path(), "12");
  for (int i = 0; i < 400; ++i) {
    qn::test::write_file(dir / "_app" / "immutable" / "chunks" / ("c" + std::to_string(i) + ".js"), "x");
  }
  for (auto _ : state) {
    auto b = qn::Bundle::open(dir, "12");
    benchmark::DoNotOptimize(b.ok());
  }
}
BENCHMARK(BM_BundleOpen);

}  // namespace

BENCHMARK_MAIN();
