/*
 * Runs the web bundle check against loopback servers: a channel record names a version, the check
 * fetches and verifies its archive, and the tests then inspect the result, the saved state, the
 * folders on disk, the page scripts and the requests received. A shared fixture holds the server,
 * the signing key and the environment passed to the check; tests alter the record or point it at a
 * misbehaving server. A recurring question is which failures mark a version as bad and which leave
 * it open to another try. Two tests go further, killing a prune midway and overlapping two checks.
 */
#include "web_updates/channel_check.h"
#include "web_updates/bundle_unpack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support/compress.h"
#include "test_support/fake_service.h"
#include "test_support/files.h"
#include "test_support/http_peers.h"
#include "test_support/minisign_signer.h"
#include "test_support/run_task.h"
#include "test_support/tar_builder.h"
#include "test_support/temp_dir.h"
#include "web_updates/bundle_fixture.h"
#include "web_updates/bundle_version.h"
#include "web_updates/fs_calls.h"

namespace {

namespace fs = std::filesystem;
using namespace qn::test;
using namespace std::chrono_literals;

// The folder part matters as well as the name: a relative archive address in the record resolves
// against /desktop/web/.
constexpr const char* kChannelPath = "/desktop/web/channel-v1.json";

// A media host on loopback that publishes a channel record and archives, a
// `Web` whose built-in version is 10, and the events the page would get.
class ChannelCheck : public ::testing::Test {
 protected:
  ChannelCheck() {
    // The handler runs on the server's side while the test thread may be publishing, so the lookup
    // and the copy into the response both happen under mutex_. An unpublished path answers 404,
    // which tests use to make a channel or an archive absent.
    server_.handle([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_content(it->second, "application/octet-stream");
    });
    web_ = std::make_shared<qn::Web>(dir_.path() / "web", "10", qn::Saved{});
    env_.web = web_;
    env_.runtime = &runtime_;
    // Equal to the minDesktop that publish_bundle writes, so the ordinary record sits exactly on
    // the limit and must be accepted; 0.2.6 is the smallest patch step that shuts this program
    // out.
    env_.program_version = qn::SemVer{0, 2, 5, {}, {}};
    env_.updater_key = signer_.public_key_config();
    env_.default_channel_url = server_.origin() + kChannelPath;
    // Records the script instead of running it. It shares mutex_ with the file map, so a caller
    // must not already hold that lock.
    env_.run_in_main_page = [this](std::string script) {
      std::lock_guard lock(mutex_);
      scripts_.push_back(std::move(script));
    };
    env_.request_timeout = 3s;
  }

  fs::path root() const { return dir_.path() / "web"; }

  void publish(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  // The channel names `version`, whose archive lies at `url` (published
  // under `archive_path` unless empty).
  nlohmann::json publish_bundle(const std::string& version, const std::string& url = "",
                                const std::string& archive_path = "") {
    // Size, hash and signature are all taken from these same compressed bytes, so the record is
    // consistent as published. A test that wants one thing wrong changes one field of the returned
    // record and publishes it again.
    const std::string gz = gzip(tar_bundle_files(version) + tar_end());
    nlohmann::json channel = {{"version", version},
                              {"url", url.empty() ? "bundles/" + version + ".tar.gz" : url},
                              {"size", gz.size()},
                              {"sha256", qn::sha256_hex(gz)},
                              {"signature", signer_.sign(gz, "version:" + version)},
                              {"minDesktop", "0.2.5"}};
    publish(kChannelPath, channel.dump());
    // With both optional arguments left out, version 17 lands at /desktop/web/bundles/17.tar.gz,
    // which is where the record's relative address bundles/17.tar.gz leads.
    publish(archive_path.empty() && url.empty() ? "/desktop/web/bundles/" + version + ".tar.gz" : archive_path, gz);
    // Kept so that a test can sign the very same bytes again with a different version statement.
    archive_ = gz;
    return channel;
  }
  void publish_channel(const nlohmann::json& channel) { publish(kChannelPath, channel.dump()); }

  // Blocks until the task has its result. This calls the check itself, which yields the newly
  // readied version or none; web_check, used by the overlap test, yields a status instead.
  qn::WebCheckResult check() { return run_task(runtime_, qn::check_web_bundle(env_)); }
  // Counts exact path matches on server_ alone, over the fixture's whole life. Expected counts are
  // therefore running totals, not counts since the last check.
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  std::vector<std::string> scripts() {
    // Returns a copy made under the lock, so the caller can compare it while further scripts may
    // still arrive.
    std::lock_guard lock(mutex_);
    return scripts_;
  }

  TempDir dir_;
  // Clears the override for the length of a test, so a value set in the developer's own
  // environment cannot redirect the checks away from server_.
  ScopedEnv no_override_{"QN_DESKTOP_WEB_CHANNEL", std::nullopt};
  qn::Runtime runtime_;
  FakeService server_;
  MinisignSigner signer_;
  std::shared_ptr<qn::Web> web_;
  qn::WebCheckEnv env_;
  std::string archive_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> scripts_;
};

TEST_F(ChannelCheck, DownloadsVerifiesActivatesAndTellsThePageOnce) {
  publish_bundle("17");
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, std::optional<std::string>("17"));
  EXPECT_EQ(web_->saved().active, std::optional<std::string>("17"));
  EXPECT_TRUE(qn::Bundle::open(root() / "17", "17").ok());
  EXPECT_EQ(scripts(), std::vector<std::string>{
                           R"(window.dispatchEvent(new CustomEvent('qn:desktop-web-update',{detail:{"stage":"ready","version":"17"}})))"});
  // The relative address resolved against the channel's; the channel asked
  // caches for a fresh copy.
  EXPECT_EQ(requests_to("/desktop/web/bundles/17.tar.gz"), 1u);
  const auto reqs = server_.requests();
  // front() on an empty list would be undefined, hence the fatal assertion first. The first
  // request is the channel's, since the archive address is only known once the record has been
  // read.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().get_header_value("Cache-Control"), "no-cache");
  // The new bundle is ready but not yet in use: the page keeps what it has loaded, and 17 is what
  // the next load will take.
  EXPECT_FALSE(web_->status().updated);
  EXPECT_EQ(web_->status().next, std::optional<std::string>("17"));

