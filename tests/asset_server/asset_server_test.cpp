/*
 * Sends file requests through a real AssetServer and compares status, body and headers with what
 * the built-in fixture store or a bundle folder in a temporary directory should give. The server
 * asks the fixture for its Web, whose state decides between bundle 12 and the built-in copy. A
 * bundle is opened on the first request after its Web is made, so tests that damage a file load
 * "/" first and do the damage afterwards. Refusals are checked through standard error, the saved
 * state and the version still served.
 */
#include "serve/asset_server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/runtime.h"
#include "serve/router.h"
#include "test_support/temp_dir.h"
#include "web_updates/bundle_fixture.h"
#include "web_updates/web.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using test::make_bundle;
using test::write_file;

// The fixture store of this folder ("builtin/") names version 10; bundles
// here are newer.
class AssetServerTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "web"; }

  // A Web serving bundle "12" (confirmed, so page loads are not counted).
  void serve_bundle_12(std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
    // The files have to be on disk before the first request: the Web constructor does not look at
    // the folder, and a bundle that fails to open then would be refused.
    make_bundle(root(), "12", extra);
    // A new Web starts with no decision and an empty refused list. It does not read state.json
    // either, so a refusal saved by an earlier round has no effect here.
    web_ = std::make_unique<Web>(root(), "10", Saved{"12", std::nullopt, true, 0, {}});
  }

  SchemeResponse get(std::string_view path, bool is_document) { return server_.serve(path, is_document); }

  static std::string header(const SchemeResponse& r, std::string_view name) {
    const auto* v = find_header(r.headers, name);
    return v ? *v : "<none>";
  }

  test::TempDir tmp_;
  // Without a root, Web::bundle never looks for a bundle and returns null, so tests that do not
  // call serve_bundle_12 see the built-in copy.
  std::unique_ptr<Web> web_ = std::make_unique<Web>(std::nullopt, "10", Saved{});
  // The lambda reads web_ when it is called, so a test may replace the Web after the server is
  // built. Declared last, the server is destroyed before the Web and the folder it uses.
  AssetServer server_{builtin_assets(), [this] { return web_.get(); }};
};

struct Expect {
  std::string path;
  bool is_document;
  int status;
  std::string_view body;          // prefix of the body
  std::string_view content_type;  // "<none>" when absent
  std::string_view cache_control;
};

void check(AssetServer& server, const Expect& e) {
  SCOPED_TRACE(std::string(e.path) + (e.is_document ? " (page)" : ""));
  const auto r = server.serve(e.path, e.is_document);
  EXPECT_EQ(r.status, e.status);
  // Only the start is compared, so the tables can leave out the rest of a page. A body shorter
  // than the expected text still fails.
  EXPECT_EQ(r.body.view().substr(0, e.body.size()), e.body);
  const auto* type = find_header(r.headers, "Content-Type");
  EXPECT_EQ(type ? *type : "<none>", e.content_type);
  const auto* cache = find_header(r.headers, "Cache-Control");
  EXPECT_EQ(cache ? *cache : "<none>", e.cache_control);
  EXPECT_EQ(find_header(r.headers, "Content-Security-Policy"), nullptr);
  // The count rules out headers the table does not mention: a 404 with neither field must carry
  // none, an immutable script exactly two.
  EXPECT_EQ(r.headers.size(), (type ? 1u : 0u) + (cache ? 1u : 0u));
}

// 31536000 seconds are 365 days of 86400 seconds.
constexpr std::string_view kYear = "public, max-age=31536000, immutable";
constexpr std::string_view kNone = "<none>";

