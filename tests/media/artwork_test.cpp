/*
 * Follows a cover from its address to the place where it is used: the choice of the request URL,
 * the download with its limits, the hand-over to the media session, and the private file with its
 * file URL. Downloads run against an HTTP server on the loopback address that lives as long as one
 * test. A download yields either the body or an error text, and fetch_artwork turns these into a
 * thumbnail call or a line in the media log. The generation number passed along decides whether a
 * finished picture still belongs to the current display.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/file_read.h"
#include "media/artwork.h"
#include "media/cover_file.h"
#include "media/media_state.h"
#include "recording_session.h"
#include "test_support/run_task.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using namespace std::chrono_literals;

TEST(ArtworkUrl, MediaHostCoversGoThroughTheResizePath) {
  ArtworkSource source{*HttpClient::create(), "https://qn.example", "https://media.example/"};
  const std::string resize = "https://qn.example/cdn-cgi/image/format=auto,fit=cover,onerror=redirect,quality=72,width=640/";
  struct Case {
    const char* cover;
    std::string url;
  };
  const Case cases[] = {
      {"https://media.example/", resize + "https://media.example/"},
      {"https://media.example/a b/c.jpg?x=1", resize + "https://media.example/a b/c.jpg?x=1"},
      {"https://Media.example/c.jpg", "https://Media.example/c.jpg"},
      {"https://media.example", "https://media.example"},
      {"https://other.example/c.jpg", "https://other.example/c.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(artwork_request_url(c.cover, source), c.url) << c.cover;
}

class CoverServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      accept_ = req.get_header_value("Accept");
      res.set_content("picture", "image/png");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // 477 has no standard reason phrase, which exercises the fallback text.
    server_.Get("/odd", [](const httplib::Request&, httplib::Response& res) { res.status = 477; });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // The path gives the body size: /bytes/4194305 answers with that many letters.
    server_.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'p'), "image/jpeg");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so url() is valid from then on. The loop below
    // waits until the server runs, so that neither a request nor stop() comes too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // stop() makes the listening call return; only then can the join end.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Result<std::string> download(const std::string& path) {
    // Addresses from url() do not begin with the media base, so these requests go straight to the
    // local server.
    ArtworkSource source{*HttpClient::create(), "https://qn.example", "https://media.example/"};
    return test::run_task(rt_, download_artwork(source, url(path)));
  }

  Runtime rt_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Written by the server while it answers /ok, and read by the test after that download has
  // ended.
  std::string accept_;
};

TEST_F(CoverServer, OutcomesOfOneDownload) {
  auto ok = download("/ok");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, "picture");
  EXPECT_EQ(accept_, "image/jpeg,image/png;q=0.9,*/*;q=0.1");

  auto moved = download("/moved");
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(*moved, "picture");

  struct Case {
    std::string path;
    std::string text;
  };
  // The limit is 4 MiB, 4 x 1024 x 1024 = 4,194,304 bytes: that size passes below, one byte more
  // fails here. An empty body is an error too, although its status is 200.
  const Case cases[] = {
      {"/missing", "HTTP 404 Not Found"},
      {"/odd", "HTTP 477 <unknown status code>"},
      {"/empty", "0 bytes"},
      {"/bytes/4194305", "4194305 bytes"},
  };
  for (const Case& c : cases) {
    auto r = download(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text, c.text);
  }
  auto whole = download("/bytes/4194304");
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->size(), 4'194'304u);

  // A redirect that leads to itself has to end as an error, not go on for ever.
  EXPECT_FALSE(download("/loop"));
  ArtworkSource source{*HttpClient::create(), "https://qn.example", "https://media.example/"};
  EXPECT_FALSE(test::run_task(rt_, download_artwork(source, "http://127.0.0.1:1/nothing")));
}

TEST_F(CoverServer, AHugeBodyIsAbandonedWhileItIsRead) {
  // 64 MiB offered in chunks; the download stops soon after the limit.
  std::atomic<std::uint64_t> sent{0};
  server_.Get("/huge", [&sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider("image/jpeg", [&sent](std::size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'h');
      for (int i = 0; i < 1024; ++i) {
        // write() fails once the client has hung up, so sent counts just the chunks the connection
        // took.
        if (!sink.write(chunk.data(), chunk.size())) return false;
        sent += chunk.size();
      }
      sink.done();
      return true;
    });
  });
  auto r = download("/huge");
  ASSERT_FALSE(r);
  // Only the ending is compared, because the count reached when the download gives up depends on
  // how the data arrives.
  EXPECT_TRUE(r.error().text.ends_with(" bytes")) << r.error().text;
  // Socket buffers take in more than the client reads, so the bound lies well above the 4 MiB
  // limit but at half of the 64 MiB on offer.
  EXPECT_LT(sent.load(), 32ull * 1024 * 1024);
}

