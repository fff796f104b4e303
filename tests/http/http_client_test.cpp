#include "common/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <map>

#include "test_support/compress.h"
#include "test_support/http_peers.h"
#include "test_support/run_task.h"

namespace {

using namespace std::chrono_literals;
using qn::HttpClient;
using qn::HttpClientOptions;
using qn::HttpRequest;
using qn::HttpResponse;
using qn::Result;
using qn::test::run_task;

HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

Result<HttpResponse> send(qn::Runtime& rt, const HttpClient& client, HttpRequest request) {
  return run_task(rt, client.send(std::move(request)));
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// One HTTPS server (cpp-httplib) with a certificate from a CA made for the run.
class HttpsPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new qn::test::TestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    server_ = std::make_unique<httplib::SSLServer>(ca_->cert_file().c_str(), ca_->key_file().c_str());
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Two", "a");
      res.set_header("Set-Cookie", "s=1");
      res.set_content("hello over tls", "text/plain");
    });
    server_->Get("/seen", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = req;
      res.set_content("seen", "text/plain");
    });
    server_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = req;
      res.status = 201;
      res.set_content(req.body, "application/octet-stream");
    });
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = req;
      res.set_content(req.body, "application/octet-stream");
    };
    server_->Put("/echo", echo);
    server_->Delete("/echo", echo);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  HttpClientOptions trusting() const {
    HttpClientOptions o;
    o.ca_file = ca_->ca_file();
    return o;
  }
  httplib::Request seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static qn::test::TestCa* ca_;
  qn::Runtime rt_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  httplib::Request seen_;
};
qn::test::TestCa* HttpsPeer::ca_ = nullptr;

