/*
 * Sends page requests through the API proxy and checks what reaches the service and what comes
 * back to the page. A request runs as a task on a runtime, with the client, cache and origin of an
 * Api object, and its responder fulfils a promise the test waits on. The fixture's tests mostly
 * talk to a fake HTTP service, with a clock that moves only by hand, so cache ages are exact. The
 * wire tests use raw sockets for malformed, stalled or cut replies, and real TLS and HTTP/2
 * servers for forwarding. Served bodies often carry a counter, which tells a cached reply from a
 * fresh one.
 */
#include "serve/api_proxy.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "serve/api.h"
#include "test_support/fake_service.h"
#include "test_support/http_peers.h"

namespace {

using namespace std::chrono_literals;
using qn::HttpHeaders;
using qn::SchemeRequest;
using qn::SchemeResponse;

constexpr std::string_view kOfflineBody = R"({"success":false,"error":"Could not reach QN VARNOLT"})";

// Time is a fixed base plus the seconds set by a test, so an entry ages without real waiting. The
// returned function keeps a pointer to this object, which must therefore outlive the cache using
// it. The counter is atomic because the cache may read it from another thread.
struct FakeClock {
  std::atomic<std::int64_t> seconds{0};
  qn::ResponseCache::Clock fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::hours(1000) + std::chrono::seconds(seconds.load())); };
  }
};

SchemeRequest request(std::string method, std::string target, HttpHeaders headers = {}, std::string body = {}) {
  return SchemeRequest{std::move(method), "qn://localhost" + target, std::move(headers), std::move(body), "main"};
}

// Gives null when the header is absent. Names match regardless of case, which is why the tests
// spell them both ways.
const std::string* header(const SchemeResponse& r, std::string_view name) { return qn::find_header(r.headers, name); }

// Runs one page request through the proxy and waits for its answer.
SchemeResponse answer(qn::Runtime& rt, const qn::Api& api, SchemeRequest req) {
  // The promise lives on this stack frame and the task refers to it, which holds because the
  // function blocks until the answer is in. A second answer would throw, since a promise takes
  // only one value.
  std::promise<SchemeResponse> answered;
  auto future = answered.get_future();
  rt.spawn(qn::api_request_task(std::move(req), api.client, api.cache, api.service_origin,
                                qn::Responder([&answered](SchemeResponse r) { answered.set_value(std::move(r)); })));
  return future.get();
}

// The order of the members matters: api_ is built from the clock, the runtime and the service's
// origin, so those come before it, and they are destroyed after it.
class Proxy : public ::testing::Test {
 protected:
  qn::Api make_api(std::string origin, qn::HttpClientOptions client = {}) {
    qn::ApiSettings s;
    s.service_origin = std::move(origin);
    s.client = std::move(client);
    s.client.connect_timeout = 2s;
    s.client.total_timeout = 5s;
    s.client.executor = rt_.executor();  // as the program runs it
    s.clock = clock_.fn();
    return qn::Api::make(std::move(s));
  }

  SchemeResponse call(const qn::Api& api, SchemeRequest req) { return answer(rt_, api, std::move(req)); }
  SchemeResponse call(SchemeRequest req) { return call(api_, std::move(req)); }

  // Serves /api/items with the given Cache-Control and a body counting the
  // requests it has answered.
  void serve_items(std::string cache_control) {
    // The handler outlives this call, so it keeps its own copy of the header value. The counter
    // rises only when a request really reaches the service: a body of "n=2" means the second one
    // answered.
    service_.handle([this, cache_control](const httplib::Request&, httplib::Response& res) {
      if (!cache_control.empty()) res.set_header("Cache-Control", cache_control);
      res.set_content("n=" + std::to_string(++served_), "application/json");
    });
  }

  FakeClock clock_;
  qn::Runtime rt_;
  qn::test::FakeService service_;
  qn::Api api_ = make_api(service_.origin());
  std::atomic<int> served_{0};
};