// Runs a task without a value to its end.
void finish(Runtime& rt, Task<void> task) {
  // The task comes in as a parameter, not as a capture: parameters live in the coroutine's frame,
  // while captures would be gone with the temporary lambda.
  test::run_task(rt, [](Task<void> t) -> Task<int> {
    co_await std::move(t);
    co_return 0;
  }(std::move(task)));
}

TEST_F(CoverServer, FetchAppliesThePictureOnlyForTheCurrentDisplay) {
  test::TempDir logs;
  test::ScopedEnv local{"LOCALAPPDATA", logs.path().string()};
  auto media = std::make_shared<Media>();
  auto session = std::make_shared<test::RecordingSession>();
  media->attach_session(session);
  ArtworkSource source{*HttpClient::create(), "https://qn.example", "https://media.example/"};
  // The track has no cover, so the fetches below are the ones this test starts itself.
  media->update(MediaTrack{"T", "A", std::nullopt, std::nullopt, std::nullopt, true});
  finish(rt_, fetch_artwork(media, session, media->artwork_generation(), url("/ok"), source));
  EXPECT_EQ(session->calls().back(), "thumbnail:picture");

  session->clear_calls();
  // One generation back stands for a picture that arrives after the track has changed: the session
  // must not be called.
  finish(rt_, fetch_artwork(media, session, media->artwork_generation() - 1, url("/ok"), source));
  EXPECT_TRUE(session->calls().empty());

  finish(rt_, fetch_artwork(media, session, media->artwork_generation(), url("/missing"), source));
  auto log = read_whole_file(logs.path() / "com.varnolt.qn.desktop" / "logs" / "media.log");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->ends_with("] v0.2.5 cover: HTTP 404 Not Found\n")) << *log;
}

TEST(CoverFile, PrivateFilesReplacedAndRemoved) {
  test::TempDir dir;
  const auto folder = dir.path() / "com.varnolt.qn.desktop";
  {
    // The inner block ends the owner's life while "three" is still current, so the check after it
    // sees what the destructor removed.
    CoverFile cover(folder);
    auto first = cover.replace("one");
    ASSERT_TRUE(first) << first.error().text;
    const auto one = *cover.current();
    EXPECT_EQ(*first, file_url(one));
    EXPECT_EQ(read_whole_file(one).value_or(""), "one");
    // Folder and file are open to their owner alone, 0700 and 0600.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(one.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(cover.replace("two"));
    EXPECT_FALSE(std::filesystem::exists(one));
    const auto two = *cover.current();
    // Every replacement gets a new name, so its URL differs from that of the picture before.
    EXPECT_NE(one, two);
    cover.remove();
    EXPECT_FALSE(std::filesystem::exists(two));
    ASSERT_TRUE(cover.replace("three"));
  }  // gone with its owner
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // A folder opened to others is closed again; a link in its place is refused.
  ::chmod(folder.c_str(), 0755);
  CoverFile again(folder);
  ASSERT_TRUE(again.replace("x"));
  struct stat st {};
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto link = dir.path() / "link";
  std::filesystem::create_directory_symlink(folder, link);
  // The folder behind the link was accepted a moment ago, so the link itself is what causes the
  // refusal.
  EXPECT_FALSE(CoverFile(link).replace("x"));
  EXPECT_FALSE(CoverFile(std::nullopt).replace("x"));
}

TEST(CoverFile, UrlsEscapeWhatAUrlCannotHold) {
  EXPECT_EQ(file_url("/run/user/1000/com.varnolt.qn.desktop/cover-1-2"),
            "file:///run/user/1000/com.varnolt.qn.desktop/cover-1-2");
  // Escaping works byte by byte with capital hex digits: the two bytes c3 a9 become %C3%A9. A
  // percent sign becomes %25, and slashes stay.
  EXPECT_EQ(file_url("/tmp/a b#%\xc3\xa9"), "file:///tmp/a%20b%23%25%C3%A9");
}

}  // namespace
}  // namespace qn
