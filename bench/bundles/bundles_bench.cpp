// verify_and_unpack of a signed archive, against the same work done with
// the usual tools in the same run: `sha256sum`, `minisign -V` and
// `tar -xzf` of the same file. Two archives: the built web client, and one
// of about 100 MB of incompressible files. Peak memory is reported as the
// growth of the process's resident high-water mark over what it held before
// (the archive itself, which the program holds from the download on); for
// the tools, the largest peak of a child process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "common/base64.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "web_updates/bundle_unpack.h"

namespace {

namespace fs = std::filesystem;

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

long max_rss_kib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

// The process's resident high-water mark, restarted from the current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// A signed archive of a folder, made with tar and minisign.
struct Signed {
  qn::test::TempDir tmp;
  std::string archive_path, pub_path;
  std::string archive;
  qn::Channel channel;
  std::string key;

  explicit Signed(const fs::path& source) {
    const std::string d = tmp.path().string();
    archive_path = d + "/bundle.tar.gz";
    pub_path = d + "/pub";
    const std::string version = "9000000000000";
    // The bundle's version.json must name the version it is published as.
    if (!run("cp -r '" + source.string() + "' '" + d + "/src' && rm -f '" + d + "/src/.build-stamp' && mkdir -p '" +
             d + "/src/_app' && printf '{\"version\":\"" + version + "\"}' > '" + d + "/src/_app/version.json'" +
             " && touch '" + d + "/src/200.html' '" + d + "/src/index.html'" + " && tar -czf '" + archive_path +
             "' -C '" + d + "/src' . && minisign -G -W -p '" + pub_path + "' -s '" + d + "/sec' >/dev/null 2>&1" +
             " && minisign -S -s '" + d + "/sec' -m '" + archive_path + "' -t 'version:" + version +
             "' >/dev/null 2>&1")) {
      throw std::runtime_error("cannot make the archive (tar and minisign are needed)");
    }
    archive = qn::test::read_text(archive_path);
    const std::string sig = qn::test::read_text(archive_path + ".minisig");
    const std::string pub = qn::test::read_text(pub_path);
    channel.version = version;
    channel.size = archive.size();
    channel.sha256 = qn::sha256_hex(archive);
    channel.signature = qn::base64_encode(sig.data(), sig.size());
    key = qn::base64_encode(pub.data(), pub.size());
  }
};

Signed& built_client() {
  static Signed s(QN_BENCH_WWW);
  return s;
}

// Made once, and removed (archive, copies and all) when the run ends.
Signed& hundred_mb() {
  static qn::test::TempDir src;
  static Signed s = [] {
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 96; ++i) {
      for (std::size_t k = 0; k < block.size(); k += 8) {
        const auto v = rng();
        std::memcpy(block.data() + k, &v, 8);
      }
      qn::test::write_file(src.path() / ("f" + std::to_string(i / 10)) / ("part" + std::to_string(i)), block);
    }
    return Signed(src.path());
  }();
  return s;
}

void verify_and_unpack(benchmark::State& state, Signed& s) {
  reset_peak_rss();
  const double before = status_mib("VmRSS");
  for (auto _ : state) {
    qn::test::TempDir out;
    auto outcome = qn::verify_and_unpack(out.path() / "web", s.channel,
                                         {reinterpret_cast<const std::uint8_t*>(s.archive.data()), s.archive.size()},
                                         s.key);
    if (outcome.kind != qn::BundleOutcome::Kind::ok) state.SkipWithError(outcome.text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.archive.size()));
  // Above what the process held before, the archive included.
  state.counters["peak_rss_growth_MiB"] = status_mib("VmHWM") - before;
  state.counters["archive_MiB"] = static_cast<double>(s.archive.size()) / (1 << 20);
}

void tools(benchmark::State& state, Signed& s) {
  for (auto _ : state) {
    qn::test::TempDir out;
    if (!run("sha256sum '" + s.archive_path + "' >/dev/null && minisign -Vq -p '" + s.pub_path + "' -m '" +
             s.archive_path + "' && tar -xzf '" + s.archive_path + "' -C '" + out.path().string() + "'")) {
      state.SkipWithError("the tools failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.archive.size()));
  // The largest peak of any child so far (set-up included).
  state.counters["largest_child_peak_rss_MiB"] = static_cast<double>(max_rss_kib(RUSAGE_CHILDREN)) / 1024.0;
}

void BM_VerifyAndUnpack_BuiltClient(benchmark::State& state) { verify_and_unpack(state, built_client()); }
void BM_Tools_BuiltClient(benchmark::State& state) { tools(state, built_client()); }
void BM_VerifyAndUnpack_100MB(benchmark::State& state) { verify_and_unpack(state, hundred_mb()); }
void BM_Tools_100MB(benchmark::State& state) { tools(state, hundred_mb()); }

BENCHMARK(BM_VerifyAndUnpack_BuiltClient)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tools_BuiltClient)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAndUnpack_100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Tools_100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
