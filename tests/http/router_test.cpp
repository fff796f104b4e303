#include "serve/router.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/fatal.h"
#include "serve/api_proxy.h"
#include "serve/asset_server.h"
#include "test_support/fake_service.h"
#include "test_support/http_peers.h"
#include "test_support/run_task.h"
#include "web_updates/web.h"

namespace {

using namespace std::chrono_literals;
using qn::HttpHeaders;
using qn::SchemeRequest;
using qn::SchemeResponse;

TEST(Router, ApiPathsAreExactlyApiAndBelowApiSlash) {
  struct Case {
    const char* uri;
    bool api;
  };
  const Case cases[] = {
      {"qn://localhost/api", true},        {"qn://localhost/api/", true},     {"qn://localhost/api/x?y=1", true},
      {"qn://localhost/api?x=1", true},    {"qn://localhost/apix", false},    {"qn://localhost/api.json", false},
      {"qn://localhost/API/x", false},     {"qn://localhost", false},         {"qn://localhost?api", false},
      {"qn://localhost/x/api/y", false},   {"qn://localhost/api#frag", true},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::is_api_path(qn::request_path(c.uri)), c.api) << c.uri;
  EXPECT_EQ(qn::request_path("qn://localhost"), "/");
  // The target is what the service gets to see: a missing path becomes a slash, the query keeps
  // its order (b before a) and the fragment is dropped.
  EXPECT_EQ(qn::request_target("qn://localhost?x=1"), "/?x=1");
  EXPECT_EQ(qn::request_target("qn://localhost/api/x?b=1&a=2#f"), "/api/x?b=1&a=2");
}

// A readable Sec-Fetch-Dest decides alone, even when it is empty, so an iframe that accepts
// text/html is no page load. Accept is asked only if that header is absent or unreadable: the
// value with the \x01 byte counts as absent, and text/html in Accept then makes it a document.
// Both comparisons are case-sensitive.
TEST(Router, PageLoadsAreToldBySecFetchDestThenByAccept) {
  struct Case {
    HttpHeaders headers;
    bool document;
  };
  const Case cases[] = {
      {{{"Sec-Fetch-Dest", "document"}}, true},
      {{{"Sec-Fetch-Dest", "iframe"}, {"Accept", "text/html,application/xhtml+xml"}}, false},
      {{{"Sec-Fetch-Dest", "image"}, {"Accept", "text/html"}}, false},
      {{{"Sec-Fetch-Dest", ""}, {"Accept", "text/html"}}, false},
      {{{"Sec-Fetch-Dest", "Document"}}, false},
      {{{"Sec-Fetch-Dest", "docu\x01ment"}, {"Accept", "text/html,*/*"}}, true},
      {{{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}}, true},
      {{{"Accept", "text/html"}}, true},
      {{{"Accept", "text/htm"}}, false},
      {{{"Accept", "*/*"}}, false},
      {{{"Accept", "TEXT/HTML"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::is_document(c.headers), c.document) << testing::PrintToString(c.headers);
}

// One call of the file callback, with the thread it ran on so that a test can compare it with its
// own.
struct Seen {
  std::string path;
  bool document = false;
  std::thread::id thread;
};

class RouterFlow : public ::testing::Test {
 protected:
  // The service member is already constructed when this body runs, so its origin can go into the
  // settings the Api is made from.
  RouterFlow() {
    qn::ApiSettings s;
    s.service_origin = service_.origin();
    api_ = std::make_unique<qn::Api>(qn::Api::make(std::move(s)));
    service_.handle([](const httplib::Request& req, httplib::Response& res) {
      res.set_content("api " + req.method + " " + req.target, "text/plain");
    });
  }

  // Sends one request and blocks until its answer is there, which lets the tests treat the router
  // as a plain function.
  SchemeResponse route(const qn::Router& router, SchemeRequest request) {
    std::promise<SchemeResponse> answered;
    auto f = answered.get_future();
    // The counter is shared with the callback because a second answer could come after this
    // function has returned. Such a call only raises the count and does not touch the promise,
    // which is a local and would throw on a second set_value.
    auto calls = std::make_shared<std::atomic<int>>(0);
    router.route_request(std::move(request), qn::Responder([&answered, calls](SchemeResponse r) {
                           if (calls->fetch_add(1) == 0) answered.set_value(std::move(r));
                         }));
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }

  // Members are destroyed in reverse order, so the runtime declared first outlives both the
  // service and the Api.
  qn::Runtime rt_;
  qn::test::FakeService service_;
  std::unique_ptr<qn::Api> api_;
};

TEST_F(RouterFlow, FilesGoToTheAssetServerOnTheBlockingPoolAndApiCallsToTheService) {
  // Guards the list while callbacks append from other threads. The checks further down read it
  // without the lock, because each entry is written before the answer that route() has waited for.
  std::mutex mutex;
  std::vector<Seen> seen;
  qn::Router router(rt_, api_.get(), [&](const std::string& path, bool document) {
    std::lock_guard lock(mutex);
    seen.push_back({path, document, std::this_thread::get_id()});
    return SchemeResponse{200, {{"Content-Type", "text/html"}}, "file " + path};
  });

  // Any method on a file path gets the file; the body is not looked at.
  EXPECT_EQ(route(router, {"POST", "qn://localhost/studio?x=1", {{"Accept", "text/html"}}, "ignored", "main"}).body,
            "file /studio");
  EXPECT_EQ(route(router, {"GET", "qn://localhost/apix", {}, "", "main"}).body, "file /apix");
  EXPECT_EQ(route(router, {"GET", "qn://localhost", {{"Accept", "*/*"}}, "", "main"}).body, "file /");
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_TRUE(seen[0].document);
  EXPECT_FALSE(seen[1].document);
  EXPECT_FALSE(seen[2].document);
  for (const auto& s : seen) EXPECT_NE(s.thread, std::this_thread::get_id());

  EXPECT_EQ(route(router, {"GET", "qn://localhost/api/me?x=1", {}, "", "main"}).body, "api GET /api/me?x=1");
  EXPECT_EQ(route(router, {"DELETE", "qn://localhost/api", {}, "", "main"}).body, "api DELETE /api");
  // Still three entries: the two API calls did not pass through the file callback.
  EXPECT_EQ(seen.size(), 3U);
}

// Each file request has a blocking thread of its own while it is in flight:
// a page is answered while four slow reads still wait on the disk.
TEST_F(RouterFlow, APageIsAnsweredWhileFourSlowReadsAreInFlight) {
  std::promise<void> release;
  // A shared future can be copied into the callback and waited on by four threads at once.
  std::shared_future<void> disk = release.get_future().share();
  qn::Router router(rt_, api_.get(), [disk](const std::string& path, bool) {
    if (path.starts_with("/slow")) disk.wait();
    return SchemeResponse{200, {{"Content-Type", "text/plain"}}, "file " + path};
  });
  std::vector<std::future<SchemeResponse>> slow;
  for (int i = 0; i < 4; ++i) {
    // Each responder owns its promise, since the answer comes long after this loop round has
    // ended.
    auto answered = std::make_shared<std::promise<SchemeResponse>>();
    slow.push_back(answered->get_future());
    router.route_request({"GET", "qn://localhost/slow" + std::to_string(i), {}, "", "main"},
                         qn::Responder([answered](SchemeResponse r) { answered->set_value(std::move(r)); }));
  }
  std::promise<SchemeResponse> page;
  auto page_answer = page.get_future();
  router.route_request({"GET", "qn://localhost/", {{"Accept", "text/html"}}, "", "main"},
                       qn::Responder([&page](SchemeResponse r) { page.set_value(std::move(r)); }));
  // The outcome is only stored here, so that the slow reads are released before an assertion can
  // leave the test.
  const bool page_first = page_answer.wait_for(5s) == std::future_status::ready;
  // A wait of zero only polls: the four must still be pending after the page has come, or the test
  // would not show that they overlapped.
  for (auto& f : slow) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(page_first);
  EXPECT_EQ(page_answer.get().body, "file /");
  for (auto& f : slow) EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

TEST_F(RouterFlow, ServesBuiltInFilesThroughTheAssetServerNextToTheApi) {
  qn::Web web(std::nullopt, "10", qn::Saved{});
  // The asset server asks for the Web through a pointer to the local above, and the router refers
  // to the asset server, so they are declared in the order in which they depend on each other.
  qn::AssetServer assets(qn::builtin_assets(), [&web] { return &web; });
  qn::Router router(rt_, api_.get(), [&assets](const std::string& path, bool document) {
    return assets.serve(path, document);
  });
  const auto page = route(router, {"GET", "qn://localhost/studio/", {{"Accept", "text/html"}}, "", "main"});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.view().starts_with("<!doctype html><p>builtin studio")) << page.body.view();
  const auto api = route(router, {"GET", "qn://localhost/api/studio", {}, "", "main"});
  EXPECT_EQ(api.body, "api GET /api/studio");
}

// An exception from the file callback must not leave the request open: it is turned into a status
// 500 answer. Stderr is captured only to keep it out of the test output.
TEST_F(RouterFlow, AnAssetServerThatFailsStillAnswersOnce) {
  qn::Router router(rt_, api_.get(), [](const std::string&, bool) -> SchemeResponse {
    throw std::runtime_error("disk on fire");
  });
  testing::internal::CaptureStderr();
  const auto r = route(router, {"GET", "qn://localhost/index.html", {}, "", "main"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
}

TEST_F(RouterFlow, WarmUpSendsOneHeadOfRobotsAndFailsSilently) {
  qn::start_warm_up(rt_, *api_);
  // The warm-up runs in the background, so this polls for up to 500 times 5 ms, or 2.5 seconds.
  // The further 50 ms give an unwanted second request time to show up in the count.
  for (int i = 0; i < 500 && service_.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/robots.txt");
  // What it leaves behind is a connection for the page's first API call.
  qn::HttpRequest me;
  me.url = service_.origin() + "/api/me";
  const auto sent = qn::test::run_task(rt_, api_->client.send(std::move(me)));
  EXPECT_TRUE(sent.ok() && !sent->new_connection);

  qn::ApiSettings s;
  s.service_origin = "http://127.0.0.1:" + std::to_string(qn::test::closed_port());
  const auto down = qn::Api::make(std::move(s));
  testing::internal::CaptureStderr();
  std::promise<void> done;
  // The lambda captures nothing and takes parameters instead: those are kept in the coroutine's
  // frame, while captures would vanish with the temporary lambda at the end of this statement. The
  // promise goes by reference and stays valid because the test waits for it.
  rt_.spawn([](qn::HttpClient client, std::string url, std::promise<void>& done) -> qn::Task<void> {
    co_await qn::warm_up_task(std::move(client), std::move(url));
    done.set_value();
  }(down.client, down.service_origin + "/robots.txt", done));
  done.get_future().wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A router may be built with a null Api as long as it only gets file requests. The first API
// request fails inside route_request on the caller's thread, which is why the throw can be caught
// here.
TEST_F(RouterFlow, AnApiRequestWithoutTheApiStateIsFatal) {
  qn::Router router(rt_, nullptr, [](const std::string&, bool) { return SchemeResponse{}; });
  testing::internal::CaptureStderr();
  EXPECT_THROW(router.route_request({"GET", "qn://localhost/api/x", {}, "", "main"}, qn::Responder([](SchemeResponse) {})),
               qn::FatalUnwind);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Api state"), std::string::npos);
}

}  // namespace