TEST_F(Proxy, MissThenHitAndTheServiceIsNotAskedAgain) {
  serve_items("max-age=60");
  const auto first = call(request("GET", "/api/items?page=1"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "n=1");
  // A forwarded reply carries no cache mark, and only the offline reply carries the desktop one.
  EXPECT_EQ(header(first, "x-qn-cache"), nullptr);
  EXPECT_EQ(header(first, "x-qn-desktop"), nullptr);

  const auto second = call(request("GET", "/api/items?page=1"));
  EXPECT_EQ(second.body, "n=1");
  ASSERT_NE(header(second, "X-QN-Cache"), nullptr);
  EXPECT_EQ(*header(second, "X-QN-Cache"), "hit");
  EXPECT_EQ(*header(second, "content-type"), "application/json");
  EXPECT_EQ(service_.count(), 1U);

  // Another credential is another entry.
  const auto other = call(request("GET", "/api/items?page=1", {{"Authorization", "Bearer b"}}));
  EXPECT_EQ(other.body, "n=2");
}

TEST_F(Proxy, RequestsThatBypassOrRefreshTheCache) {
  serve_items("max-age=60");
  call(request("GET", "/api/items"));  // n=1 stored
  struct Case {
    HttpHeaders headers;
    bool replaces_entry;
  };
  const Case cases[] = {
      {{{"Cache-Control", "no-cache"}}, true},
      {{{"Pragma", "no-cache"}}, true},
      {{{"Cache-Control", "max-age=0"}}, true},
      {{{"Range", "bytes=0-1"}}, false},
      {{{"Cache-Control", "no-store"}}, false},
  };
  // Every case must reach the service, and the plain GET after it shows what the cache now holds.
  // The first three store n=2, n=3 and n=4 in turn. The range request gets n=5 and the no-store
  // one n=6, yet the plain GET after each still finds n=4.
  for (const auto& c : cases) {
    const auto before = service_.count();
    const auto r = call(request("GET", "/api/items", c.headers));
    EXPECT_EQ(service_.count(), before + 1) << c.headers.front().first;
    EXPECT_EQ(header(r, "x-qn-cache"), nullptr);
    const auto next = call(request("GET", "/api/items"));
    EXPECT_EQ(*header(next, "x-qn-cache"), "hit");
    if (c.replaces_entry) {
      EXPECT_EQ(next.body, r.body);
    } else {
      EXPECT_NE(next.body, r.body);
    }
  }
  EXPECT_EQ(service_.requests().back().get_header_value("Range"), "");
  // Cache hits never reach the service, so its list holds the first request, the three refreshing
  // ones and then the range request at index 4.
  const auto ranged = service_.requests()[4];
  EXPECT_EQ(ranged.get_header_value("Range"), "bytes=0-1");
}

TEST_F(Proxy, StaleEntriesAreServedAtOnceWhileOneRefreshRuns) {
  serve_items("max-age=60, stale-while-revalidate=300");
  call(request("GET", "/api/items"));  // n=1
  // At 100 seconds the entry is past its 60 seconds of freshness but well inside the 300 further
  // seconds in which it may be served stale.
  clock_.seconds += 100;

  // The refresh is held at the service until the latch opens, so the three stale answers below can
  // only have been given without waiting for it.
  std::latch release(1);
  std::atomic<int> refreshes{0};
  service_.handle([&](const httplib::Request& req, httplib::Response& res) {
    ++refreshes;
    release.wait();
    EXPECT_EQ(req.get_header_value("X-Page"), "1");  // the refresh carries the page's headers
    res.set_header("Cache-Control", "max-age=60, stale-while-revalidate=300");
    res.set_content("n=2", "application/json");
  });
  for (int i = 0; i < 3; ++i) {
    const auto r = call(request("GET", "/api/items", {{"X-Page", "1"}}));
    EXPECT_EQ(r.body, "n=1");
    EXPECT_EQ(*header(r, "X-QN-Cache"), "stale");
  }
  release.count_down();
  // The refresh is stored at some moment after the latch opens, so the old body may still come for
  // a while. The loop asks up to 500 times, 5 ms apart, and stops at the new one.
  for (int i = 0; i < 500 && call(request("GET", "/api/items")).body != "n=2"; ++i) std::this_thread::sleep_for(5ms);
  const auto after = call(request("GET", "/api/items"));
  EXPECT_EQ(after.body, "n=2");
  EXPECT_EQ(*header(after, "X-QN-Cache"), "hit");
  // Three stale answers and the polling led to a single request, because a refresh already under
  // way keeps others from starting.
  EXPECT_EQ(refreshes.load(), 1);
}

TEST_F(Proxy, AFailedRefreshKeepsTheStaleEntryAndAllowsTheNextOne) {
  // Nothing listens on this port, so the refresh fails at connecting. The entry is put into the
  // cache by hand, under the key of a request without headers.
  const auto api = make_api("http://127.0.0.1:" + std::to_string(qn::test::closed_port()));
  const auto key = *qn::cache_key("/api/items", {});
  api.cache->store(key, SchemeResponse{200, {{"cache-control", "max-age=60, stale-while-revalidate=300"}}, "old"});
  clock_.seconds += 100;
  // The refresh can fail after the stale answer is given, so the capture stays open until its mark
  // is gone.
  testing::internal::CaptureStderr();
  const auto r = call(api, request("GET", "/api/items"));
  EXPECT_EQ(r.body, "old");
  EXPECT_EQ(*header(r, "X-QN-Cache"), "stale");
  // The refresh ends by removing its mark; then a new one may begin.
  bool unmarked = false;
  for (int i = 0; i < 1000 && !unmarked; ++i) {
    // A true result means that the old mark was gone and that this call has set a new one, which
    // the test must take away again below.
    unmarked = api.cache->begin_refresh(key);
    if (!unmarked) std::this_thread::sleep_for(5ms);
  }
  api.cache->finish_refresh(key);
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(unmarked);
  EXPECT_EQ(api.cache->lookup(key).entry->body, "old");
  EXPECT_TRUE(log.starts_with("[api] ")) << log;
}

TEST_F(Proxy, HeadLeavesTheCacheAloneAndWritesEmptyItBeforeAndAfter) {
  serve_items("max-age=60");
  call(request("GET", "/api/items"));  // n=1 stored
  const auto head = call(request("HEAD", "/api/items"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(call(request("GET", "/api/items")).body, "n=1");  // still the stored one

  // A write that is still in flight when a GET stores a reply: the reply
  // goes again once the write is answered.
  std::latch write_arrived(1);
  std::latch release(1);
  // Sets the count back to a known value whatever the HEAD request did to it, so the next GET that
  // is forwarded gets "n=2".
  served_ = 1;
  service_.handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      EXPECT_TRUE(req.body.empty());
      write_arrived.count_down();
      release.wait();
      res.set_content("{}", "application/json");
      return;
    }
    res.set_header("Cache-Control", "max-age=60");
    res.set_content("n=" + std::to_string(++served_), "application/json");
  });
  // The helper blocks until the answer, which is being held back, so the write needs a thread of
  // its own.
  auto write = std::async(std::launch::async, [this] { return call(request("POST", "/api/likes")); });
  write_arrived.wait();
  EXPECT_EQ(call(request("GET", "/api/items")).body, "n=2");  // cleared before: forwarded
  EXPECT_EQ(*header(call(request("GET", "/api/items")), "X-QN-Cache"), "hit");
  release.count_down();
  EXPECT_EQ(write.get().status, 200);
  // The reply stored during the write could predate its effect, so it must not survive the write.
  // This GET is forwarded and gets "n=3".
  const auto after = call(request("GET", "/api/items"));  // cleared after
  EXPECT_EQ(header(after, "X-QN-Cache"), nullptr);
  EXPECT_EQ(after.body, "n=3");
}