// The flag must make no difference to the built-in copy, so the rows mix page loads and other
// requests. "/About" gets the fallback because names are case-sensitive, and trailing slashes are
// dropped, as "/about//" shows.
TEST_F(AssetServerTest, BuiltinCopyResolvesLikeAStaticHost) {
  const Expect cases[] = {
      {"/", true, 200, "<!doctype html><p>builtin index", "text/html", kNone},
      {"", false, 200, "<!doctype html><p>builtin index", "text/html", kNone},
      {"/about", true, 200, "<!doctype html><p>builtin about", "text/html", kNone},
      {"/about//", false, 200, "<!doctype html><p>builtin about", "text/html", kNone},
      {"/studio", true, 200, "<!doctype html><p>builtin studio", "text/html", kNone},
      {"/studio/", true, 200, "<!doctype html><p>builtin studio", "text/html", kNone},
      {"/no/such/page", true, 200, "<!doctype html><p>builtin fallback", "text/html", kNone},
      {"/About", false, 200, "<!doctype html><p>builtin fallback", "text/html", kNone},
      {"/_app/version.json", false, 200, "{\"version\":\"10\"}", "application/json", kNone},
      {"/_headers", false, 200, "/_app/immutable/*", "text/html", kNone},
      {"/logo.svg", false, 200, "<?xml", "image/svg+xml", kNone},
      {"/fonts/a.woff2", false, 200, "wOF2", "application/font-woff", kNone},
      {"/_app/immutable/chunks/app.js", false, 200, "export const builtin", "text/javascript", kYear},
      // A content-hashed name the built-in copy lacks gets the fallback
      // page, cached for a year like the name says; asked twice, the second
      // answer comes from memory and is the same.
      {"/_app/immutable/chunks/gone.js", false, 200, "<!doctype html><p>builtin fallback", "text/html", kYear},
      {"/_app/immutable/chunks/gone.js", true, 200, "<!doctype html><p>builtin fallback", "text/html", kYear},
  };
  // The rows run in order on one server; the repeated gone.js row depends on that to reach the
  // remembered answer.
  for (const auto& c : cases) check(server_, c);
}

// Made-up content-hashed names must not grow the memory of the server: they
// all share the fallback page's one copy, and the answers stay the same.
TEST_F(AssetServerTest, MissingImmutableNamesShareOneCachedFallback) {
  for (int i = 0; i < 1000; ++i) {
    check(server_, {"/_app/immutable/made-up-" + std::to_string(i) + ".js", false, 200,
                    "<!doctype html><p>builtin fallback", "text/html", kYear});
  }
  check(server_, {"/_app/immutable/chunks/app.js", false, 200, "export const builtin", "text/javascript", kYear});
  check(server_, {"/_app/immutable/chunks/app.js", false, 200, "export const builtin", "text/javascript", kYear});
  // One entry is app.js, asked for twice, and the other is the fallback behind the 1000 made-up
  // names. A copy for each name would make this 1001.
  EXPECT_EQ(server_.cached_immutable_files(), 2U);
}

TEST_F(AssetServerTest, PlugsIntoTheRouter) {
  // The router hands every file request to the server on the blocking pool,
  // whatever its method; the page-load flag comes from Accept here.
  Runtime runtime;
  // std::ref lets the router call the fixture's server itself rather than a copy. The router is
  // declared after the runtime and so is destroyed before it.
  Router router(runtime, nullptr, std::ref(server_));
  std::promise<SchemeResponse> answer;
  // The query names another existing page, so a path cut in the wrong place would answer with the
  // studio page instead of about.
  router.route_request(SchemeRequest{"DELETE", "qn://localhost/about?x=/studio", {{"Accept", "text/html,*/*"}}, "b", "main"},
                       Responder([&](SchemeResponse r) { answer.set_value(std::move(r)); }));
  // Blocks until the responder has run. The callback holds a reference to the promise on this
  // stack, so the test must not go on to its end before the answer is there.
  const auto r = answer.get_future().get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><p>builtin about");
  runtime.stop();
}