TEST_F(HttpsPeer, GetReturnsStatusHeadersInOrderWithLowerCaseNamesAndBody) {
  auto client = make_client(trusting());
  auto r = send(rt_, client, get(origin() + "/hello"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello over tls");
  EXPECT_EQ(r->http_version, 1);
  ASSERT_NE(qn::find_header(r->headers, "X-TWO"), nullptr);
  for (const auto& [name, value] : r->headers) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
  EXPECT_EQ(*qn::find_header(r->headers, "set-cookie"), "s=1");
}

TEST_F(HttpsPeer, ServerOfAnUnknownCaIsRefused) {
  auto client = make_client();
  auto r = send(rt_, client, get(origin() + "/hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
}

TEST_F(HttpsPeer, BodiesAndHeadersGoOutAsGivenWithoutHeadersOfTheClientsOwnChoosing) {
  auto client = make_client(trusting());
  struct Case {
    const char* method;
    std::string body;
    qn::HttpHeaders headers;
    const char* length;        // Content-Length the server saw
    const char* content_type;  // "" when none
  };
  const Case cases[] = {
      {"POST", "{\"a\":1}", {{"Content-Type", "application/json"}, {"X-Custom", "v"}}, "7", "application/json"},
      {"POST", "", {}, "0", ""},  // an empty POST still says its length, and no form type is made up
      {"PUT", std::string(2 << 20, 'x'), {}, "2097152", ""},  // large bodies go without "Expect: 100-continue"
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = origin() + "/echo";
    req.headers = c.headers;
    req.body = c.body;
    auto r = send(rt_, client, req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, c.body);
    const auto s = seen();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.get_header_value("Content-Length"), c.length);
    EXPECT_EQ(s.get_header_value("Content-Type"), c.content_type);
    EXPECT_FALSE(s.has_header("Expect"));
    for (const auto& [name, value] : c.headers) EXPECT_EQ(s.get_header_value(name.c_str()), value);
  }
}

// The engine keeps finished transfers' handles for the next requests: each
// request goes out as asked, whatever the one before it was.
TEST_F(HttpsPeer, ARequestCarriesNothingOfTheOneBeforeIt) {
  auto client = make_client(trusting());
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    qn::HttpHeaders headers;
    std::uint64_t cap;
    const char* reply;  // the body that comes back
  };
  const Case cases[] = {
      {"POST", "/echo", "{\"a\":1}", {{"Content-Type", "application/json"}, {"X-Custom", "v"}}, 0, "{\"a\":1}"},
      {"GET", "/seen", "", {}, 0, "seen"},
      {"HEAD", "/seen", "", {}, 0, ""},
      {"GET", "/seen", "", {}, 2, "se"},
      {"PUT", "/echo", "put body", {}, 0, "put body"},
      {"DELETE", "/echo", "", {}, 0, ""},
      {"HEAD", "/seen", "", {}, 0, ""},
      {"POST", "/echo", "", {}, 0, ""},
      {"GET", "/seen", "", {}, 0, "seen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest req = get(origin() + c.path);
    req.method = c.method;
    req.body = c.body;
    req.headers = c.headers;
    req.options.max_body_bytes = c.cap;
    auto r = send(rt_, client, req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, c.reply);
    EXPECT_EQ(r->body_cut, c.cap != 0);
    const auto s = seen();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.has_header("X-Custom"), !c.headers.empty());
    EXPECT_EQ(s.has_header("Content-Type"), !c.headers.empty());
  }
}

TEST_F(HttpsPeer, RequestsThatCannotBeSentSafelyFailWithoutReachingAnyone) {
  auto client = make_client(trusting());
  struct Case {
    HttpRequest request;
    const char* why;
  };
  HttpRequest injected = get(origin() + "/hello");
  injected.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  HttpRequest bad_method = get(origin() + "/hello");
  bad_method.method = "GET /x HTTP/1.1\r\n";
  const Case cases[] = {
      {get("file:///etc/hostname"), "file scheme"},
      {get("ftp://127.0.0.1:" + std::to_string(qn::test::closed_port()) + "/x"), "ftp scheme"},
      {get("not a url"), "no URL at all"},
      {injected, "CR LF in a header value"},
      {bad_method, "method that is not a token"},
  };
  for (const auto& c : cases) {
    auto r = send(rt_, client, c.request);
    EXPECT_FALSE(r.ok()) << c.why;
  }
}

// On the runtime, a request to an idle engine goes out while its task is
// still handing it over; one that fails right there (a scheme libcurl
// refuses, a closed port) still gives its task the error, and the task's
// next request goes out as usual.
TEST_F(HttpsPeer, OnTheRuntimeARequestThatFailsAtOnceResumesItsTask) {
  HttpClientOptions o = trusting();
  o.executor = rt_.executor();
  auto client = make_client(std::move(o));
  const std::string closed = "https://127.0.0.1:" + std::to_string(qn::test::closed_port()) + "/";
  const auto outcomes = run_task(rt_, [](HttpClient c, std::string closed_url, std::string good_url) -> qn::Task<std::vector<int>> {
    std::vector<int> statuses;
    for (const auto& url : {std::string("ftp://127.0.0.1/x"), closed_url, good_url, closed_url, good_url}) {
      auto r = co_await c.send(get(url));
      statuses.push_back(r.ok() ? r->status : -1);
    }
    co_return statuses;
  }(client, closed, origin() + "/hello"));
  EXPECT_EQ(outcomes, (std::vector<int>{-1, -1, 200, -1, 200}));
}

TEST(HttpClient, FaultsOfThePeerEndInAnErrorWithinTheTimeOuts) {
  qn::Runtime rt;
  HttpClientOptions o;
  o.connect_timeout = 300ms;
  o.total_timeout = 800ms;
  auto client = make_client(o);

  qn::test::RawServer stall_after_headers([](int fd, const std::string&) {
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    qn::test::hold_until_closed(fd);
  });
  qn::test::RawServer short_body([](int fd, const std::string&) {
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  qn::test::RawServer never_accepts(nullptr, /*accept=*/false);
  qn::test::RawServer garbage([](int fd, const std::string&) { qn::test::send_all(fd, "\x16\x03\x01 not http\r\n\r\n"); });

  struct Case {
    std::string url;
    const char* what;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(qn::test::closed_port()) + "/", "closed port"},
      {"https://127.0.0.1:" + std::to_string(never_accepts.port()) + "/", "listener that never accepts (TLS)"},
      {"http://127.0.0.1:" + std::to_string(never_accepts.port()) + "/", "listener that never accepts"},
      {stall_after_headers.origin() + "/", "stall after headers"},
      {short_body.origin() + "/", "short body"},
      {garbage.origin() + "/", "reply that is not HTTP"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = send(rt, client, get(c.url));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok()) << c.what;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text.empty()) << c.what;
    }
    EXPECT_LT(took, 10s) << c.what;
  }
}

TEST(HttpClient, ConnectTimeOutCoversTheTlsHandshake) {
  qn::Runtime rt;
  qn::test::RawServer never_accepts(nullptr, /*accept=*/false);
  HttpClientOptions o;
  o.connect_timeout = 200ms;
  o.total_timeout = 60s;
  auto client = make_client(o);
  auto r = send(rt, client, get("https://127.0.0.1:" + std::to_string(never_accepts.port()) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("imeout"), std::string::npos) << r.error().text;
}

TEST(HttpClient, CompressedRepliesAreDecodedAndRedirectsReturnedAsTheyCame) {
  qn::Runtime rt;
  const std::string text(5000, 'z');
  struct Case {
    std::string reply;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(qn::test::gzip(text).size()) +
           "\r\n\r\n" + qn::test::gzip(text),
       200, text},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: " + std::to_string(qn::test::brotli(text).size()) +
           "\r\n\r\n" + qn::test::brotli(text),
       200, text},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved", 302, "moved"},
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 204 No Content\r\nX-Final: 1\r\n\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    qn::test::RawServer server([&c](int fd, const std::string& head) {
      // The client offers what it can decode.
      if (head.find("gzip") == std::string::npos || head.find("br") == std::string::npos) return;
      qn::test::send_all(fd, c.reply);
    });
    auto client = make_client();
    auto r = send(rt, client, get(server.origin() + "/"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status == 302) {
      EXPECT_EQ(*qn::find_header(r->headers, "location"), "/elsewhere");
    }
    if (c.status == 204) {
      EXPECT_EQ(qn::find_header(r->headers, "x-interim"), nullptr);
      EXPECT_NE(qn::find_header(r->headers, "x-final"), nullptr);
    }
  }
}

TEST(HttpClient, CorruptCompressedBodyIsAnError) {
  qn::Runtime rt;
  qn::test::RawServer server([](int fd, const std::string&) {
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzipped!");
  });
  auto client = make_client();
  EXPECT_FALSE(send(rt, client, get(server.origin() + "/")).ok());
}

TEST(HttpClient, RequestsInFlightFailWhenTheLastClientGoes) {
  // The engine on a thread of its own, and on the runtime of the task that
  // waits (as the program runs it).
  for (const bool on_runtime : {false, true}) {
    SCOPED_TRACE(on_runtime ? "on the runtime" : "own thread");
    qn::Runtime rt;
    qn::test::RawServer silent([](int fd, const std::string&) {
      qn::test::hold_until_closed(fd);
    });
    std::promise<Result<HttpResponse>> done;
    auto future = done.get_future();
    {
      HttpClientOptions options;
      if (on_runtime) options.executor = rt.executor();
      auto client = make_client(std::move(options));
      rt.spawn([](HttpClient client, std::string url, std::promise<Result<HttpResponse>>& done) -> qn::Task<void> {
        auto task = client.send(get(std::move(url)));
        { HttpClient gone = std::move(client); }
        done.set_value(co_await std::move(task));
      }(client, silent.origin() + "/", done));
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto r = future.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "HTTP client stopped");
  }
}

// A task on the runtime is resumed by the engine itself: the last client
// copy may go right there, while the engine is in the middle of its work.
// The engine still ends, and with it the connection it kept for reuse.
TEST(HttpClient, TheLastClientGoingInsideItsOwnReplyStopsTheEngine) {
  qn::Runtime rt;
  std::promise<void> closed;
  qn::test::RawServer server([&closed](int fd, const std::string&) {
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    qn::test::hold_until_closed(fd);
    closed.set_value();
  });
  HttpClientOptions options;
  options.executor = rt.executor();
  std::promise<bool> replied;
  rt.spawn([](HttpClient client, std::string url, std::promise<bool>& replied) -> qn::Task<void> {
    auto r = co_await client.send(get(std::move(url)));
    { HttpClient gone = std::move(client); }
    replied.set_value(r.ok() && r->body == "ok");
  }(make_client(std::move(options)), server.origin() + "/", replied));
  auto reply = replied.get_future();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reply.get());
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready) << "the engine kept its connection";
}