TEST_F(Proxy, UnreachableServiceGivesTheOfflineReplyAndOneLogLine) {
  const auto api = make_api("http://127.0.0.1:" + std::to_string(qn::test::closed_port()));
  // A fresh entry for another path shows whether the cache is emptied. GET runs first and POST
  // second, and the check comes after both.
  api.cache->store(*qn::cache_key("/api/x", {}), SchemeResponse{200, {{"cache-control", "max-age=60"}}, "kept"});
  for (const char* method : {"GET", "POST"}) {
    testing::internal::CaptureStderr();
    const auto r = call(api, request(method, "/api/items", {}, method == std::string("POST") ? "x" : ""));
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 502);
    const HttpHeaders expected = {{"Content-Type", "application/json"}, {"X-QN-Desktop", "offline"}};
    // The whole list is compared, so any additional header in the offline reply would fail here.
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(r.body, kOfflineBody);
    EXPECT_EQ(r.body.size(), 54U);
    EXPECT_TRUE(log.starts_with("[api] ")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  // The failed write still emptied the cache.
  EXPECT_EQ(api.cache->stats().entries, 0U);
}

TEST_F(Proxy, RequestHeadersAreFilteredAndTheLocalOriginRewritten) {
  serve_items("");
  const HttpHeaders sent = {
      {"Host", "localhost"},          {"Connection", "keep-alive"},
      {"Accept-Encoding", "identity"}, {"Keep-Alive", "5"},
      {"TE", "trailers"},             {"Upgrade", "h2c"},
      {"Origin", "qn://localhost"},   {"Referer", "qn://localhost/track/7"},
      {"Authorization", "Bearer t"},  {"Cookie", "a=1"},
      {"Content-Type", "application/json"}, {"X-Custom", "1"},
  };
  call(request("POST", "/api/items", sent, "{}"));
  call(request("GET", "/api/other", {{"Referer", "https://elsewhere/x"}}));
  // The byte 0x80 is not ASCII, and the third request must arrive without a Referer rather than
  // with a damaged one.
  call(request("GET", "/api/other", {{"Referer", "qn://localhost/\x80"}}));
  const auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 3U);
  const auto& r = seen[0];
  EXPECT_EQ(r.get_header_value("Origin"), service_.origin());
  EXPECT_EQ(r.get_header_value("Referer"), service_.origin() + "/track/7");
  EXPECT_EQ(r.get_header_value("Authorization"), "Bearer t");
  EXPECT_EQ(r.get_header_value("Cookie"), "a=1");
  EXPECT_EQ(r.get_header_value("X-Custom"), "1");
  // The page's "localhost" must not go out: the host is the address really connected to, with the
  // port taken from after the last colon of the origin.
  EXPECT_EQ(r.get_header_value("Host"), "127.0.0.1:" + service_.origin().substr(service_.origin().rfind(':') + 1));
  // The proxy decodes compressed replies itself, so what it offers to the service is its own
  // choice and not the page's.
  EXPECT_NE(r.get_header_value("Accept-Encoding"), "identity");
  for (const char* gone : {"Keep-Alive", "TE", "Upgrade"}) EXPECT_FALSE(r.has_header(gone)) << gone;
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.target, "/api/items");
  // An Origin is rewritten when the page sent one but not invented when it did not, and a Referer
  // from elsewhere passes unchanged.
  EXPECT_FALSE(seen[1].has_header("Origin"));
  EXPECT_EQ(seen[1].get_header_value("Referer"), "https://elsewhere/x");
  EXPECT_FALSE(seen[2].has_header("Referer"));
}