// "/studio" is a page of the built-in copy but not of this bundle. It must give fallback 12, which
// shows that files of the two are never mixed in one answer.
TEST_F(AssetServerTest, BundleAnswersFromItsFolder) {
  serve_bundle_12({{"about.html", "<!doctype html><p>about 12"},
                   {"my file.html", "<!doctype html><p>spaced"},
                   {"_app/immutable/chunks/b.js", "export const b = 12;"},
                   {"img/x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}});
  const Expect cases[] = {
      {"/", true, 200, "<!doctype html><p>index 12", "text/html", kNone},
      {"/about/", false, 200, "<!doctype html><p>about 12", "text/html", kNone},
      {"/studio", true, 200, "<!doctype html><p>fallback 12", "text/html", kNone},
      // Escapes are not decoded: the spaced file is only reached by name.
      {"/my%20file.html", true, 200, "<!doctype html><p>fallback 12", "text/html", kNone},
      {"/img/x.svg", false, 200, "<svg", "image/svg+xml", kNone},
      {"/_app/version.json", false, 200, "{\"version\":\"12\"}", "application/json", kNone},
      {"/_app/immutable/chunks/b.js", false, 200, "export const b = 12;", "text/javascript", kYear},
      // Content-hashed names have no fallback in a bundle, not even for a
      // page load, and the built-in copy is not asked.
      {"/_app/immutable/chunks/app.js", true, 404, "Not found", kNone, kNone},
      {"/_app/immutable/chunks/b.js/", false, 404, "Not found", kNone, kNone},
  };
  for (const auto& c : cases) check(server_, c);
  // The page load of the absent app.js gave a 404 but no refusal: a name the bundle never had is
  // not a sign of damage, unlike a file that vanishes after opening.
  EXPECT_EQ(web_->serving_version(), "12");
}

TEST_F(AssetServerTest, UnreadableBundleFileRefusesTheBundleOnlyOnPageLoads) {
  struct Case {
    const char* removed;  // file removed after the bundle was opened
    const char* path;
    const char* builtin_body;
  };
  const Case cases[] = {
      {"200.html", "/no/route", "<!doctype html><p>builtin fallback"},
      {"index.html", "/", "<!doctype html><p>builtin index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    // Each round starts from an empty folder, because the round before removed a file and saved a
    // refusal there.
    fs::remove_all(root());
    serve_bundle_12();
    // This load opens the bundle. Later page loads find the same version already being served and
    // keep that object, so the missing file is noticed when it is read and not by opening the
    // folder again.
    ASSERT_EQ(get("/", true).body, "<!doctype html><p>index 12");
    fs::remove(root() / "12" / c.removed);

    // A script's request answers 404 and the bundle stays in service.
    check(server_, {c.path, false, 404, "Not found", kNone, kNone});
    EXPECT_EQ(web_->serving_version(), "12");

    // Web writes refusals straight to the descriptor, which this capture redirects, so they are
    // caught although they bypass the C++ streams.
    testing::internal::CaptureStderr();
    check(server_, {c.path, true, 200, c.builtin_body, "text/html", kNone});
    // The line names the requested path, "/no/route", and not the file behind it, 200.html.
    // Comparing the whole output also shows that the state was saved, since a failed save would
    // add a second line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[web] bundle 12 refused: ") + c.path + ": No such file or directory\n");
    EXPECT_EQ(web_->saved().bad, std::vector<std::string>{"12"});
    EXPECT_EQ(web_->serving_version(), std::nullopt);
    // Not a page load, so it reuses the last decision. The refusal emptied that slot, and the
    // request therefore gets the built-in page instead of a 404.
    check(server_, {"/about", false, 200, "<!doctype html><p>builtin about", "text/html", kNone});
  }

  // A key that became a folder, or a FIFO, is not read (nor waited on).
  fs::remove_all(root());
  serve_bundle_12({{"data.json", "{}"}});
  ASSERT_EQ(get("/", true).status, 200);
  fs::remove(root() / "12" / "data.json");
  fs::create_directory(root() / "12" / "data.json");
  testing::internal::CaptureStderr();
  // The built-in copy has no data.json either, hence its fallback page.
  EXPECT_EQ(get("/data.json", true).body, "<!doctype html><p>builtin fallback");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[web] bundle 12 refused: /data.json: not a regular file\n");

  fs::remove_all(root());
  serve_bundle_12({{"data.json", "{}"}, {"app.js", "x"}});
  ASSERT_EQ(get("/", true).status, 200);
  for (const char* name : {"data.json", "app.js"}) {
    fs::remove(root() / "12" / name);
    // Opening a FIFO for reading normally waits for a writer, and none comes here: a server that
    // tried it would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((root() / "12" / name).c_str(), 0600), 0);
  }
  // Has to come before the page load of data.json. That one refuses the bundle, after which app.js
  // would get the built-in fallback with status 200.
  EXPECT_EQ(get("/app.js", false).status, 404);  // as if missing
  testing::internal::CaptureStderr();
  EXPECT_EQ(get("/data.json", true).body, "<!doctype html><p>builtin fallback");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[web] bundle 12 refused: /data.json: not a regular file\n");

  // A link (the unpacker makes none) is not followed out of the folder.
  fs::remove_all(root());
  serve_bundle_12({{"app.js", "x"}});
  ASSERT_EQ(get("/", true).status, 200);
  {
    // The inner scope closes the stream, so the text is on disk before the link is used. The
    // target is readable, which leaves the link itself as the reason for the 404.
    std::ofstream secret(tmp_.path() / "secret.js");
    secret << "outside";
  }
  fs::remove(root() / "12" / "app.js");
  fs::create_symlink(tmp_.path() / "secret.js", root() / "12" / "app.js");
  EXPECT_EQ(get("/app.js", false).status, 404);
}

TEST_F(AssetServerTest, WebLoadsFromTheProgramFoldersAndStore) {
  test::ScopedEnv data("XDG_DATA_HOME", tmp_.path().string());
  // The folder does not exist yet, and loading must cope: a missing state.json gives the defaults,
  // and the search for leftovers stops at the first error.
  const auto web = Web::load(*builtin_assets());
  EXPECT_EQ(web->builtin_version(), "10");
  EXPECT_EQ(web->root(), tmp_.path() / "com.varnolt.qn.desktop" / "web");
}

TEST_F(AssetServerTest, MissingWebStateIsFatal) {
  AssetServer orphan(builtin_assets(), [] { return static_cast<Web*>(nullptr); });
  testing::internal::CaptureStderr();
  EXPECT_THROW(orphan.serve("/", true), FatalUnwind);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("web bundle state is not managed"), std::string::npos);
}

TEST_F(AssetServerTest, ConcurrentRequestsWhileBundlesChange) {
  make_bundle(root(), "13", {{"_app/immutable/chunks/c.js", "c"}});
  serve_bundle_12({{"_app/immutable/chunks/c.js", "c"}});
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const char* paths[] = {"/", "/about", "/_app/immutable/chunks/app.js", "/_app/immutable/chunks/gone.js",
                             "/_app/immutable/chunks/c.js", "/no/such"};
      for (int i = 0; i < 200; ++i) {
        // Starting at a different path in each thread makes them ask for different files at the
        // same time. Every seventh request is a page load, 29 of the 200, and decides anew while
        // the active version changes.
        const auto r = get(paths[(i + t) % 6], i % 7 == 0);
        // Both are right: gone.js is a 404 from a bundle but the fallback page from the built-in
        // copy, and timing decides which one answers.
        EXPECT_TRUE(r.status == 200 || r.status == 404) << r.status;
      }
    });
  }
  threads.emplace_back([&] {
    // Even rounds ask for 13 and odd ones for 12, so the last, i = 49, asks for 12. Each switch
    // also resets the boot watchdog, and four page loads before the next one refuse the bundle.
    for (int i = 0; i < 50; ++i) (void)web_->activate(i % 2 ? "12" : "13");
    web_->mark_bad("13", "x");
  });
  for (auto& th : threads) th.join();
  web_->mark_bad("12", "x");
  // The text is dropped because the number of refusal lines depends on how the threads interleave.
  testing::internal::GetCapturedStderr();
  // With both versions refused only the built-in copy is left. A bundle would answer this name
  // with a 404, so the fallback body proves which one served it.
  EXPECT_EQ(get("/_app/immutable/chunks/gone.js", true).body, "<!doctype html><p>builtin fallback");
}

}  // namespace
}  // namespace qn
