// The presence worker against a fake Discord on a Unix socket, with a clock
// the test moves: retries, clears, bursts, refusals and misbehaving peers.

#include "presence/presence_worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/fake_discord.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using test::FakeDiscord;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Monotonic time that moves only when the test says so. A wait returns at
// once when a message or the channel's end is there, and times out once the
// test has moved the time past its end; a wait without a time-out never does.
class FakeClock {
 public:
  PresenceReceiver::Receipt wait(PresenceReceiver& r, std::optional<Steady::duration> d) {
    std::optional<Steady::duration> deadline;
    {
      std::lock_guard lock(mu_);
      if (d) deadline = now_ + *d;
      asked_.push_back(d);
    }
    for (;;) {
      auto got = r.wait(1ms);
      if (got.what != PresenceReceiver::Received::kTimeout) return got;
      std::lock_guard lock(mu_);
      if (deadline && now_ >= *deadline) return got;
    }
  }
  void advance(Steady::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<std::optional<Steady::duration>> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  Steady::duration now_{};
  std::vector<std::optional<Steady::duration>> asked_;
};

NowPlaying record(std::string title, std::optional<std::string> track_url = std::nullopt) {
  NowPlaying r;
  r.title = std::move(title);
  r.artist = "Artist";
  r.started_at = 1000;
  r.track_url = std::move(track_url);
  return r;
}

struct PresenceWorkerTest : ::testing::Test {
  test::TempDir run;
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", run.path().string()};
  FakeClock clock;
  std::mutex log_mu;
  std::vector<std::string> log;
  std::shared_ptr<Presence> presence;

