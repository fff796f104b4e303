// The engine against requests nobody waits for, connections that fail under
// a request, and more requests at once than an origin should get
// connections for.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "common/cancellation.h"
#include "common/http_client.h"
#include "test_support/goaway_server.h"
#include "test_support/http_peers.h"
#include "test_support/run_task.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qn::Cancellation;
using qn::HttpClient;
using qn::HttpClientOptions;
using qn::HttpRequest;
using qn::HttpResponse;
using qn::Result;

HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Starts a request in a task on the runtime; its outcome comes in the future.
std::future<Result<HttpResponse>> start(qn::Runtime& rt, const HttpClient& client, HttpRequest r,
                                        std::shared_ptr<Cancellation> cancel = {}) {
  auto done = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto future = done->get_future();
  rt.spawn([](HttpClient c, HttpRequest r, std::shared_ptr<Cancellation> cancel,
              std::shared_ptr<std::promise<Result<HttpResponse>>> done) -> qn::Task<void> {
    done->set_value(co_await c.send(std::move(r), std::move(cancel)));
  }(client, std::move(r), std::move(cancel), done));
  return future;
}

// A server that takes each request and never answers, noting when the
// client let go of the connection.
struct StallingServer {
  std::promise<void> reached;
  std::promise<Clock::time_point> closed;
  qn::test::RawServer server{[this](int fd, const std::string&) {
    reached.set_value();
    qn::test::hold_until_closed(fd);
    closed.set_value(Clock::now());
  }};
};

// A request the caller gives up on leaves libcurl at once: its connection
// is closed (long before the 600 s time-out) and its task gets
// "request cancelled"; on the engine's own thread and on the runtime.
TEST(HttpClientCancel, ARequestNobodyWaitsForLeavesLibcurlAtOnce) {
  for (const bool on_runtime : {false, true}) {
    SCOPED_TRACE(on_runtime ? "on the runtime" : "own thread");
    qn::Runtime rt;
    StallingServer stall;
    HttpClientOptions options;
    if (on_runtime) options.executor = rt.executor();
    auto client = make_client(std::move(options));
    auto cancel = Cancellation::make();
    auto outcome = start(rt, client, request("GET", stall.server.origin() + "/stall"), cancel);
    stall.reached.get_future().wait();
    const auto gave_up = Clock::now();
    cancel->cancel();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto r = outcome.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "request cancelled");
    auto closed = stall.closed.get_future();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "the connection is still held";
    EXPECT_LT(closed.get() - gave_up, 1s);
  }
}

// Given up before it was sent, the request never reaches the server; given
// up after its reply, nothing happens to it or to the next request.
TEST(HttpClientCancel, BeforeTheRequestNothingGoesOutAndAfterTheReplyNothingChanges) {
  qn::Runtime rt;
  std::atomic<int> requests{0};
  qn::test::RawServer server([&requests](int fd, const std::string&) {
    ++requests;
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto client = make_client();
  auto early = Cancellation::make();
  early->cancel();
  auto r = start(rt, client, request("GET", server.origin() + "/"), early).get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "request cancelled");
  EXPECT_EQ(requests.load(), 0);

  auto late = Cancellation::make();
  r = start(rt, client, request("GET", server.origin() + "/"), late).get();
  ASSERT_TRUE(r.ok()) << r.error().text;
  late->cancel();
  r = start(rt, client, request("GET", server.origin() + "/")).get();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(requests.load(), 2);
}

// A connection that fails before any byte of the answer came: a GET or HEAD
// goes out once more on a new connection, anything else, or a request of
// which a byte of answer came, fails as it did.
TEST(HttpClientRetry, OnlyAGetOrHeadThatGotNoByteOfAnswerIsSentOnceMore) {
  struct Case {
    const char* method;
    int failing;          // connections that fail before the server answers
    const char* partial;  // what a failing connection sends before it closes
    bool answered;
    int requests;  // that reached the server
  };
  const Case cases[] = {
      {"GET", 1, "", true, 2},
      {"HEAD", 1, "", true, 2},
      {"GET", 2, "", false, 2},  // once more, not twice
      {"POST", 1, "", false, 1},
      {"DELETE", 1, "", false, 1},
      {"GET", 1, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 1},
  };
  qn::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " failing " + std::to_string(c.failing) + " partial '" + c.partial + "'");
    std::atomic<int> requests{0};
    qn::test::RawServer server([&](int fd, const std::string&) {
      // Counted before the answer: the client must find it counted.
      if (requests.fetch_add(1) < c.failing) {
        qn::test::send_all(fd, c.partial);
        return;  // the server closes the connection
      }
      qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto client = make_client();
    auto r = start(rt, client, request(c.method, server.origin() + "/")).get();
    EXPECT_EQ(r.ok(), c.answered) << (r.ok() ? "" : r.error().text);
    if (r.ok()) {
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(requests.load(), c.requests);
  }
}

// A server that sends GOAWAY every 25 requests and closes the connection at
// once: the requests the client sent past the last one it names are never
// answered there, and libcurl 7.88 fails them ("stream was not closed
// cleanly"). Bursts of 20 at once meet a GOAWAY in their middle. Every GET
// that got no byte of answer is answered on a new connection; only one
// whose answer the server had begun to write may fail (the reset can take
// the rest of it), and such are few.
TEST(HttpClientRetry, EveryGetOfABurstIsAnsweredWhenTheServerSendsGoawayMidBurst) {
  qn::test::TestCa ca;
  qn::test::GoawayServer server(ca, 25);
  qn::Runtime rt;
  HttpClientOptions o;
  o.ca_file = ca.ca_file();
  auto client = make_client(o);
  int failed = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> paths;
    std::vector<std::future<Result<HttpResponse>>> outcomes;
    for (int i = 0; i < 20; ++i) {
      paths.push_back("/api/" + std::to_string(round) + "/" + std::to_string(i));
      outcomes.push_back(start(rt, client, request("GET", server.origin() + paths.back())));
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      auto r = outcomes[i].get();
      if (r.ok()) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
        continue;
      }
      ++failed;
      EXPECT_TRUE(server.answered(paths[i])) << paths[i] << " got no answer: " << r.error().text;
    }
  }
  EXPECT_LE(failed, 10);
  EXPECT_GE(server.goaways(), 2);
}