TEST_F(Proxy, ReplyHeadersAreFilteredAndCompressedBodiesDecoded) {
  const std::string text(4000, 'q');
  service_.handle([&text](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "s=1");
    res.set_header("Cache-Control", "max-age=60");
    res.set_header("ETag", "\"7\"");
    res.set_header("Strict-Transport-Security", "max-age=1");
    res.set_header("Alt-Svc", "h3=\":443\"");
    res.set_content(text, "text/plain");  // the server compresses text for a client that accepts it
  });
  const auto r = call(request("GET", "/api/text", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(r.body, text);
  EXPECT_NE(service_.requests().back().get_header_value("Accept-Encoding"), "gzip");
  for (const char* kept : {"set-cookie", "cache-control", "etag", "content-type"}) {
    EXPECT_NE(header(r, kept), nullptr) << kept;
  }
  // The encoding and length describe the bytes on the wire and would be wrong for the decoded
  // body. The others concern the connection or the service's own host, not the local page.
  for (const char* gone : {"strict-transport-security", "alt-svc", "content-encoding", "content-length", "connection",
                           "keep-alive", "transfer-encoding"}) {
    EXPECT_EQ(header(r, gone), nullptr) << gone;
  }
  EXPECT_EQ(api_.cache->stats().entries, 0U);  // Set-Cookie keeps it out of the cache
}

TEST_F(Proxy, RedirectsArePassedBackWithServiceApiLocationsMadeLocal) {
  const std::string origin = service_.origin();
  struct Case {
    std::string location;
    std::string expected;
  };
  // Only locations under the service's origin with "/api/" right after it lose the origin. The
  // closing slash counts: "/apiary" and a bare "/api" stay absolute, as does a path of another
  // host, and an already relative location is left as it is.
  const Case cases[] = {
      {origin + "/api/items/7", "/api/items/7"},
      {origin + "/api/", "/api/"},
      {origin + "/login", origin + "/login"},
      {origin + "/apiary", origin + "/apiary"},
      {origin + "/api", origin + "/api"},
      {"/api/items", "/api/items"},
      {"https://other.example/api/x", "https://other.example/api/x"},
  };
  for (const auto& c : cases) {
    service_.handle([&c](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", c.location);
    });
    // The 302 itself must come back. If the client followed it, the status would be that of the
    // target.
    const auto r = call(request("GET", "/api/go"));
    EXPECT_EQ(r.status, 302);
    ASSERT_NE(header(r, "location"), nullptr);
    EXPECT_EQ(*header(r, "location"), c.expected);
  }
}

TEST(ProxyWire, HeadersThatAreNotTextAndRepliesThatCannotBeGivenOn) {
  qn::Runtime rt;
  struct Case {
    std::string reply;
    int status;
    std::string location;  // expected Location, "-" when none
    std::string body;
  };
  // The replies are written out byte for byte, because these header values are ones an ordinary
  // server library might refuse to send or alter.
  const Case cases[] = {
      // Location bytes outside visible ASCII become an empty Location; other
      // such values pass as they are.
      {"HTTP/1.1 301 Moved\r\nLocation: /api/\xe0\xb8\x81\r\nX-Name: \xe0\xb8\x81\r\nContent-Length: 0\r\n\r\n", 301, "",
       ""},
      // Several values of one name stay together, after the first one's place.
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nX-A: 3\r\nContent-Length: 2\r\n\r\nok", 200, "-", "ok"},
      // A control character in a value cannot be given to the web view.
      {"HTTP/1.1 200 OK\r\nX-Bad: a\x01z\r\nContent-Length: 2\r\n\r\nok", 502, "-", "Bad reply"},
  };
  for (const auto& c : cases) {
    qn::test::RawServer server([&c](int fd, const std::string&) { qn::test::send_all(fd, c.reply); });
    qn::ApiSettings s;
    s.service_origin = server.origin();
    const auto r = answer(rt, qn::Api::make(std::move(s)), request("GET", "/api/x"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.location == "-") {
      // "-" asks for no Location header at all, which differs from the empty string, where the
      // header must be present without a value.
      EXPECT_EQ(header(r, "location"), nullptr);
    } else {
      ASSERT_NE(header(r, "location"), nullptr);
      EXPECT_EQ(*header(r, "location"), c.location);
    }
    if (c.status == 200) {
      // The second X-A moves up next to the first, ahead of X-B, and names come back in lower
      // case.
      const HttpHeaders expected = {{"x-a", "1"}, {"x-a", "3"}, {"x-b", "2"}};
      EXPECT_EQ(r.headers, expected);
    }
    if (c.status == 301) {
      EXPECT_EQ(*header(r, "x-name"), "\xe0\xb8\x81");
    }
  }
}

TEST(ProxyWire, AServiceThatStallsOrTruncatesGetsTheOfflineReplyWithinTheTimeOut) {
  qn::Runtime rt;
  // Two of ten promised bytes are sent and the connection stays open, so only the total time-out
  // can end this request. The other server sends the same but does not hold the connection.
  qn::test::RawServer stalls([](int fd, const std::string&) {
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    qn::test::hold_until_closed(fd);
  });
  qn::test::RawServer truncates([](int fd, const std::string&) {
    qn::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
  });
  for (const auto* server : {&stalls, &truncates}) {
    qn::ApiSettings s;
    s.service_origin = server->origin();
    s.client.total_timeout = 300ms;
    testing::internal::CaptureStderr();
    const auto r = answer(rt, qn::Api::make(std::move(s)), request("GET", "/api/x"));
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 502);
    // Status 200 had already arrived in both cases, but a body cut short must not reach the page
    // as a success.
    EXPECT_EQ(r.body, kOfflineBody);
    EXPECT_TRUE(log.starts_with("[api] ")) << log;
  }
}

// The page gave up (a reload): the proxy lets the service's connection go
// at once instead of waiting out the time-out, writes no "[api] " line, and
// still answers its responder once.
TEST(ProxyWire, ARequestThePageGaveUpLetsGoOfTheService) {
  qn::Runtime rt;
  std::promise<void> reached;
  std::promise<std::chrono::steady_clock::time_point> closed;
  // The handler reports its arrival, then blocks until the other end closes, and notes the time.
  // That moment shows when the proxy let go.
  qn::test::RawServer stalls([&](int fd, const std::string&) {
    reached.set_value();
    qn::test::hold_until_closed(fd);
    closed.set_value(std::chrono::steady_clock::now());
  });
  qn::ApiSettings s;
  s.service_origin = stalls.origin();
  s.client.executor = rt.executor();
  const auto api = qn::Api::make(std::move(s));
  // The test and the responder share this object, so cancelling it here is seen by the running
  // request.
  auto gave_up = qn::Cancellation::make();
  std::promise<SchemeResponse> answered;
  testing::internal::CaptureStderr();
  rt.spawn(qn::api_request_task(
      request("GET", "/api/slow"), api.client, api.cache, api.service_origin,
      qn::Responder([&answered](SchemeResponse r) { answered.set_value(std::move(r)); }, gave_up)));
  // Without this wait the cancellation could come before the request is connected, and the release
  // of a busy connection would not be tested.
  reached.get_future().wait();
  const auto at = std::chrono::steady_clock::now();
  gave_up->cancel();
  auto until_closed = closed.get_future();
  // The limited wait turns a connection that is never released into a failure instead of a hang.
  // The tighter bound of one second is checked on the recorded time.
  ASSERT_EQ(until_closed.wait_for(10s), std::future_status::ready) << "the service's connection is still held";
  EXPECT_LT(until_closed.get() - at, 1s);
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_NE(answer.get().status, 200);
  // Giving up is not a failure of the service, so nothing may be logged.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ProxyWire, ForwardsOverHttpsAndHttp2) {
  qn::test::TestCa ca;
  qn::test::TempDir docs;
  std::filesystem::create_directories(docs.path() / "api");
  // The HTTP/2 server takes its documents from this directory, so the file's place there matches
  // the requested path "/api/item".
  std::ofstream(docs.path() / "api" / "item") << "from h2";
  qn::test::Http2Server h2(ca, docs.path());
  qn::test::FakeService tls(ca.cert_file(), ca.key_file());
  tls.handle([](const httplib::Request&, httplib::Response& res) { res.set_content("from tls", "text/plain"); });

  qn::Runtime rt;
  for (const auto& [origin, body] : {std::pair{h2.origin(), "from h2"}, std::pair{tls.origin(), "from tls"}}) {
    qn::ApiSettings s;
    s.service_origin = origin;
    // Both servers use certificates of the test's own authority, which the system does not know.
    // The client has to be given it, or the TLS handshake would fail.
    s.client.ca_file = ca.ca_file();
    const auto r = answer(rt, qn::Api::make(std::move(s)), request("GET", "/api/item"));
    EXPECT_EQ(r.status, 200) << origin << " " << r.body.view();
    EXPECT_EQ(r.body, body);
  }
}

}  // namespace
