// The local API's costs against a loopback HTTPS server speaking HTTP/2
// (nghttpd, certificate from a CA made for the run), each next to what it
// stands in for:
//  - a GET forwarded by the proxy (page request in, service reply out)
//    against the same GET made directly with a reused libcurl handle, and
//    between the two the same GET sent by a task through the shared client
//    (timed inside the task: the engine's two hand-offs, without the page's
//    way into the runtime and back, which the cache hit shows alone), and
//    the direct GET handed to the runtime's worker and back (the page's two
//    hand-offs alone); each with the process's CPU time per request
//    (`process_cpu_us`, all threads);
//  - the forwarded and the direct GET taken in turns, one of each per
//    iteration, for their ratio on a machine whose speed drifts;
//  - a cache hit against that forwarded GET, with a 1 KiB and a 1 MiB body
//    and the bytes each hit allocates;
//  - a burst of 50 concurrent GETs, as a page makes at start, over the
//    shared client's one multiplexed connection against 50 separate
//    connections (each with its own TLS handshake);
//  - the HTTP engine thread's CPU time while one download trickles in at
//    1 KiB/s for 30 s (in % of one core; one iteration);
//  - a page answered by the router while four slow file reads (50 ms each,
//    a cold disk) are in flight, on the program's growing blocking pool
//    against a fixed pool of four threads (the former runtime).
// Read the medians (--benchmark_repetitions gives them).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/api.h"
#include "serve/api_proxy.h"
#include "serve/router.h"
#include "test_support/http_peers.h"

// Every byte handed out by operator new, on any thread.
std::atomic<std::uint64_t> allocated_bytes{0};