// HTTP/1.1 carries one request per connection at a time: more at once than
// the bound wait for a connection, and as many as the bound run side by
// side (no origin is served one request at a time).
TEST(HttpClientConnections, Http11RequestsRunSixAtATimeToOneOrigin) {
  struct Server {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most = 0;
    bool released = false;
  } s;
  qn::test::RawServer server([&s](int fd, const std::string&) {
    {
      std::unique_lock lock(s.mutex);
      s.most = std::max(s.most, ++s.in_flight);
      s.changed.notify_all();
      s.changed.wait_for(lock, 30s, [&s] { return s.released; });
      --s.in_flight;
    }
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  qn::Runtime rt;
  auto client = make_client();
  std::vector<std::future<Result<HttpResponse>>> outcomes;
  for (int i = 0; i < 3 * qn::kMaxConnectionsPerHost; ++i) {
    outcomes.push_back(start(rt, client, request("GET", server.origin() + "/" + std::to_string(i))));
  }
  {
    std::unique_lock lock(s.mutex);
    EXPECT_TRUE(s.changed.wait_for(lock, 20s, [&s] { return s.in_flight == qn::kMaxConnectionsPerHost; }))
        << "only " << s.in_flight << " at once";
    // A moment for any request past the bound to arrive.
    s.changed.wait_for(lock, 300ms, [&s] { return s.in_flight > qn::kMaxConnectionsPerHost; });
    s.released = true;
    s.changed.notify_all();
  }
  for (auto& f : outcomes) {
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << r.error().text;
  }
  EXPECT_EQ(s.most, qn::kMaxConnectionsPerHost);
}

// 200 requests at once to one HTTP/2 origin (whose server allows 100
// streams per connection): all are answered over a bounded number of
// connections, counted by a relay in front of the server.
TEST(HttpClientConnections, ABurstPastTheStreamLimitOfAnHttp2OriginOpensFewConnections) {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  std::filesystem::create_directories(docs.path() / "api");
  std::ofstream(docs.path() / "api" / "item") << "item body";
  qn::test::Http2Server h2(ca, docs.path());
  qn::test::Relay relay(h2.port());

  qn::Runtime rt;
  HttpClientOptions o;
  o.ca_file = ca.ca_file();
  auto client = make_client(o);
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/api/item";
  std::vector<std::future<Result<HttpResponse>>> outcomes;
  for (int i = 0; i < 200; ++i) outcomes.push_back(start(rt, client, request("GET", url)));
  int answered = 0;
  for (auto& f : outcomes) {
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << r.error().text;
    if (r.ok() && r->status == 200 && r->body == "item body" && r->http_version == 2) ++answered;
  }
  EXPECT_EQ(answered, 200);
  EXPECT_LE(relay.connections(), qn::kMaxConnectionsPerHost);
}

}  // namespace