// The server closes a pooled connection while it is idle: the engine stops
// watching it, and the next request goes out on a new one.
TEST(HttpClient, APooledConnectionTheServerClosedIsReplaced) {
  for (const bool on_runtime : {false, true}) {
    SCOPED_TRACE(on_runtime ? "on the runtime" : "own thread");
    qn::Runtime rt;
    std::atomic<int> served{0};
    std::promise<void> first_closed;
    // Counted before the reply goes out: a client that has its reply must
    // find it counted, however late this connection's thread runs after it.
    qn::test::RawServer server([&](int fd, const std::string&) {
      const bool first = served.fetch_add(1) == 0;
      qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ::shutdown(fd, SHUT_WR);
      if (first) first_closed.set_value();
    });
    HttpClientOptions options;
    if (on_runtime) options.executor = rt.executor();
    auto client = make_client(std::move(options));
    auto first = send(rt, client, get(server.origin() + "/"));
    ASSERT_TRUE(first.ok()) << first.error().text;
    first_closed.get_future().wait();
    for (int i = 0; i < 2; ++i) {
      auto next = send(rt, client, get(server.origin() + "/"));
      ASSERT_TRUE(next.ok()) << next.error().text;
      EXPECT_EQ(next->body, "ok");
      EXPECT_TRUE(next->new_connection);
    }
    EXPECT_EQ(served.load(), 3);
  }
}