  // Already active: nothing is fetched and nothing is sent.
  r = check();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(requests_to("/desktop/web/bundles/17.tar.gz"), 1u);
  EXPECT_EQ(scripts().size(), 1u);

  // A channel back at the built-in version retires the downloaded bundle.
  publish_bundle("10");
  r = check();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(web_->saved().active, std::nullopt);
  // 17 moves from active to previous and its folder stays on disk, which is what lets the next
  // step activate it with the download count still at 1.
  EXPECT_EQ(web_->saved().previous, std::optional<std::string>("17"));

  // ...and a channel naming it again takes the kept folder without a download.
  publish_bundle("17");
  r = check();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, std::optional<std::string>("17"));
  EXPECT_EQ(requests_to("/desktop/web/bundles/17.tar.gz"), 1u);
  EXPECT_EQ(scripts().size(), 2u);
}

TEST_F(ChannelCheck, ABundleIsNotNextWhileItsStateIsNotSaved) {
  // state.json, then its temporary file, a folder: the state cannot be
  // written, so the check fails and nothing waits for the next page load.
  for (const char* blocked : {"state.json", "state.json.tmp"}) {
    SCOPED_TRACE(blocked);
    // The inner folder makes the obstacle non-empty: a file can neither be opened for writing at
    // this path nor renamed over it, and a plain remove would not clear it either.
    fs::create_directories(root() / blocked / "in-the-way");
    publish_bundle("17");
    auto r = check();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("bundle 17: the bundle state was not saved"), std::string::npos) << r.error().text;
    // The state in memory must match the disk: had 17 become active here, the page could be
    // promised a bundle that a restart would know nothing about.
    EXPECT_EQ(web_->saved(), qn::Saved{});
    EXPECT_EQ(web_->status().next, std::nullopt);
    EXPECT_TRUE(scripts().empty());
    EXPECT_FALSE(fs::exists(root() / "17"));  // the unpacked copy is not kept
    fs::remove_all(root() / blocked);
  }
  // The record still names 17, so success now also shows that the two failed saves did not mark
  // the version as bad.
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(web_->status().next, std::optional<std::string>("17"));
}