  void start(DiscordIpcOptions ipc = {std::chrono::milliseconds(500), std::chrono::milliseconds(500)}) {
    PresenceWorkerOptions options;
    options.application_id = "1234567890123456789";
    options.ipc = ipc;
    options.wait = [this](PresenceReceiver& r, std::optional<Steady::duration> d) { return clock.wait(r, d); };
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    };
    presence = start_presence([options](PresenceReceiver r, std::shared_ptr<PresenceStatusCell> s) {
      presence_worker(std::move(r), std::move(s), options);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(log_mu);
    return log;
  }
  // The status once the worker has written one after `after` (ms since 1970).
  PresenceStatus next_status(std::int64_t after = 0) {
    for (int i = 0; i < 1000; ++i) {
      PresenceStatus s = presence->status();
      if (s.updated_at > after) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the worker wrote no status";
    return {};
  }
  // Waits for the worker to write a status other than `old`.
  PresenceStatus changed_from(const PresenceStatus& old) {
    for (int i = 0; i < 1000; ++i) {
      PresenceStatus s = presence->status();
      if (!(s == old)) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the status did not change";
    return old;
  }
  PresenceStatus status_where(const std::function<bool(const PresenceStatus&)>& pred) {
    for (int i = 0; i < 1000; ++i) {
      PresenceStatus s = presence->status();
      if (pred(s)) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no such status";
    return presence->status();
  }
  std::size_t wait_lines(std::size_t n) {
    for (int i = 0; i < 1000 && lines().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return lines().size();
  }
};

TEST_F(PresenceWorkerTest, NotReachableRetriesEvery15SecondsUntilDiscordRuns) {
  start();
  EXPECT_EQ(presence->status(), PresenceStatus{});  // nothing happens before the first message
  presence->send(record("Song"));
  PresenceStatus s = next_status();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.showing, std::nullopt);
  EXPECT_EQ(s.last_error, "Discord is not reachable: failed to find IPC socket");
  ASSERT_EQ(wait_lines(1), 1u);
  EXPECT_EQ(lines()[0], "[discord] Discord is not reachable: failed to find IPC socket\n");

  clock.advance(14'999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s, presence->status()) << "retried before 15 s";
  clock.advance(1ms);
  s = changed_from(s);
  EXPECT_EQ(s.last_error, "Discord is not reachable: failed to find IPC socket");
  // The same failure again, also with a new record: nothing more in the log.
  // An attempt is over when the worker waits again: the first wait, then
  // one after the first attempt, the retry and this one.
  const auto waits = [&](std::size_t n) {
    for (int i = 0; i < 2000 && clock.asked().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return clock.asked().size();
  };
  ASSERT_EQ(waits(3), 3u);
  presence->send(record("Other song"));
  ASSERT_EQ(waits(4), 4u);
  EXPECT_EQ(lines().size(), 1u);

  FakeDiscord discord(run.path() / "discord-ipc-0");
  clock.advance(15s);
  ASSERT_TRUE(discord.wait_for_commands(1));
  s = status_where([](const PresenceStatus& st) { return st.showing.has_value(); });
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.showing, "Other song");
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(discord.commands()[0].payload["args"]["activity"]["details"], "Other song");

  // Once shown, time passing sends nothing more, and the worker waits
  // without a timer: only the failed attempts asked for 15 s.
  clock.advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(discord.commands().size(), 1u);
  EXPECT_EQ(lines().size(), 1u);
  const auto asked = clock.asked();
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(asked.front(), std::nullopt);  // before the first message
  EXPECT_EQ(asked[1], Steady::duration(15s));
  EXPECT_EQ(asked.back(), std::nullopt);  // after the success
  for (std::size_t i = 1; i + 1 < asked.size(); ++i) EXPECT_EQ(asked[i], Steady::duration(15s)) << i;
}

// A failure is written when it is new: the first, one with another text, or
// one after a success; a retry that fails the same way is not.
TEST_F(PresenceWorkerTest, AFailureIsLoggedWhenItChanges) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  // What Discord does with each attempt's command, in order: a close frame
  // gives "Discord closed the connection: <message>".
  const std::vector<const char*> script = {"A", "A", "B", "A", nullptr, "A", "A"};
  std::atomic<std::size_t> next{0};
  discord.on_command([&](const FakeDiscord::Received& r) {
    const char* message = script[std::min(next++, script.size() - 1)];
    if (message == nullptr) return FakeDiscord::echo(r);
    return FakeDiscord::Reply{FakeDiscord::json_frame(2, nlohmann::json{{"message", message}}), true, false};
  });
  start({300ms, 300ms});
  // Each attempt ends in a new wait of the worker: the first wait, then one
  // after each attempt.
  const auto attempts_done = [&](std::size_t n) {
    for (int i = 0; i < 2000 && clock.asked().size() < n + 1; ++i) std::this_thread::sleep_for(5ms);
    return clock.asked().size() == n + 1;
  };
  presence->send(record("Song"));
  ASSERT_TRUE(attempts_done(1));
  for (std::size_t i = 1; i < script.size(); ++i) {
    // A success waits for the next message; a failure for the retry.
    if (script[i - 1] == nullptr) {
      presence->send(record("Song"));
    } else {
      clock.advance(15s);
    }
    ASSERT_TRUE(attempts_done(i + 1)) << i;
  }
  EXPECT_EQ(discord.commands().size(), script.size());
  EXPECT_EQ(presence->status().last_error, "Discord closed the connection: A");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[discord] Discord closed the connection: A\n",
                                               "[discord] Discord closed the connection: B\n",
                                               "[discord] Discord closed the connection: A\n",
                                               "[discord] Discord closed the connection: A\n"}));
}

TEST_F(PresenceWorkerTest, ClearWhileNotConnectedContactsNobody) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  start();
  presence->send(std::nullopt);
  PresenceStatus s = next_status();
  EXPECT_EQ(s.connected, false);
  EXPECT_EQ(s.showing, std::nullopt);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(discord.connections(), 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(PresenceWorkerTest, ClearWhileConnectedKeepsTheConnection) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  start();
  presence->send(record("Song"));
  PresenceStatus s = next_status();
  ASSERT_EQ(s.showing, "Song");
  presence->send(std::nullopt);
  s = changed_from(s);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.showing, std::nullopt);
  EXPECT_EQ(s.last_error, std::nullopt);
  auto cmds = discord.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_FALSE(cmds[1].payload["args"].contains("activity"));
  EXPECT_EQ(discord.connections(), 1);
}

TEST_F(PresenceWorkerTest, ABurstCollapsesToTheNewest) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  discord.on_command([&](const FakeDiscord::Received& r) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return FakeDiscord::echo(r);
  });
  start({2000ms, 2000ms});
  presence->send(record("first"));
  ASSERT_TRUE(discord.wait_for_commands(1));
  // The worker waits for Discord's answer: the commands must not.
  const auto before = Steady::now();
  for (const char* t : {"second", "third", "fourth"}) presence->send(record(t));
  // A send that waited for the worker would never return: the release comes below.
  EXPECT_LT(Steady::now() - before, 1000ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(discord.wait_for_commands(2));
  EXPECT_EQ(status_where([](const PresenceStatus& st) { return st.showing == "fourth"; }).showing, "fourth");
  std::this_thread::sleep_for(100ms);
  auto cmds = discord.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].payload["args"]["activity"]["details"], "fourth");
}

