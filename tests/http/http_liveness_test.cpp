// The connection watch's decisions, with a made-up clock and silence.

#include "common/http_liveness.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionWatch::Clock;

struct WatchFixture {
  ConnectionWatch watch{ConnectionWatch::Settings{25'000ms, 20'000ms}};
  Clock::time_point t0 = Clock::now();
  std::chrono::milliseconds quiet{0};
  ConnectionWatch::ConnId conn = 0;

  WatchFixture() {
    watch.opened(7);
    conn = *watch.placed(4000, [](int) { return 4000; });
    watch.started(conn, "https://service.example");
  }
  ConnectionWatch::Actions at(std::chrono::milliseconds t) {
    return watch.tick(t0 + t, [this](int) { return std::optional(quiet); });
  }
};

TEST(ConnectionWatch, AProbeThatWentElsewhereIsNotRepeatedBeforeAnInterval) {
  // HTTP/1.1: the busy connection cannot carry the probe, libcurl opens
  // another one, and the probe's answer says nothing about this one.
  WatchFixture f;
  f.quiet = 25'000ms;
  ASSERT_EQ(f.at(25'000ms).probes.size(), 1u);
  f.watch.probe_placed(f.conn, f.conn + 100, f.t0 + 25'000ms);
  f.watch.probe_ended(f.conn);
  for (auto t : {25'200ms, 30'000ms, 49'800ms}) {
    f.quiet = t;
    EXPECT_TRUE(f.at(t).probes.empty()) << t.count();
  }
  f.quiet = 50'000ms;
  EXPECT_EQ(f.at(50'000ms).probes.size(), 1u);
}

TEST(ConnectionWatch, AnUnansweredProbeOnTheConnectionDropsIt) {
  WatchFixture f;
  f.quiet = 25'000ms;
  ASSERT_EQ(f.at(25'000ms).probes.size(), 1u);
  f.watch.probe_placed(f.conn, f.conn, f.t0 + 25'000ms);
  f.quiet = 44'000ms;
  EXPECT_TRUE(f.at(44'000ms).drops.empty());
  f.quiet = 45'000ms;
  const auto actions = f.at(45'000ms);
  ASSERT_EQ(actions.drops.size(), 1u);
  EXPECT_EQ(actions.drops[0].fd, 7);
}

}  // namespace
}  // namespace qn