TEST_F(ChannelCheck, AnswersEveryChannelProblemWithItsText) {
  nlohmann::json good = publish_bundle("17");
  // Starts from a copy of the good record each time, so one case's change does not leak into the
  // next.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json c = good;
    c[key] = std::move(value);
    return c;
  };
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string error;  // empty: the result is none
    bool prefix = false;
  };
  // The set-up functions run inside the loop, not while the table is built, so each replaces what
  // the previous case published. In the first case publish() must have released mutex_ before the
  // lock is taken again, because std::mutex is not recursive. A channel answering 404 means there
  // is no update, whereas an archive answering 404 is an error.
  const std::vector<Case> cases = {
      {"no channel", [&] { publish(kChannelPath, ""); std::lock_guard l(mutex_); files_.erase(kChannelPath); }, ""},
      {"not for this program", [&] { publish_channel(with("minDesktop", "0.2.6")); }, ""},
      {"unknown version", [&] { publish_channel(with("version", "v17")); }, "channel names an unknown version v17"},
      {"empty version", [&] { publish_channel(with("version", "")); }, "channel names an unknown version "},
      {"missing field", [&] { nlohmann::json c = good; c.erase("signature"); publish_channel(c); },
       "channel: missing field `signature`", true},
      {"mistyped size", [&] { publish_channel(with("size", "12")); }, "channel: field `size`: invalid type", true},
      {"not JSON", [&] { publish(kChannelPath, "<html>"); }, "channel: ", true},
      {"archive not http", [&] { publish_channel(with("url", "file:///etc/passwd")); },
       "bundle address: the scheme file is not http or https"},
      {"archive address unreadable", [&] { publish_channel(with("url", "http://[::1")); }, "bundle address: ", true},
      {"archive missing", [&] { publish_channel(with("url", "bundles/nothing.tar.gz")); },
       "bundle 17: HTTP status 404 Not Found"},
  };
  for (const Case& c : cases) {
    c.set_up();
    auto r = check();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(*r, std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      if (c.prefix) {
        // rfind with start position 0 can match only at the beginning, so a result of 0 means
        // "starts with". The prefix form is used where the rest of the text comes from a parser.
        EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << c.name << ": " << r.error().text;
      } else {
        EXPECT_EQ(r.error().text, c.error) << c.name;
      }
    }
    EXPECT_EQ(web_->saved(), qn::Saved{}) << c.name << ": nothing recorded";
    EXPECT_TRUE(scripts().empty()) << c.name;
  }
  // The file address must be refused by its scheme, not turned into a request for that path on the
  // channel's host.
  EXPECT_EQ(requests_to("/etc/passwd"), 0u);

  // No updater key in the configuration.
  publish_channel(good);
  env_.updater_key.reset();
  auto r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "there is no updater key (plugins.updater.pubkey) in the program's configuration");
}

TEST_F(ChannelCheck, RefusesForGoodOnlyWhatTheBundleItselfGetsWrong) {
  // A size out of range: refused without a request, skipped afterwards.
  nlohmann::json c = publish_bundle("20");
  // Zero can be judged from the record alone, so the refusal comes before any download and 20 goes
  // on the bad list. The second check then succeeds with nothing to do, although the record is
  // unchanged.
  c["size"] = 0;
  publish_channel(c);
  auto r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "bundle 20 refused: size 0 is out of range");
  EXPECT_EQ(web_->saved().bad, std::vector<std::string>{"20"});
  r = check();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(requests_to("/desktop/web/bundles/20.tar.gz"), 0u);

  // A folder of that version that does not open.
  make_bundle(root(), "21");
  // The folder already exists under the version's name, so the check opens it instead of
  // downloading. It lacks its index page, and the version is refused without falling back to the
  // archive.
  fs::remove(root() / "21" / "index.html");
  publish_bundle("21");
  r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "bundle 21 refused: /index.html is missing");
  EXPECT_EQ(requests_to("/desktop/web/bundles/21.tar.gz"), 0u);

  // A signature of another version.
  c = publish_bundle("22");
  // The signature is genuine, by the right key and over the right bytes, and size and hash still
  // match. Just the signed version statement differs, so this shows that an archive signed as 23
  // cannot be passed off as 22.
  c["signature"] = signer_.sign(archive_, "version:23");
  publish_channel(c);
  r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "bundle 22 refused: signed for version Some(\"23\"), not 22");
  EXPECT_EQ(web_->saved().bad, (std::vector<std::string>{"20", "21", "22"}));
  EXPECT_TRUE(scripts().empty());
}

// Every file below `dir` with its content, by its path relative to `dir`.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys are relative so that trees under different roots or from different moments compare
    // equal. Empty folders leave no entry and so do not count as a difference.
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_text(e.path());
  }
  return files;
}