TEST(HttpClient, Http2RepliesAndConcurrentRequestsShareTheClient) {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  std::filesystem::create_directories(docs.path() / "api");
  std::ofstream(docs.path() / "api" / "item") << "item body";
  qn::test::Http2Server server(ca, docs.path());

  qn::Runtime rt;
  HttpClientOptions o;
  o.ca_file = ca.ca_file();
  auto client = make_client(o);
  // Fifty at once, as a page makes them at start: on a cold client they wait
  // for the first connection and then share it.
  auto burst = [&] {
    std::vector<std::promise<Result<HttpResponse>>> promises(50);
    std::vector<std::future<Result<HttpResponse>>> results;
    for (auto& p : promises) {
      results.push_back(p.get_future());
      rt.spawn([](HttpClient client, std::string url, std::promise<Result<HttpResponse>>& p) -> qn::Task<void> {
        p.set_value(co_await client.send(get(std::move(url))));
      }(client, server.origin() + "/api/item", p));
    }
    int connections = 0;
    for (auto& f : results) {
      auto r = f.get();
      EXPECT_TRUE(r.ok()) << r.error().text;
      if (!r.ok()) continue;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->http_version, 2);
      EXPECT_EQ(r->body, "item body");
      connections += r->new_connection ? 1 : 0;
    }
    return connections;
  };
  EXPECT_EQ(burst(), 1);
  EXPECT_EQ(burst(), 0);  // the pool keeps the connection between bursts
}

