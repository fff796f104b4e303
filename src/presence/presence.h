#pragma once
// The presence state: the channel to the presence worker and the worker's
// status report.
//
// The now-playing commands hand the worker the newest record, or none to
// clear what it shows, through an unbounded first-in-first-out channel:
// sending never blocks and never waits for the worker. The worker runs on
// its own thread, "discord-presence", reads the channel through a
// PresenceReceiver and writes the outcome of each attempt into the shared
// status cell, which `presence_status` copies.
//
// Destroying the Presence closes the channel: the worker sees `kClosed`
// once the messages sent before are taken, ends, and is joined.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "media/now_playing.h"

namespace qn {

// The worker's report of its last attempt. JSON keys in this order:
// "connected", "showing", "lastError", "updatedAt".
struct PresenceStatus {
  bool connected = false;
  std::optional<std::string> showing;     // the shown record's title, as received
  std::optional<std::string> last_error;  // the attempt's failure, none on success
  std::int64_t updated_at = 0;            // ms since 1970 when the attempt ended
  friend bool operator==(const PresenceStatus&, const PresenceStatus&) = default;
};

// Compact JSON: {"connected":false,"showing":null,"lastError":null,"updatedAt":0}
std::string to_json(const PresenceStatus& status);

// The status shared by the state and the worker; each call holds its lock
// only while copying.
class PresenceStatusCell {
 public:
  [[nodiscard]] PresenceStatus copy() const;
  void set(PresenceStatus status);

 private:
  mutable std::mutex mutex_;
  PresenceStatus status_;
};

// A message on the channel: a record to show, or none to clear.
using PresenceUpdate = std::optional<NowPlaying>;

class PresenceChannel;

// The worker's end of the channel.
class PresenceReceiver {
 public:
  enum class Received { kMessage, kTimeout, kClosed };
  struct Receipt {
    Received what = Received::kTimeout;
    PresenceUpdate update;  // the message, for kMessage
  };

  explicit PresenceReceiver(std::shared_ptr<PresenceChannel> channel) : channel_(std::move(channel)) {}

  // Waits up to `timeout` (monotonic clock) for the next message. Messages
  // sent before the channel closed are still delivered, then kClosed.
  Receipt wait(std::chrono::steady_clock::duration timeout);
  // The same without a time-out: sleeps until a message or the end.
  Receipt wait();
  // The next message if one is already waiting; false when the channel is
  // empty (closed or not). Never blocks.
  bool try_take(PresenceUpdate& out);

 private:
  std::shared_ptr<PresenceChannel> channel_;
};

// The body of the thread "discord-presence". It owns the receiver and a
// share of the status cell, and returns when the channel is closed.
using PresenceWorker = std::function<void(PresenceReceiver, std::shared_ptr<PresenceStatusCell>)>;

// A worker that takes what it is sent and drops it, until the channel closes.
void drain_presence(PresenceReceiver receiver, std::shared_ptr<PresenceStatusCell> status);

class Presence {
 public:
  Presence(std::shared_ptr<PresenceChannel> channel, std::shared_ptr<PresenceStatusCell> status);
  ~Presence();  // closes the channel and joins the worker
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Puts `update` on the channel; dropped silently when the channel is
  // closed (no worker). Never blocks on the worker.
  void send(PresenceUpdate update);

  // A copy of the worker's last report.
  [[nodiscard]] PresenceStatus status() const { return status_->copy(); }

 private:
  friend std::shared_ptr<Presence> start_presence(PresenceWorker worker);
  std::shared_ptr<PresenceChannel> channel_;
  std::shared_ptr<PresenceStatusCell> status_;
  std::jthread worker_;
};

// Makes the channel and a status at its initial values and starts `worker`
// on the thread "discord-presence". When the thread cannot be started the
// state is returned all the same: what is sent is dropped, the status keeps
// its initial values.
std::shared_ptr<Presence> start_presence(PresenceWorker worker = drain_presence);

}  // namespace qn
