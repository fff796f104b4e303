// Peak memory of page uploads on their way through the program: a body
// streamed in by the scheme's body reader (from a stream that makes its
// bytes as they are read, as the web engine's body stream reads them out of
// the page's form data, which the engine holds either way), handed to the
// API proxy and sent by the HTTP engine to a loopback HTTPS/HTTP2 service.
//
// The figure is the rise of the process's peak resident memory (VmHWM,
// reset before each run) over one body's size; with four uploads at once
// the budget for bodies in flight turns some away (503) and bounds the
// peak. Run each alone (--benchmark_filter), so that one run's freed
// memory does not hide another's peak.

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/body_reader.h"
#include "serve/api.h"
#include "serve/api_proxy.h"
#include "test_support/http_peers.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A stream of `left` bytes of 'u', made as they are read.
struct MadeStream {
  GInputStream parent;
  std::size_t left;
};
struct MadeStreamClass {
  GInputStreamClass parent_class;
};

gssize made_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<MadeStream*>(stream);
  const gsize n = std::min<gsize>(count, self->left);
  std::memset(buffer, 'u', n);
  self->left -= n;
  return static_cast<gssize>(n);
}

GType made_stream_get_type() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_INPUT_STREAM, "QnBenchMadeStream", sizeof(MadeStreamClass),
      [](gpointer klass, gpointer) { static_cast<GInputStreamClass*>(klass)->read_fn = made_read; }, sizeof(MadeStream),
      nullptr, GTypeFlags{});
  return type;
}

GInputStream* made_stream(std::size_t size) {
  auto* s = static_cast<MadeStream*>(g_object_new(made_stream_get_type(), nullptr));
  s->left = size;
  return G_INPUT_STREAM(s);
}

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stoul(line.substr(n + 1)) ;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Peer {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  std::unique_ptr<qn::test::Http2Server> server;
  Peer() {
    fs::create_directories(docs.path() / "api");
    std::ofstream(docs.path() / "api" / "upload") << R"({"success":true})";
    server = std::make_unique<qn::test::Http2Server>(ca, docs.path());
  }
};

struct Stack {
  qn::Runtime runtime{{.workers = 2, .blocking = 2}};
  qn::Api api;
  qn::BodyBudget bodies{qn::kRequestBodiesInFlight};
  explicit Stack(const Peer& p) : api(make(p)) {}
  static qn::Api make(const Peer& p) {
    qn::ApiSettings s;
    s.service_origin = p.server->origin();
    s.client.ca_file = p.ca.ca_file();
    return qn::Api::make(std::move(s));
  }
};

// Uploads as the scheme handler takes them: the bodies read in side by side
// (without a declared length, as WebKitGTK hands them over), then the
// requests handed to the proxy. Returns the replies' statuses, 503 for a
// body the budget turned away.
std::vector<int> upload(Stack& stack, std::size_t size, int count) {
  std::vector<std::optional<qn::BodyRead>> reads(static_cast<std::size_t>(count));
  for (auto& read : reads) {
    GInputStream* stream = made_stream(size);
    qn::read_body_async(stream, {qn::kMaxRequestBody, std::nullopt, stack.bodies},
                        [&read](qn::BodyRead r) { read = std::move(r); });
    g_object_unref(stream);
  }
  const auto all_read = [&reads] { return std::all_of(reads.begin(), reads.end(), [](const auto& r) { return r.has_value(); }); };
  while (!all_read()) g_main_context_iteration(nullptr, TRUE);

  std::vector<std::promise<int>> answered(reads.size());
  std::vector<std::future<int>> statuses;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    statuses.push_back(answered[i].get_future());
    if (reads[i]->outcome != qn::BodyRead::Outcome::kComplete) {
      answered[i].set_value(reads[i]->outcome == qn::BodyRead::Outcome::kBusy ? 503 : 0);
      continue;
    }
    qn::SchemeRequest request{"POST", "qn://localhost/api/upload", {{"Content-Type", "application/octet-stream"}},
                              std::move(reads[i]->body), "main"};
    stack.runtime.spawn(qn::api_request_task(std::move(request), stack.api.client, stack.api.cache, stack.api.service_origin,
                                             qn::Responder([&answered, i](qn::SchemeResponse r) { answered[i].set_value(r.status); })));
  }
  reads.clear();
  std::vector<int> out;
  for (auto& f : statuses) out.push_back(f.get());
  return out;
}

// Arguments: MiB per upload, uploads at once.
void UploadPeakMemory(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const int count = static_cast<int>(state.range(1));
  Peer peer;
  Stack stack(peer);
  upload(stack, 1024, 1);  // the connection, as the warm-up opens it
  double worst = 0;
  int sent = 0;
  int busy = 0;
  for (auto _ : state) {
    const std::size_t before = status_kib("VmRSS:");
    reset_peak();
    const auto statuses = upload(stack, size, count);
    const std::size_t peak = status_kib("VmHWM:");
    for (const int status : statuses) {
      if (status == 200) ++sent;
      else if (status == 503) ++busy;
      else state.SkipWithError(("an upload was answered " + std::to_string(status)).c_str());
    }
    worst = std::max(worst, static_cast<double>(peak - std::min(peak, before)) * 1024.0);
  }
  state.counters["peak_MiB"] = worst / static_cast<double>(kMiB);
  state.counters["peak_per_size"] = worst / static_cast<double>(size);
  state.counters["sent"] = sent;
  state.counters["busy"] = busy;
}
BENCHMARK(UploadPeakMemory)->Args({200, 1})->Args({200, 4})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