// HTTP/2 frames of many streams arrive in one read of their connection;
// what libcurl buffers for the streams it was not serving must reach them
// without any later socket activity. A stream left waiting for a wake-up
// would wait for the engine's next look at its connections (a second with
// the default settings), and a round of fifty would take many of those: each
// round here ends far sooner.
TEST(HttpClient, ABurstOfLargeStreamsOnOneConnectionCompletesWithoutAStalledStream) {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  const std::string big(256 * 1024, 'b');
  std::ofstream(docs.path() / "big") << big;
  std::ofstream(docs.path() / "small") << "s";
  qn::test::Http2Server server(ca, docs.path());

  qn::Runtime rt;
  HttpClientOptions o;
  o.ca_file = ca.ca_file();
  auto client = make_client(o);
  ASSERT_TRUE(qn::test::run_task(rt, client.send(get(server.origin() + "/small"))).ok());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::promise<Result<HttpResponse>>> promises(50);
    std::vector<std::future<Result<HttpResponse>>> results;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::size_t i = 0; i < promises.size(); ++i) {
      results.push_back(promises[i].get_future());
      // Small and large replies mixed, as a page's API calls and pictures.
      rt.spawn([](HttpClient client, std::string url, std::promise<Result<HttpResponse>>& p) -> qn::Task<void> {
        p.set_value(co_await client.send(get(std::move(url))));
      }(client, server.origin() + (i % 5 == 0 ? "/small" : "/big"), promises[i]));
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_EQ(results[i].wait_until(deadline), std::future_status::ready) << "round " << round << ", stream " << i;
      auto r = results[i].get();
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->http_version, 2);
      EXPECT_FALSE(r->new_connection);
      EXPECT_EQ(r->body.size(), i % 5 == 0 ? 1u : big.size());
    }
  }
}

// A connection whose far end stops answering (a relay that forwards nothing
// more while both kernels keep acknowledging) is found by the probe that
// follows its silence and dropped: the request on it fails instead of
// waiting for its whole time-out, and the next request opens a new one.
TEST(HttpClient, AConnectionThatStopsAnsweringIsDroppedAfterAnUnansweredProbe) {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  std::ofstream(docs.path() / "item") << "item body";
  qn::test::Http2Server server(ca, docs.path());
  qn::test::Relay relay(server.port());
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/item";

  qn::Runtime rt;
  HttpClientOptions o;
  o.ca_file = ca.ca_file();
  o.keepalive_interval = 1s;
  o.keepalive_deadline = 1s;
  o.total_timeout = 120s;
  auto client = make_client(o);
  auto first = qn::test::run_task(rt, client.send(get(url)));
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->http_version, 2);

  relay.hold_open_connections();
  const auto start = std::chrono::steady_clock::now();
  auto stalled = qn::test::run_task(rt, client.send(get(url)));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().text.find("stopped answering"), std::string::npos) << stalled.error().text;
  EXPECT_GE(waited, 2s);   // silence, then the probe's deadline
  EXPECT_LT(waited, 30s);  // far below the whole time-out

  auto next = qn::test::run_task(rt, client.send(get(url)));
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(next->body, "item body");
  EXPECT_TRUE(next->new_connection);
  EXPECT_EQ(relay.connections(), 2);
}

// Silence alone is no proof: a connection that answers the probe, late but
// within its deadline, keeps its requests, which then complete.
TEST(HttpClient, AConnectionThatAnswersTheProbeLateIsKept) {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  std::ofstream(docs.path() / "item") << "item body";
  qn::test::Http2Server server(ca, docs.path());
  qn::test::Relay relay(server.port());
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/item";

  qn::Runtime rt;
  HttpClientOptions o;
  o.ca_file = ca.ca_file();
  o.keepalive_interval = 1s;
  o.keepalive_deadline = 8s;
  auto client = make_client(o);
  ASSERT_TRUE(qn::test::run_task(rt, client.send(get(url))).ok());

  relay.hold_open_connections(std::chrono::steady_clock::now() + 2500ms);
  auto slow = qn::test::run_task(rt, client.send(get(url)));
  ASSERT_TRUE(slow.ok()) << slow.error().text;
  EXPECT_EQ(slow->body, "item body");
  EXPECT_FALSE(slow->new_connection);
  EXPECT_EQ(relay.connections(), 1);
}


// After a network change or a resume the pool's idle connection is likely
// dead, and nothing would find out before a request waits on it for the
// probe's whole verdict. Told so, the client drops it at once: the next
// request opens a new connection and is answered quickly.
TEST(HttpClient, AnIdleConnectionThatWentSilentIsNotUsedAfterTheDropCall) {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  std::ofstream(docs.path() / "item") << "item body";
  qn::test::Http2Server server(ca, docs.path());
  qn::test::Relay relay(server.port());
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/item";

  qn::Runtime rt;
  HttpClientOptions o;
  o.ca_file = ca.ca_file();
  auto client = make_client(o);
  ASSERT_TRUE(qn::test::run_task(rt, client.send(get(url))).ok());

  relay.hold_open_connections();  // the pooled connection, idle, goes silent
  client.drop_pooled_connections();
  HttpRequest next = get(url);
  next.options.total_timeout = 2s;
  auto r = qn::test::run_task(rt, client.send(std::move(next)));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->body, "item body");
  EXPECT_TRUE(r->new_connection);
  EXPECT_EQ(relay.connections(), 2);

  // Without a drop the new connection is pooled and reused as before.
  auto again = qn::test::run_task(rt, client.send(get(url)));
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_FALSE(again->new_connection);
}