TEST_F(PresenceWorkerTest, RefusedButtonIsTriedOnceMoreWithout) {
  struct Case {
    const char* name;
    bool refuse_reduced;
    std::optional<std::string> last_error;
    bool connected;
  };
  const Case cases[] = {
      {"reduced accepted", false, std::nullopt, true},
      {"both refused", true,
       "Discord refused the activity: no such thing (full activity: Discord refused the activity: bad button)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscord discord(run.path() / "discord-ipc-0");
    discord.on_command([&c](const FakeDiscord::Received& r) {
      if (r.payload["args"]["activity"].contains("buttons")) return FakeDiscord::error_reply(r, "bad button");
      return c.refuse_reduced ? FakeDiscord::error_reply(r, "no such thing") : FakeDiscord::echo(r);
    });
    start();
    presence->send(record("Song", "https://qn.example/t/1"));
    PresenceStatus s = next_status();
    EXPECT_EQ(s.last_error, c.last_error);
    EXPECT_EQ(s.connected, c.connected);
    EXPECT_EQ(s.showing, c.last_error ? std::nullopt : std::optional<std::string>("Song"));
    auto cmds = discord.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].payload["args"]["activity"]["buttons"][0]["url"], "https://qn.example/t/1");
    EXPECT_FALSE(cmds[1].payload["args"]["activity"].contains("buttons"));
    EXPECT_EQ(lines().size(), c.last_error ? 1u : 0u);
    presence.reset();
    log.clear();
  }
}

// Whatever goes wrong on Discord's side: one line, the connection dropped,
// a new one 15 s later.
TEST_F(PresenceWorkerTest, FailuresDropTheConnectionAndRetry) {
  struct Case {
    const char* name;
    FakeDiscord::Reply reply;
    const char* text;
  };
  const Case cases[] = {
      {"close frame without a message", {FakeDiscord::json_frame(2, nlohmann::json{{"code", 1000}}), true, false},
       "Discord closed the connection: no reason given"},
      {"garbage", {"garbage!garbage!", false, false}, "failed to decode opcode"},
      {"stall", {"", false, true}, "failed to read to IPC socket"},
      {"hang-up mid-frame", {FakeDiscord::frame(1, "{\"cmd\":").substr(0, 10), true, false},
       "failed to read to IPC socket"},
      {"JSON that is not an object", {FakeDiscord::frame(1, "\"READY\""), false, false},
       "failed to parse response json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscord discord(run.path() / "discord-ipc-0");
    int answered = 0;
    discord.on_command([&](const FakeDiscord::Received& r) { return answered++ == 0 ? c.reply : FakeDiscord::echo(r); });
    start({300ms, 300ms});
    presence->send(record("Song"));
    PresenceStatus s = next_status();
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.last_error, c.text);
    EXPECT_EQ(s.showing, std::nullopt);
    ASSERT_EQ(wait_lines(1), 1u);
    EXPECT_EQ(lines()[0], std::string("[discord] ") + c.text + "\n");
    EXPECT_TRUE(discord.wait_for_hang_up(1));

    clock.advance(15s);
    s = changed_from(s);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.showing, "Song");
    EXPECT_EQ(discord.connections(), 2);
    presence.reset();
    log.clear();
  }
}

TEST_F(PresenceWorkerTest, AFailedClearIsNotRetriedAgainstDiscord) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  int answered = 0;
  discord.on_command([&](const FakeDiscord::Received& r) {
    return answered++ == 1 ? FakeDiscord::Reply{"", true, false} : FakeDiscord::echo(r);
  });
  start();
  presence->send(record("Song"));
  PresenceStatus s = next_status();
  presence->send(std::nullopt);
  s = changed_from(s);
  EXPECT_EQ(s.last_error, "failed to read to IPC socket");
  clock.advance(15s);
  s = changed_from(s);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(discord.connections(), 1);
}

TEST_F(PresenceWorkerTest, TheEndClearsAndClosesAnOpenConnection) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  start();
  presence->send(record("Song"));
  const PresenceStatus s = next_status();
  ASSERT_TRUE(s.connected);
  presence.reset();  // closes the channel and joins the worker
  ASSERT_TRUE(discord.wait_for_hang_up(1));
  auto got = discord.received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 2].opcode, 1u);
  EXPECT_FALSE(got[got.size() - 2].payload["args"].contains("activity"));
  EXPECT_EQ(got.back().opcode, 2u);
}

TEST_F(PresenceWorkerTest, TheActivitysTextsNeverReachTheLog) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  discord.on_command([](const FakeDiscord::Received& r) { return FakeDiscord::error_reply(r, "line\nbreak"); });
  start();
  presence->send(record("SecretTitle", "https://qn.example/t/1"));
  next_status();
  ASSERT_EQ(wait_lines(1), 1u);
  const std::string line = lines()[0];
  EXPECT_EQ(line.find("SecretTitle"), std::string::npos);
  EXPECT_EQ(line.find("Artist"), std::string::npos);
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // Discord's text cannot start a line of its own
}

}  // namespace
}  // namespace qn