void* operator new(std::size_t size) {
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

// CPU time this process (every thread) has used so far, in seconds.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the process's CPU time per iteration of a benchmark (the engine's
// and the runtime's threads included), in microseconds.
class CpuPerIteration {
 public:
  explicit CpuPerIteration(benchmark::State& state) : state_(state), start_(process_cpu_seconds()) {}
  CpuPerIteration(const CpuPerIteration&) = delete;
  CpuPerIteration& operator=(const CpuPerIteration&) = delete;
  ~CpuPerIteration() {
    state_.counters["process_cpu_us"] =
        benchmark::Counter((process_cpu_seconds() - start_) * 1e6, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  double start_;
};

// A JSON reply of about 1 KiB (1001 bytes), a typical API answer.
std::string reply_body() {
  std::string s = "{\"items\":[";
  for (int i = 0; i < 40; ++i) s += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"track\"}";
  return s + "]}";
}

struct Peer {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  std::unique_ptr<qn::test::Http2Server> server;
  Peer() {
    fs::create_directories(docs.path() / "api");
    std::ofstream(docs.path() / "api" / "items") << reply_body();
    server = std::make_unique<qn::test::Http2Server>(ca, docs.path());
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

// The program's runtime (one worker) and API state.
struct Stack {
  qn::Runtime runtime{{.workers = 1, .blocking = 2}};
  qn::Api api;
  explicit Stack(const Peer& p) : api(make(p, runtime)) {}
  // As the program has it: the engine runs on the runtime.
  static qn::Api make(const Peer& p, qn::Runtime& runtime) {
    qn::ApiSettings s;
    s.service_origin = p.server->origin();
    s.client.ca_file = p.ca.ca_file();
    s.client.executor = runtime.executor();
    return qn::Api::make(std::move(s));
  }
  qn::SchemeResponse call(qn::SchemeRequest request) {
    std::promise<qn::SchemeResponse> answered;
    auto f = answered.get_future();
    runtime.spawn(qn::api_request_task(std::move(request), api.client, api.cache, api.service_origin,
                                       qn::Responder([&answered](qn::SchemeResponse r) { answered.set_value(std::move(r)); })));
    return f.get();
  }
};

qn::SchemeRequest page_get() { return {"GET", "qn://localhost/api/items", {{"Accept", "application/json"}}, "", "main"}; }
// nghttpd marks its files max-age=3600; the page's no-cache makes the proxy
// forward every time (and store the reply, as it would).
qn::SchemeRequest page_get_fresh() {
  auto r = page_get();
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

void ProxyForwardedGet(benchmark::State& state) {
  Stack stack(peer());
  stack.call(page_get());  // opens the connection, as the warm-up does
  CpuPerIteration cpu(state);
  for (auto _ : state) {
    auto r = stack.call(page_get_fresh());
    if (r.status != 200 || qn::find_header(r.headers, "X-QN-Cache") != nullptr) state.SkipWithError("not forwarded");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(ProxyForwardedGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The same GET made directly: one reused libcurl handle, its connection
// opened by the first request.
class DirectGet {
 public:
  explicit DirectGet(const Peer& p) : url_(p.server->origin() + "/api/items") {
    curl_easy_setopt(e_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e_, CURLOPT_CAINFO, p.ca.ca_file().c_str());
    curl_easy_setopt(e_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers_);
    get();
  }
  ~DirectGet() {
    curl_easy_cleanup(e_);
    curl_slist_free_all(headers_);
  }
  DirectGet(const DirectGet&) = delete;
  DirectGet& operator=(const DirectGet&) = delete;
  bool get() {
    body_.clear();
    const bool ok = curl_easy_perform(e_) == CURLE_OK;
    benchmark::DoNotOptimize(body_.data());
    return ok;
  }

 private:
  std::string url_;
  std::string body_;
  CURL* e_ = curl_easy_init();
  curl_slist* headers_ = curl_slist_append(nullptr, "Cache-Control: no-cache");
};

void DirectLibcurlGet(benchmark::State& state) {
  DirectGet direct(peer());
  CpuPerIteration cpu(state);
  for (auto _ : state) {
    if (!direct.get()) state.SkipWithError("libcurl failed");
  }
}
BENCHMARK(DirectLibcurlGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The direct GET run by the runtime's worker, handed to it and its outcome
// back the way a page request and its reply go: what the two hand-offs
// alone cost, without the proxy and the engine.
void DirectGetHandedToTheWorker(benchmark::State& state) {
  Stack stack(peer());
  DirectGet direct(peer());
  CpuPerIteration cpu(state);
  for (auto _ : state) {
    std::promise<bool> done;
    auto f = done.get_future();
    stack.runtime.post([&direct, &done] { done.set_value(direct.get()); });
    if (!f.get()) state.SkipWithError("libcurl failed");
  }
}
BENCHMARK(DirectGetHandedToTheWorker)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The forwarded GET and the direct one in turns, each iteration one of each,
// so that both meet the same moments of a busy or virtual machine (whose
// speed drifts between runs a second apart). `ratio` is forwarded over direct.
void ForwardedAgainstDirect(benchmark::State& state) {
  Stack stack(peer());
  DirectGet direct(peer());
  stack.call(page_get());
  std::chrono::steady_clock::duration forwarded{};
  std::chrono::steady_clock::duration direct_took{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = stack.call(page_get_fresh());
    const auto between = std::chrono::steady_clock::now();
    const bool ok = direct.get();
    direct_took += std::chrono::steady_clock::now() - between;
    forwarded += between - start;
    if (r.status != 200 || !ok) state.SkipWithError("a GET failed");
  }
  const auto us = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  state.counters["forwarded_us"] = benchmark::Counter(us(forwarded), benchmark::Counter::kAvgIterations);
  state.counters["direct_us"] = benchmark::Counter(us(direct_took), benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = direct_took.count() > 0 ? us(forwarded) / us(direct_took) : 0.0;
}
BENCHMARK(ForwardedAgainstDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The GET the proxy forwards, sent by a task straight through the client.
qn::Task<std::chrono::steady_clock::duration> timed_send(qn::HttpClient client, std::string url) {
  qn::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
  const auto start = std::chrono::steady_clock::now();
  auto reply = co_await client.send(std::move(request));
  const auto took = std::chrono::steady_clock::now() - start;
  if (!reply || reply->status != 200) co_return std::chrono::steady_clock::duration::zero();
  co_return took;
}

void ClientGetInTask(benchmark::State& state) {
  Stack stack(peer());
  const std::string url = stack.api.service_origin + "/api/items";
  auto run_once = [&stack, &url] {
    std::promise<std::chrono::steady_clock::duration> took;
    auto f = took.get_future();
    stack.runtime.spawn([](qn::HttpClient client, std::string u, std::promise<std::chrono::steady_clock::duration>& p) -> qn::Task<void> {
      p.set_value(co_await timed_send(std::move(client), std::move(u)));
    }(stack.api.client, url, took));
    return f.get();
  };
  run_once();
  CpuPerIteration cpu(state);
  for (auto _ : state) {
    const auto took = run_once();
    if (took == std::chrono::steady_clock::duration::zero()) state.SkipWithError("client request failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(ClientGetInTask)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A hit on a stored reply of the given body size (a typical 1 KiB answer,
// and a large 1 MiB one), with the bytes allocated per hit (all threads).
void ProxyCacheHit(benchmark::State& state) {
  Stack stack(peer());
  const auto key = *qn::cache_key("/api/items", page_get().headers);
  std::string body = reply_body();
  body.resize(static_cast<std::size_t>(state.range(0)), ' ');
  stack.api.cache->store(key, qn::SchemeResponse{200, {{"content-type", "application/json"}, {"cache-control", "max-age=3600"}}, body});
  const std::uint64_t allocated_before = allocated_bytes.load();
  for (auto _ : state) {
    auto r = stack.call(page_get());
    if (qn::find_header(r.headers, "X-QN-Cache") == nullptr || r.body.size() != body.size()) state.SkipWithError("not a hit");
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["alloc_bytes_per_hit"] =
      benchmark::Counter(static_cast<double>(allocated_bytes.load() - allocated_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(ProxyCacheHit)->Arg(1001)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kBurst = 50;

// Sends the burst through the proxy and waits for every answer.
void run_burst(benchmark::State& state, Stack& stack) {
  std::vector<std::promise<qn::SchemeResponse>> answers(kBurst);
  std::vector<std::future<qn::SchemeResponse>> futures;
  for (auto& a : answers) {
    futures.push_back(a.get_future());
    stack.runtime.spawn(qn::api_request_task(page_get_fresh(), stack.api.client, stack.api.cache, stack.api.service_origin,
                                             qn::Responder([&a](qn::SchemeResponse r) { a.set_value(std::move(r)); })));
  }
  for (auto& f : futures) {
    if (f.get().status != 200) state.SkipWithError("burst request failed");
  }
}

void Burst50SharedMultiplexed(benchmark::State& state) {
  Stack stack(peer());
  stack.call(page_get());
  for (auto _ : state) run_burst(state, stack);
}
BENCHMARK(Burst50SharedMultiplexed)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same burst with a client made for it: one connection and its
// handshake, then 50 streams over it.
void Burst50SharedColdConnection(benchmark::State& state) {
  for (auto _ : state) {
    Stack stack(peer());
    run_burst(state, stack);
  }
}
BENCHMARK(Burst50SharedColdConnection)->UseRealTime()->Unit(benchmark::kMillisecond);

// 50 transfers at once, each on a connection of its own.
void Burst50SeparateConnections(benchmark::State& state) {
  const auto& p = peer();
  const std::string url = p.server->origin() + "/api/items";
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  for (auto _ : state) {
    std::vector<CURL*> handles;
    std::vector<std::string> bodies(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_CAINFO, p.ca.ca_file().c_str());
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodies[static_cast<std::size_t>(i)]);
      curl_multi_add_handle(multi, e);
      handles.push_back(e);
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (CURL* e : handles) {
      curl_multi_remove_handle(multi, e);
      curl_easy_cleanup(e);
    }
  }
  curl_multi_cleanup(multi);
}
BENCHMARK(Burst50SeparateConnections)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU time the thread named `name` of this process has used so far, in
// nanoseconds (the scheduler's own count); none when there is no such thread.
std::optional<std::uint64_t> thread_cpu_ns(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::uint64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    return ns;
  }
  return std::nullopt;
}

// One download that trickles: 256 bytes every 250 ms for 30 s (1 KiB/s),
// over plain HTTP/1.1. The figure is the engine thread's CPU time over the
// transfer, in % of one core: what a slow download costs while it waits.
void EngineCpuWhileOneTransferTrickles(benchmark::State& state) {
  constexpr int kPieces = 120;
  constexpr std::size_t kPiece = 256;
  qn::test::RawServer trickle([](int fd, const std::string&) {
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPieces * kPiece) + "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      qn::test::send_all(fd, std::string(kPiece, 'x'));
    }
  });
  qn::Runtime runtime{{.workers = 2, .blocking = 2}};
  auto client = qn::HttpClient::create();
  if (!client) return state.SkipWithError("no client");
  // The engine thread names itself once it runs.
  std::optional<std::uint64_t> before;
  for (int i = 0; i < 200 && !before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    before = thread_cpu_ns("http-engine");
  }
  if (!before) return state.SkipWithError("no engine thread");
  for (auto _ : state) {
    before = thread_cpu_ns("http-engine");
    const auto start = std::chrono::steady_clock::now();
    std::promise<bool> done;
    auto f = done.get_future();
    runtime.spawn([](qn::HttpClient c, std::string url, std::promise<bool>& p) -> qn::Task<void> {
      qn::HttpRequest r;
      r.url = std::move(url);
      auto reply = co_await c.send(std::move(r));
      p.set_value(reply && reply->body.size() == kPieces * kPiece);
    }(*client, trickle.origin() + "/slow", done));
    if (!f.get()) state.SkipWithError("trickle failed");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = thread_cpu_ns("http-engine");
    state.counters["engine_cpu_pct"] = after ? 100.0 * static_cast<double>(*after - *before) / 1e9 / wall : -1.0;
  }
}
BENCHMARK(EngineCpuWhileOneTransferTrickles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Each iteration starts four slow file requests, then times one page request
// from the router's call to its answer; the slow ones end before the next
// iteration. `pool_bound` is the blocking pool's bound: the program's own
// (512), or 4 for the fixed pool the page used to wait behind.
void PageWhileFourSlowReads(benchmark::State& state) {
  const auto pool_bound = static_cast<unsigned>(state.range(0));
  qn::Runtime runtime{{.workers = 2, .blocking = pool_bound}};
  qn::Router router(runtime, nullptr, [](const std::string& path, bool) {
    if (path.starts_with("/slow")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return qn::SchemeResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html>"};
  });
  auto ask = [&router](const std::string& uri) {
    auto answered = std::make_shared<std::promise<void>>();
    auto f = answered->get_future();
    router.route_request({"GET", uri, {{"Accept", "text/html"}}, "", "main"},
                         qn::Responder([answered](qn::SchemeResponse) { answered->set_value(); }));
    return f;
  };
  for (auto _ : state) {
    std::vector<std::future<void>> slow;
    for (int i = 0; i < 4; ++i) slow.push_back(ask("qn://localhost/slow" + std::to_string(i)));
    const auto start = std::chrono::steady_clock::now();
    ask("qn://localhost/").wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (auto& f : slow) f.wait();
  }
}
// A fixed, small number of iterations: each one waits for four 50 ms reads,
// and the library's own choice ran thousands of them (minutes).
BENCHMARK(PageWhileFourSlowReads)->Arg(512)->Arg(4)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