// A request that stalls must not hold back the next one to the same host
// when the connection cannot multiplex (HTTP/1.1, in clear or over TLS):
// the next one goes over a connection of its own. The stalled one is held
// until the end of the test, so the only way the next one is answered within
// its own time-out is a second connection.
TEST_F(HttpsPeer, AStalledHttp11RequestDoesNotHoldBackTheNextOneToTheSameHost) {
  // Shared with the servers' threads, which may outlive the test's body.
  struct Stall {
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
  };
  auto stall = std::make_shared<Stall>();
  struct ReleaseAtEnd {
    std::shared_ptr<Stall> stall;
    ~ReleaseAtEnd() { stall->released = true; }
  } release_at_end{stall};
  server_->Get("/stall", [stall](const httplib::Request&, httplib::Response& res) {
    stall->reached = true;
    while (!stall->released) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  qn::test::RawServer clear([stall](int fd, const std::string& head) {
    if (head.starts_with("GET /stall ")) {
      stall->reached = true;
      qn::test::hold_until_closed(fd);
      return;
    }
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nhello over tls");
  });
  struct Case {
    std::string origin;
    const char* what;
  };
  const Case cases[] = {{clear.origin(), "HTTP/1.1 in clear"}, {origin(), "HTTP/1.1 over TLS"}};
  for (const auto& c : cases) {
    stall->reached = false;
    std::promise<Result<HttpResponse>> first;
    auto first_done = first.get_future();
    {
      auto client = make_client(trusting());
      // Ended by its own time-out at the latest: the next request must be
      // answered while this one is still waiting.
      HttpRequest stalling = get(c.origin + "/stall");
      stalling.options.total_timeout = 30s;
      // The task holds the request, not the client: the stalled request
      // ends ("HTTP client stopped") when the client goes.
      rt_.spawn([](qn::Task<Result<HttpResponse>> send, std::promise<Result<HttpResponse>>& p) -> qn::Task<void> {
        p.set_value(co_await std::move(send));
      }(client.send(stalling), first));
      while (!stall->reached) std::this_thread::sleep_for(5ms);

      HttpRequest next = get(c.origin + "/hello");
      next.options.total_timeout = 20s;
      auto r = send(rt_, client, std::move(next));
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().text;
      if (r.ok()) {
        EXPECT_EQ(r->body, "hello over tls") << c.what;
        EXPECT_TRUE(r->new_connection) << c.what;
      }
      EXPECT_EQ(first_done.wait_for(0s), std::future_status::timeout) << c.what;
    }
    first_done.wait();
  }
}

namespace per_request {

// A server whose reply depends on the request's path.
qn::test::RawServer by_path(std::function<std::string(const std::string& path)> reply) {
  return qn::test::RawServer([reply = std::move(reply)](int fd, const std::string& head) {
    const auto start = head.find(' ') + 1;
    qn::test::send_all(fd, reply(head.substr(start, head.find(' ', start) - start)));
  });
}

std::string ok_reply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

TEST(HttpRequestOptions, RedirectsAreFollowedUpToTheLimitAndOnlyToHttp) {
  qn::Runtime rt;
  auto server = by_path([](const std::string& path) -> std::string {
    if (path == "/a") return "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n";
    if (path == "/b") return ok_reply("arrived");
    if (path == "/loop") return "HTTP/1.1 301 Moved Permanently\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    if (path == "/ftp") return "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  auto client = make_client();
  struct Case {
    std::string path;
    int max_redirects;
    int status;  // 0: the request fails
    std::string body;
  };
  const Case cases[] = {
      {"/a", 10, 200, "arrived"},
      {"/a", 0, 302, ""},
      {"/loop", 10, 0, ""},
      {"/ftp", 10, 0, ""},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(server.origin() + c.path);
    r.options.max_redirects = c.max_redirects;
    auto reply = send(rt, client, std::move(r));
    if (c.status == 0) {
      EXPECT_FALSE(reply.ok()) << c.path;
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error().text;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body, c.body) << c.path;
  }
}

TEST(HttpRequestOptions, TheRequestsOwnTimeOutHoldsOverTheClients) {
  qn::Runtime rt;
  qn::test::RawServer stall([](int fd, const std::string&) {
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    qn::test::hold_until_closed(fd);
  });
  auto client = make_client();  // 600 s
  HttpRequest r = get(stall.origin() + "/");
  r.options.total_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto reply = send(rt, client, std::move(r));
  EXPECT_FALSE(reply.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpRequestOptions, BodyCapAndHeadCheckAbandonTheTransfer) {
  qn::Runtime rt;
  const std::string big(300'000, 'x');
  const std::string bomb = qn::test::gzip(std::string(5'000'000, 'z'));
  auto server = by_path([&](const std::string& path) -> std::string {
    if (path == "/big") return ok_reply(big);
    if (path == "/bomb") return ok_reply(bomb, "Content-Encoding: gzip\r\n");
    if (path == "/small") return ok_reply("tiny");
    if (path == "/empty") return ok_reply("");
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  auto client = make_client();
  struct Case {
    std::string path;
    std::uint64_t cap;
    bool refuse_head;
    bool cut;
    std::size_t kept;
  };
  const Case cases[] = {
      {"/big", 1000, false, true, 1000},
      {"/big", 300'000, false, false, 300'000},
      {"/bomb", 64 * 1024, false, true, 64 * 1024},  // the cap counts decoded bytes
      {"/small", 0, true, true, 0},
      {"/empty", 0, true, true, 0},
      {"/small", 0, false, false, 4},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(server.origin() + c.path);
    r.options.max_body_bytes = c.cap;
    int seen_status = 0;
    std::string seen_length;
    if (c.refuse_head) {
      r.options.accept_head = [&](int status, const qn::HttpHeaders& headers) {
        seen_status = status;
        if (const auto* length = qn::find_header(headers, "content-length")) seen_length = *length;
        return false;
      };
    }
    auto reply = send(rt, client, std::move(r));
    ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error().text;
    EXPECT_EQ(reply->status, 200) << c.path;
    EXPECT_EQ(reply->body_cut, c.cut) << c.path;
    EXPECT_EQ(reply->body.size(), c.kept) << c.path;
    if (c.cut && c.cap != 0) {
      EXPECT_GT(reply->body_received, c.cap) << c.path;
    }
    if (c.refuse_head) {
      EXPECT_EQ(seen_status, 200) << c.path;
      EXPECT_FALSE(seen_length.empty()) << c.path;
    }
  }
}

TEST(HttpRequestOptions, TheHeadCheckSeesTheFinalReplyOfARedirect) {
  qn::Runtime rt;
  auto server = by_path([](const std::string& path) -> std::string {
    if (path == "/a") return "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n";
    return ok_reply("final", "X-Final: yes\r\n");
  });
  auto client = make_client();
  HttpRequest r = get(server.origin() + "/a");
  r.options.max_redirects = 5;
  std::vector<int> statuses;
  r.options.accept_head = [&](int status, const qn::HttpHeaders& headers) {
    statuses.push_back(status);
    return qn::find_header(headers, "x-final") != nullptr;
  };
  auto reply = send(rt, client, std::move(r));
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(statuses, std::vector<int>{200});
  EXPECT_EQ(reply->body, "final");
  EXPECT_FALSE(reply->body_cut);
}

TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(qn::http_reason_phrase(404), "Not Found");
  EXPECT_EQ(qn::http_reason_phrase(200), "OK");
  EXPECT_EQ(qn::http_reason_phrase(599), "");
}

}  // namespace per_request
}  // namespace