// Pruning killed at each moment it changes the disk (a child process dies by
// SIGKILL right before its nth rename or removal, until one runs to its
// end): no folder is left under a version's name unless it is whole, the
// next start clears what was left, and a channel that names the pruned
// version again gets a whole bundle, downloaded when its folder is gone.
TEST_F(ChannelCheck, APruneKilledAtAnyMomentLeavesNoPartOfABundleUnderItsVersion) {
  qn::Saved saved;
  // With 18 active and 10 built in, 17 is the folder left for the prune to remove.
  saved.active = "18";
  std::size_t downloads = 0;
  bool finished = false;
  // The number of disk changes is not known beforehand, so the kill point moves on by one each
  // round until the child gets through. The limit of 100 turns a prune that never completes into a
  // failure instead of an endless loop.
  for (int moment = 1; !finished; ++moment) {
    SCOPED_TRACE("killed before change " + std::to_string(moment));
    ASSERT_LT(moment, 100) << "the prune never ran to its end";
    fs::remove_all(root());
    // Several files at different depths make the removal take more than one step, giving the kill
    // points in the middle something to expose.
    make_bundle(root(), "17", {{"_app/immutable/start.js", "start"}, {"_app/immutable/a/b.css", "b"}, {"robots.txt", "r"}});
    make_bundle(root(), "18");
    const auto whole = tree_of(root() / "17");

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // After fork the child has just the calling thread, while it inherits the fixture's objects.
    // It therefore does nothing but prune and leave through _exit, which skips destructors and
    // exit handlers that belong to the parent. The kill is armed here, after the fork, so it
    // cannot hit the test process.
    if (child == 0) {
      qn::test::kill_before_fs_change(moment);
      qn::Web(root(), "10", saved).prune();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Death by SIGKILL or a clean exit are the two accepted endings; a crash or another exit code
    // in the child fails the test instead of passing for a planned kill.
    ASSERT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << status;

    for (const auto& e : fs::directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      // Names that are not valid versions are passed over here, since a killed prune may leave
      // such remains. They are dealt with by the load below.
      if (qn::is_valid_bundle_version(name)) {
        EXPECT_EQ(tree_of(e.path()), name == "17" ? whole : tree_of(root() / "18")) << name << " is partial";
      }
    }
    // The next start removes what the killed prune left.
    web_ = qn::Web::load(dir_.path(), std::string(R"({"version":"10"})"));
    // The environment holds its own shared pointer, so without this line the check would go on
    // using the previous Web object.
    env_.web = web_;
    for (const auto& e : fs::directory_iterator(root())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path() << " was left behind";
    }
    const bool kept = fs::exists(root() / "17");
    // A prune that ran to its end must have removed 17; after a kill, the folder may be present or
    // gone.
    EXPECT_TRUE(!finished || !kept);

    publish_bundle("17");
    auto r = check();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, std::optional<std::string>("17"));
    EXPECT_TRUE(web_->saved().bad.empty());
    EXPECT_TRUE(qn::Bundle::open(root() / "17", "17").ok());
    // The server's request log spans the rounds, so the expected total does too. A round that
    // finds 17 still in place adds nothing, and one that finds it gone adds one.
    if (!kept) ++downloads;
    EXPECT_EQ(requests_to("/desktop/web/bundles/17.tar.gz"), downloads) << "downloaded only when its folder was gone";
  }
}

