// Peak memory of page uploads on their way through the program: a body
// streamed in by the scheme's body reader (from a stream that makes its
// bytes as they are read, as the web engine's body stream reads them out of
// the page's form data, which the engine holds either way), handed to the
// API proxy and sent by the HTTP engine to a loopback HTTPS/HTTP2 service.
//
// The figure is the rise of the process's peak resident memory (VmHWM,
// reset before each run) over the body's size. Run each alone
// (--benchmark_filter), so that one run's freed memory does not hide
// another's peak.

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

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

// One upload as the scheme handler takes it: the body read in, then the
// request handed to the proxy. Returns the reply's status (0 when the
// body was not taken, with the reader's outcome in `refused`).
int upload(Stack& stack, std::size_t size, std::string& refused) {
  GInputStream* stream = made_stream(size);
  std::optional<qn::BodyRead> read;
  qn::read_body_async(stream, {qn::kMaxRequestBody, size, stack.bodies},
                      [&read](qn::BodyRead r) { read = std::move(r); });
  g_object_unref(stream);
  while (!read) g_main_context_iteration(nullptr, TRUE);
  if (read->outcome != qn::BodyRead::Outcome::kComplete) {
    refused = "not complete";
    return 0;
  }
  qn::SchemeRequest request{"POST", "qn://localhost/api/upload",
                            {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(size)}},
                            std::move(read->body), "main"};
  std::promise<int> answered;
  auto status = answered.get_future();
  stack.runtime.spawn(qn::api_request_task(std::move(request), stack.api.client, stack.api.cache, stack.api.service_origin,
                                           qn::Responder([&answered](qn::SchemeResponse r) { answered.set_value(r.status); })));
  return status.get();
}

void UploadPeakMemory(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  Peer peer;
  Stack stack(peer);
  std::string refused;
  upload(stack, 1024, refused);  // the connection, as the warm-up opens it
  double worst = 0;
  for (auto _ : state) {
    const std::size_t before = status_kib("VmRSS:");
    reset_peak();
    const int status = upload(stack, size, refused);
    const std::size_t peak = status_kib("VmHWM:");
    if (status != 200) state.SkipWithError(("upload answered " + std::to_string(status) + refused).c_str());
    worst = std::max(worst, static_cast<double>(peak - std::min(peak, before)) * 1024.0);
  }
  state.counters["peak_MiB"] = worst / static_cast<double>(kMiB);
  state.counters["peak_per_size"] = worst / static_cast<double>(size);
}
BENCHMARK(UploadPeakMemory)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
