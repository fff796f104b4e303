/*
 * Checks the status JSON and the channel between a Presence and its worker thread. Updates go in
 * through send and come out of the receiver in order, with an empty one meaning clear. Destroying
 * the Presence closes the channel and joins the worker, which first gets what was still queued.
 * The tests therefore read the worker's results only after that point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "presence/presence.h"

namespace qn {
namespace {

using namespace std::chrono_literals;
using Received = PresenceReceiver::Received;

NowPlaying track(std::string title) {
  NowPlaying n;
  n.title = std::move(title);
  n.artist = "A";
  return n;
}

TEST(PresenceStatus, CompactJson) {
  EXPECT_EQ(to_json(PresenceStatus{}), R"({"connected":false,"showing":null,"lastError":null,"updatedAt":0})");
  PresenceStatus s{true, "Song \"1\"", "Discord is not reachable: x", 1700000000123};
  EXPECT_EQ(to_json(s),
            R"({"connected":true,"showing":"Song \"1\"","lastError":"Discord is not reachable: x","updatedAt":1700000000123})");
}

// What a worker saw, in order; "clear" for none, "closed" at the end.
struct Seen {
  // Guards items, which the worker thread fills and the test thread reads.
  std::mutex mutex;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(s));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return items;
  }
};

TEST(Presence, WorkerGetsMessagesInOrderThenClosedAndIsJoined) {
  auto seen = std::make_shared<Seen>();
  {
    auto presence = start_presence([seen](PresenceReceiver rx, std::shared_ptr<PresenceStatusCell> status) {
      for (;;) {
        auto r = rx.wait(10s);
        if (r.what == Received::kClosed) break;
        if (r.what == Received::kTimeout) continue;
        seen->add(r.update ? r.update->title : "clear");
        status->set(PresenceStatus{true, r.update ? std::optional(r.update->title) : std::nullopt, {}, 1});
      }
      seen->add("closed");
    });
    // Nothing has been sent yet, so the worker can't have set a status.
    EXPECT_EQ(presence->status(), PresenceStatus{});
    presence->send(track("one"));
    presence->send(std::nullopt);
    presence->send(track("two"));
  }  // closes the channel; the worker still gets what was sent before, then ends
  EXPECT_EQ(seen->copy(), (std::vector<std::string>{"one", "clear", "two", "closed"}));
}

TEST(Presence, WaitTimesOutAndTryTakeDrainsWithoutBlocking) {
  // The worker holds this and go by reference. Both are declared before presence, so they outlive
  // the thread.
  std::atomic<int> timeouts{0};
  auto drained = std::make_shared<Seen>();
  std::atomic<bool> go{false};
  auto presence = start_presence([&](PresenceReceiver rx, std::shared_ptr<PresenceStatusCell>) {
    // Nothing is sent until the test has seen this timeout, so the short wait can't receive a
    // message instead.
    if (rx.wait(20ms).what == Received::kTimeout) ++timeouts;
    while (!go) std::this_thread::sleep_for(1ms);
    auto first = rx.wait(10s);
    if (first.what != Received::kMessage) return;
    // Traced: wait returns "a", then try_take yields "b" and "c", each replacing newest, and
    // returns false on the empty queue. Only "c" is recorded.
    std::string newest = first.update->title;
    PresenceUpdate more;
    while (rx.try_take(more)) newest = more ? more->title : "clear";
    drained->add(newest);
    while (rx.wait(10s).what != Received::kClosed) {
    }
  });
  while (timeouts == 0) std::this_thread::sleep_for(1ms);
  presence->send(track("a"));
  presence->send(track("b"));
  presence->send(track("c"));
  // Set after all three sends, so the whole queue is there when the worker starts to drain it.
  go = true;
  presence.reset();
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(drained->copy(), std::vector<std::string>{"c"});
}

TEST(Presence, DefaultWorkerDropsWhatItIsSentAndKeepsTheInitialStatus) {
  auto presence = start_presence();
  // Even numbers send a clear and odd ones a track, so the default worker meets both kinds and
  // still leaves the status alone.
  for (int i = 0; i < 1000; ++i) presence->send(i % 2 ? std::optional(track("x")) : std::nullopt);
  EXPECT_EQ(presence->status(), PresenceStatus{});
  presence.reset();  // joins the drain worker
}

}  // namespace
}  // namespace qn