TEST_F(ChannelCheck, RetriesWhenTheArchiveServerMisbehaves) {
  const std::string gz = gzip(tar_bundle_files("30") + tar_end());
  auto respond = [gz](const std::string& head_and_maybe_body) {
    return [gz, head_and_maybe_body](int fd, const std::string&) { send_all(fd, head_and_maybe_body); };
  };
  const std::string n = std::to_string(gz.size());
  // The header and body agree with each other here, so HTTP sees a complete transfer. Only the
  // comparison with the channel's size can catch the missing byte.
  RawServer short_length(respond("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size() - 1) +
                                 "\r\n\r\n" + gz.substr(0, gz.size() - 1)));
  // No Content-Length is sent, so the excess cannot be seen from the headers and has to be noticed
  // by counting bytes as they arrive.
  RawServer longer(respond("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + gz + std::string(300'000, 'x')));
  // This one announces the right length and then sends 10 bytes, so the header check passes and
  // the transfer itself must fail.
  RawServer closes_early(respond("HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n" + gz.substr(0, 10)));
  RawServer stalls([](int fd, const std::string&) { hold_until_closed(fd); });
  RawServer loops([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  });

  struct Case {
    const char* name;
    std::string url;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"Content-Length one short", short_length.origin() + "/a.tar.gz",
       "bundle 30: the file is " + std::to_string(gz.size() - 1) + " bytes, the channel says " + n},
      {"longer than announced", longer.origin() + "/a.tar.gz", "bundle 30: got "},
      {"closes early", closes_early.origin() + "/a.tar.gz", "bundle 30: "},
      {"stalls", stalls.origin() + "/a.tar.gz", "bundle 30: "},
      {"redirects in a loop", loops.origin() + "/a.tar.gz", "bundle 30: "},
  };
  for (const Case& c : cases) {
    // Size, hash and signature describe the real archive; only the address is swapped, so each
    // failure comes from the server's behaviour.
    nlohmann::json channel = publish_bundle("30");
    channel["url"] = c.url;
    publish_channel(channel);
    const auto start = std::chrono::steady_clock::now();
    auto r = check();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text.rfind(c.error_start, 0), 0u) << c.name << ": " << r.error().text;
    // The request timeout is 3 seconds, so 10 leaves room for a slow machine while still catching
    // a check that hangs on the stalled or looping server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_TRUE(web_->saved().bad.empty()) << c.name << ": a passing failure is not recorded";
    EXPECT_FALSE(fs::exists(root() / "30")) << c.name;
  }
  // The body was abandoned once it passed the announced size.
  nlohmann::json channel = publish_bundle("30");
  channel["url"] = longer.origin() + "/a.tar.gz";
  publish_channel(channel);
  auto r = check();
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().text;
  // stoull reads the digits after the prefix and stops at the first other character. The prefix is
  // known to be there because the loop has already asserted it for this server. A count below the
  // full body proves that reading stopped early.
  const auto got = std::stoull(text.substr(std::string("bundle 30: got ").size()));
  EXPECT_GT(got, gz.size());
  EXPECT_LT(got, gz.size() + 300'000);

  // The channel itself stalling or looping fails the check with "channel: ";
  // a channel body cut short fails with the client's text alone.
  for (const RawServer* s : {&stalls, &loops}) {
    env_.default_channel_url = s->origin() + kChannelPath;
    r = check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind("channel: ", 0), 0u) << r.error().text;
  }
  // The body sent is 11 bytes long, so 1000 - 11 = 989 are still owed when the connection closes.
  RawServer channel_cut(respond("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":"));
  env_.default_channel_url = channel_cut.origin() + kChannelPath;
  r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "transfer closed with 989 bytes remaining to read");
}

TEST_F(ChannelCheck, TheOverrideDecidesTheAddress) {
  publish_bundle("17");
  {
    // Plain http to another machine on the local network is refused; the exception covers
    // loopback. The override ends with this block.
    ScopedEnv bad("QN_DESKTOP_WEB_CHANNEL", "http://192.168.1.5/c.json");
    auto r = check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "QN_DESKTOP_WEB_CHANNEL must be https, or http on this computer");
  }
  // The .invalid domain is reserved and does not resolve, so the check can succeed only by taking
  // the override's address. The relative archive address must follow the override too.
  env_.default_channel_url = "https://media.invalid/desktop/web/channel-v1.json";
  ScopedEnv local("QN_DESKTOP_WEB_CHANNEL", server_.origin() + kChannelPath);
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, std::optional<std::string>("17"));
}

TEST_F(ChannelCheck, OneCheckAtATime) {
  // The archive comes slowly; a second web_check meanwhile answers the
  // status at once and downloads nothing.
  const std::string gz = gzip(tar_bundle_files("40") + tar_end());
  std::promise<void> release;
  auto released = release.get_future().share();
  RawServer slow([&gz, released](int fd, const std::string&) {
    // The wait has a limit so that a failed assertion before release does not leave the server's
    // handler blocked for good.
    released.wait_for(10s);
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz);
  });
  nlohmann::json channel = publish_bundle("40");
  channel["url"] = slow.origin() + "/40.tar.gz";
  publish_channel(channel);

  std::promise<qn::Result<qn::WebStatus>> first_done;
  auto first = first_done.get_future();
  // The environment and promise are parameters, not captures: a coroutine keeps its parameters in
  // its own frame, whereas captures would die with the temporary lambda at the end of this
  // statement while the task is still running.
  runtime_.spawn([](qn::WebCheckEnv env, std::promise<qn::Result<qn::WebStatus>> done) -> qn::Task<void> {
    done.set_value(co_await qn::web_check(std::move(env)));
  }(env_, std::move(first_done)));
  while (!requests_to(kChannelPath)) std::this_thread::sleep_for(5ms);
  // The channel request has been seen by now; the pause lets the first check move on to the
  // archive, where it stays until release.
  std::this_thread::sleep_for(100ms);
  auto second = run_task(runtime_, qn::web_check(env_));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->next, std::nullopt);
  // Still one channel request, so the second call answered without even asking for the record.
  EXPECT_EQ(requests_to(kChannelPath), 1u);
  release.set_value();
  auto done = first.get();
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_EQ(done->next, std::optional<std::string>("40"));
  // The flag is reset: the next check runs (and finds nothing to do).
  EXPECT_TRUE(check().ok());
  // The record is fetched afresh, but 40 is already active, so there is nothing further to
  // download.
  EXPECT_EQ(requests_to(kChannelPath), 2u);
}

}  // namespace
