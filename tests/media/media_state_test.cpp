/*
 * Checks how reports about the current track turn into calls on a media session, cover downloads,
 * timeline pushes and log lines. An update compares the report with what is shown, rewrites the
 * display only on a change, and gives each rewrite a new generation that its download carries
 * along. The timeline is shared between the updates and a thread that pushes positions while
 * something plays. The tests put a recording session and a recording download starter in place of
 * the real ones, so the order of calls can be compared. The taskbar play state is shared by the
 * whole process and outlives a single test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_read.h"
#include "common/wall_clock.h"
#include "media/media_log.h"
#include "media/media_state.h"
#include "recording_session.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using namespace std::chrono_literals;
using test::RecordingSession;

MediaTrack track(std::string title, bool playing = true, std::optional<std::string> cover = std::nullopt,
                 std::optional<double> position = std::nullopt, std::optional<double> duration = std::nullopt) {
  return MediaTrack{std::move(title), "Artist", std::move(cover), position, duration, playing};
}

// What a started download would have carried. The generation is handed back to apply_artwork later
// to play the part of a download that ends.
struct Download {
  std::uint64_t generation;
  std::string url;
};

// A Media with a recording session attached and its downloads recorded.
class MediaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording the request instead of fetching lets a test decide when, and in which order, a
    // picture arrives.
    media->set_start_artwork([this](std::shared_ptr<Media>, std::shared_ptr<MediaSession>, std::uint64_t g,
                                    std::string url) { downloads.push_back({g, std::move(url)}); });
    media->attach_session(session);
  }
  // The media log is process-wide; each test reads it from its own folder.
  test::TempDir logs;
  // Needs logs to exist already, so it has to stay below it.
  test::ScopedEnv local{"LOCALAPPDATA", logs.path().string()};
  std::shared_ptr<Media> media = std::make_shared<Media>();
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
  std::vector<Download> downloads;
  std::string log_text() {
    auto text = read_whole_file(logs.path() / "com.varnolt.qn.desktop" / "logs" / "media.log");
    // A log that cannot be read counts as empty, so a search in it finds nothing and the test
    // fails there.
    return text ? *text : "";
  }
};

TEST(MediaState, StartsEmpty) {
  Media media;
  EXPECT_EQ(media.last_playing_ms->load(), 0);
  EXPECT_EQ(media.controls(), nullptr);
  EXPECT_FALSE(media.shown());
  EXPECT_FALSE(media.timeline->copy().anchor);
  EXPECT_EQ(media.artwork_generation(), 0u);
}

TEST(MediaState, WithoutSessionOnlyPlayStateTimelineAndLastPlayingChange) {
  Media media;
  std::vector<int> changes;
  media.set_play_state_changed([&changes](int s) { changes.push_back(s); });
  // An earlier test may have left another value behind; from 0, the first report is certain to be
  // a change.
  taskbar_play_state() = 0;
  const auto before = unix_millis_now();
  media.update(track("T", true, "https://c/x.jpg", 30, 200));
  EXPECT_EQ(taskbar_play_state().load(), 2);
  EXPECT_GE(media.last_playing_ms->load(), before);
  EXPECT_TRUE(media.timeline->copy().anchor);
  // With no session to accept the display, nothing counts as shown, although the timeline already
  // has its anchor.
  EXPECT_FALSE(media.shown());
  media.update(track("T", true));  // same state: no change reported
  media.update(track("T", false));
  media.update(std::nullopt);
  // 2 is playing, 1 paused and 0 no track. Four updates give three changes, because the second one
  // repeats state 2.
  EXPECT_EQ(changes, (std::vector<int>{2, 1, 0}));
  EXPECT_FALSE(media.timeline->copy().anchor);
}

TEST_F(MediaFixture, PlayingPausedAndClear) {
  media->update(track("Song", true));
  EXPECT_EQ(session->calls(), (std::vector<std::string>{"enabled:1", "show:Song|Artist", "playback:playing"}));
  ASSERT_TRUE(media->shown());
  EXPECT_EQ(media->shown()->title, "Song");
  EXPECT_EQ(media->artwork_generation(), 1u);

  session->clear_calls();
  // A marker value: a paused report must leave it alone, while a playing one would store the
  // current time.
  media->last_playing_ms->store(5);
  media->update(track("Song", false));
  // The title is unchanged, so there is no second "show", just the new play state.
  EXPECT_EQ(session->calls(), (std::vector<std::string>{"enabled:1", "playback:paused"}));
  EXPECT_EQ(media->last_playing_ms->load(), 5);
  EXPECT_EQ(taskbar_play_state().load(), 1);

  session->clear_calls();
  media->update(std::nullopt);
  // The order matters: the display is emptied and closed before the session is disabled.
  EXPECT_EQ(session->calls(), (std::vector<std::string>{"clear", "playback:closed", "enabled:0"}));
  EXPECT_FALSE(media->shown());
  EXPECT_EQ(media->artwork_generation(), 1u);
  EXPECT_EQ(taskbar_play_state().load(), 0);
}

TEST_F(MediaFixture, CoverRule) {
  const std::string https = "https://";
  struct Case {
    std::string cover;
    bool accepted;
  };
  // The scheme is compared in lower case and must be complete. With its 8 bytes, 2,040 more
  // letters make 2,048, the longest cover accepted; 2,041 make 2,049, which is refused.
  const Case cases[] = {
      {"https:/", false},                     // 7 bytes
      {https + std::string(2040, 'a'), true},  // 2,048 bytes
      {https + std::string(2041, 'a'), false},
      {"http://host/c.jpg", false},
      {"HTTPS://host/c.jpg", false},
      {"https://h", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    downloads.clear();
    // A new title for each case forces a rewrite, so a missing download can be put down to the
    // cover alone.
    media->update(track("Song " + std::to_string(++n), true, c.cover));
    EXPECT_EQ(downloads.size(), c.accepted ? 1u : 0u) << c.cover.size();
    // A refused cover is left out, but the track is shown all the same.
    EXPECT_EQ(media->shown()->cover.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(downloads[0].url, c.cover);
    }
  }
}

TEST_F(MediaFixture, SameTrackCostsNoRewriteAndNoDownload) {
  media->update(track("Song", true, "https://c/1.jpg"));
  session->clear_calls();
  // Plays, pauses and plays again: the play state changes, the display does not.
  for (int i = 0; i < 3; ++i) media->update(track("Song", i % 2 == 0, "https://c/1.jpg"));
  for (const auto& call : session->calls()) EXPECT_FALSE(call.starts_with("show")) << call;
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].generation, 1u);

  media->update(track("Song", true, "https://c/2.jpg"));  // only the cover changes
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].generation, 2u);
  EXPECT_EQ(downloads[1].url, "https://c/2.jpg");
}

TEST_F(MediaFixture, LateCoverNeverLandsOnANewerTrack) {
  media->update(track("A", true, "https://c/a.jpg"));
  // A is generation 1 and B is 2, so the picture requested for A no longer matches when it
  // arrives.
  media->update(track("B", true));  // no cover: still a new generation
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(media->artwork_generation(), 2u);
  session->clear_calls();
  media->apply_artwork(*session, downloads[0].generation, "late picture");
  EXPECT_TRUE(session->calls().empty());

  media->update(track("C", true, "https://c/c.jpg"));
  // C is generation 3, and its download carries the same number.
  media->apply_artwork(*session, downloads.back().generation, "picture");
  EXPECT_EQ(session->calls().back(), "thumbnail:picture");

  // A clear keeps the generation: a download that ends after it still lands.
  media->update(std::nullopt);
  session->clear_calls();
  media->apply_artwork(*session, downloads.back().generation, "after clear");
  EXPECT_EQ(session->calls(), std::vector<std::string>{"thumbnail:after clear"});
}

TEST_F(MediaFixture, FailedCallsAreLoggedAndRetriedByTheNextReport) {
  // Makes the recording session refuse the named call; the empty name further down lets the calls
  // succeed again.
  session->fail("show");
  media->update(track("Song", true, "https://c/1.jpg"));
  // A refused display is not remembered as shown. Otherwise the identical report that follows
  // would pass for a repeat and never be tried again.
  EXPECT_FALSE(media->shown());
  EXPECT_TRUE(downloads.empty());
  EXPECT_NE(log_text().find("] v0.2.5 update: the session refused it (0x80004005)\n"), std::string::npos);

  session->fail("");
  media->update(track("Song", true, "https://c/1.jpg"));
  EXPECT_TRUE(media->shown());
  EXPECT_EQ(downloads.size(), 1u);

  // The display was rewritten but the play state failed: no download.
  session->fail("playback");
  media->update(track("Other", true, "https://c/2.jpg"));
  EXPECT_EQ(downloads.size(), 1u);
  // One generation for the accepted "Song" and one for "Other"; the refused "show" raised nothing.
  EXPECT_EQ(media->artwork_generation(), 2u);

  session->fail("thumbnail");
  media->update(track("Third", true, "https://c/3.jpg"));
  session->fail("thumbnail");
  media->apply_artwork(*session, media->artwork_generation(), "x");
  EXPECT_NE(log_text().find("cover: the session refused it"), std::string::npos);
}

TEST(TimelineTicks, PositionsAndLengths) {
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    Timeline timeline;
    std::chrono::steady_clock::duration later;
    TimelineTicks ticks;
  };
  // The ticks are listed as length, then position, with 10,000,000 to the second. A playing
  // timeline adds the time since its anchor, so 30 s becomes 310,000,000 after one second; a
  // paused one stays put. The position is held between 0 and the length: 199.5 s plus 10 s ends at
  // 200 s. Values beyond the integer range stop at INT64_MAX.
  const Case cases[] = {
      {{t0, 30, 200, true}, 0s, {2'000'000'000, 300'000'000}},
      {{t0, 30, 200, true}, 1s, {2'000'000'000, 310'000'000}},
      {{t0, 30, 200, false}, 5s, {2'000'000'000, 300'000'000}},
      {{t0, 250, 200, true}, 0s, {2'000'000'000, 2'000'000'000}},
      {{t0, -5, 200, true}, 0s, {2'000'000'000, 0}},
      {{t0, 199.5, 200, true}, 10s, {2'000'000'000, 2'000'000'000}},
      {{t0, 0.00000005, 1, false}, 0s, {10'000'000, 1}},  // half a tick rounds away from zero
      {{t0, 1e300, 1e300, false}, 0s, {INT64_MAX, INT64_MAX}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeline_ticks(c.timeline, t0 + c.later), c.ticks) << c.timeline.position;
  }
}

TEST_F(MediaFixture, TimelinePushesOnlyWithAUsableLength) {
  struct Case {
    std::optional<double> position, duration;
    bool pushed;
  };
  // The length must be finite and above zero, and the position must be a number. A negative
  // position is still usable because it is clamped.
  const Case cases[] = {
      {30, 200, true},  {30, 0, false},       {30, std::nullopt, false}, {std::nullopt, 200, false},
      {NAN, 200, false}, {30, INFINITY, false}, {30, -1, false},          {-5, 200, true},
  };
  for (const Case& c : cases) {
    session->clear_calls();
    media->update(track("Song", false, std::nullopt, c.position, c.duration));
    EXPECT_EQ(session->timelines().size(), c.pushed ? 1u : 0u) << c.position.value_or(-1) << " " << c.duration.value_or(-1);
    // A report that cannot be used also takes away the anchor left by the case before it.
    EXPECT_EQ(media->timeline->copy().anchor.has_value(), c.pushed);
  }
}

// A report before the start is clamped once, at the anchor: the pushes that
// follow run on from 0 like the session's own clock, so none of them looks
// like a jump back (which a desktop shows as a seek to 0 every second).
TEST_F(MediaFixture, NegativePositionStartsTheTimelineAtZero) {
  media->update(track("Song", true, std::nullopt, -5, 200));
  const Timeline t = media->timeline->copy();
  ASSERT_TRUE(t.anchor);
  EXPECT_LT(session->timelines().back().position, kTicksPerSecond / 10);  // 0 and the moments since
  for (int s = 1; s <= 3; ++s) {
    // Had the anchor kept -5, the three positions would be -4, -3 and -2, all clamped to 0,
    // instead of 1, 2 and 3 seconds.
    EXPECT_EQ(timeline_ticks(t, *t.anchor + std::chrono::seconds(s)).position, s * kTicksPerSecond) << s;
  }
}

// How often a thread of this process has gone to sleep so far.
long sleeps_of(pid_t thread) {
  // Linux lists the counters of each thread here. The result is -1 if the file or the entry is
  // missing.
  auto status = read_whole_file("/proc/self/task/" + std::to_string(thread) + "/status");
  if (!status) return -1;
  const auto at = status->find("voluntary_ctxt_switches:");
  // 24 is the length of the searched name with its colon; stol skips the blank space before the
  // number.
  return at == std::string::npos ? -1 : std::stol(status->substr(at + 24));
}

TEST_F(MediaFixture, TimelineThreadAdvancesPlayingPositionsOnly) {
  auto recorder = std::make_shared<RecordingSession>();
  auto shared = std::make_shared<SharedTimeline>();
  std::atomic<pid_t> tid{0};
  // Declared last, so it is stopped and joined before the objects it uses go away.
  std::jthread thread([&](std::stop_token stop) {
    tid = gettid();
    timeline_thread(stop, recorder, shared, 5ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  // Nothing plays, paused or unanchored: the thread is not woken at all
  // (with a 5 ms period a timer would wake it about 20 times).
  std::this_thread::sleep_for(10ms);
  // Taken after a short pause, so that the thread has reached its wait and its start-up is not
  // counted.
  const long before = sleeps_of(tid);
  shared->set(Timeline{std::chrono::steady_clock::now(), 10, 100, false});
  shared->set(Timeline{});
  std::this_thread::sleep_for(100ms);
  // One wake-up is tolerated; a thread that ran on its timer would show far more.
  EXPECT_LE(sleeps_of(tid) - before, 1);
  EXPECT_TRUE(recorder->timelines().empty());
  shared->set(Timeline{std::chrono::steady_clock::now(), 10, 100, true});
  // Polls for up to 400 x 5 ms = 2 s, which leaves room for a slow machine.
  for (int i = 0; i < 400 && recorder->timelines().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  auto pushes = recorder->timelines();
  ASSERT_GE(pushes.size(), 2u);
  // The timeline starts at 10 s and plays, so positions begin at 100,000,000 ticks and can only
  // grow. The length of 100 s is fixed.
  EXPECT_GE(pushes.back().position, 100'000'000);
  EXPECT_EQ(pushes.back().end, 1'000'000'000);
}

// A pause must leave the session at the paused position, even when the
// timeline thread copied the playing timeline just before.
TEST_F(MediaFixture, PausedPositionIsTheLastPush) {
  media->update(track("Song", true, std::nullopt, 10, 100));
  auto shared = media->timeline;
  // A period of 0 ms keeps the thread pushing without a rest, so many of the 200 rounds can meet a
  // pause at an awkward moment.
  std::jthread thread([&](std::stop_token stop) { timeline_thread(stop, session, shared, 0ms); });
  for (int i = 0; i < 200; ++i) {
    media->update(track("Song", true, std::nullopt, 10, 100));
    media->update(track("Song", false, std::nullopt, 42, 100));
    // Leaves time for a late push of the playing position, near 10 s, to show up after the paused
    // one at 42 s.
    std::this_thread::sleep_for(100us);
    ASSERT_EQ(session->timelines().back().position, 420'000'000) << "round " << i;
    // This empties the recorded timelines too, so the next round sees just its own pushes.
    session->clear_calls();
  }
}

TEST(MediaLog, DropsRepeatsAndKeepsTheSizeRule) {
  test::TempDir dir;
  std::optional<std::filesystem::path> folder = dir.path();
  std::int64_t now = 1700000000;
  // Folder and clock are asked for through functions that refer to the locals, so the test can
  // change both between two writes.
  MediaLogWriter log([&folder] { return folder; }, [&now] { return now; });
  const auto file = dir.path() / "media.log";

  log.write("");  // the first message is compared with the empty text
  // A message is compared with the one directly before it: the second "A" is dropped, the one
  // after "B" is written.
  for (const char* m : {"A", "A", "B", "A"}) log.write(m);
  EXPECT_EQ(read_whole_file(file).value_or(""),
            "[1700000000] v0.2.5 A\n[1700000000] v0.2.5 B\n[1700000000] v0.2.5 A\n");

  // No folder: nothing is written, but the message still counts as the last.
  folder.reset();
  log.write("C");
  folder = dir.path();
  // The folder is back, but "C" was already remembered, so this counts as a repeat and leaves no
  // line.
  log.write("C");
  now = -3;  // a clock before 1970
  log.write("line\nbreak");
  // The three lines before it have 22 bytes each, 66 in all. A time below zero is written as 0.
  EXPECT_EQ(read_whole_file(file).value_or("").substr(66), "[0] v0.2.5 line\nbreak\n");

  // A file of exactly the limit still gets its line appended; with one byte more, it starts again
  // with the new line alone.
  for (std::uint64_t size : {kMediaLogLimit, kMediaLogLimit + 1}) {
    std::ofstream(file, std::ios::trunc) << std::string(size, 'x');
    log.write(size == kMediaLogLimit ? "kept" : "fresh");
    const std::string text = read_whole_file(file).value_or("");
    if (size == kMediaLogLimit) {
      EXPECT_EQ(text.size(), kMediaLogLimit + std::string("[0] v0.2.5 kept\n").size());
    } else {
      EXPECT_EQ(text, "[0] v0.2.5 fresh\n");
    }
  }
}

// A FIFO or a link at the log's path: the line is dropped at once (no open
// that waits for a reader), nothing outside is written or deleted, and
// standard error hears of it once.
TEST(MediaLog, LeavesAFifoOrALinkAloneAndSaysSoOnce) {
  test::TempDir dir;
  std::optional<std::filesystem::path> folder = dir.path();
  MediaLogWriter log([&folder] { return folder; });
  const auto file = dir.path() / "media.log";
  const auto outside = dir.path() / "outside.txt";
  // Larger than the limit, so a writer that followed the link would apply the size rule to this
  // file and the comparison at the end would notice.
  std::ofstream(outside) << std::string(kMediaLogLimit + 10, 'x');
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  // On a thread of its own, so that a writer stuck on the FIFO makes the test fail after 20 s
  // instead of hanging it.
  auto written = std::async(std::launch::async, [&] {
    log.write("into a FIFO");
    std::filesystem::remove(file);
    std::filesystem::create_symlink(outside, file);
    log.write("through a link");
  });
  if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);  // lets the stuck writer go
    written.wait();
    if (reader >= 0) ::close(reader);
    ::testing::internal::GetCapturedStderr();
    FAIL() << "the media log waited for a reader of the FIFO";
  }
  // Two lines were dropped, but the notice appears once.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            file.string() + " is not a regular file: the media log drops its lines\n");
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(read_whole_file(outside).value_or(""), std::string(kMediaLogLimit + 10, 'x'));
}

}  // namespace
}  // namespace qn
