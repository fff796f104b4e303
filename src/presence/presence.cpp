/*
 * Carries presence updates from the program to one worker thread and holds the status the two
 * sides share. Updates pass through a locked queue in the order they were sent, and closing that
 * queue is the signal for the worker to finish. The sending object closes the queue and then joins
 * the thread, so a worker has to return once it is told the queue is closed.
 */
#include "presence/presence.h"

#include <system_error>
#include <utility>

#include "common/json_write.h"
#include "common/thread.h"

namespace qn {

// The queue both ends share. `closed` is set once, by the sending side.
class PresenceChannel {
 public:
  void push(PresenceUpdate update) {
    {
      std::lock_guard lock(mutex_);
      // An update sent after closing is dropped without a report.
      if (closed_) return;
      queue_.push_back(std::move(update));
    }
    // Notified after the lock is released, so the woken thread does not at once block on the
    // mutex.
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // Without a time-out the wait has no timer at all.
  PresenceReceiver::Receipt wait(std::optional<std::chrono::steady_clock::duration> timeout) {
    std::unique_lock lock(mutex_);
    // The wait tests this under the lock, so a spurious wake-up returns nothing and an update
    // pushed before the wait began is not missed.
    const auto ready = [this] { return !queue_.empty() || closed_; };
    if (timeout) {
      if (!ready_.wait_for(lock, *timeout, ready)) return {PresenceReceiver::Received::kTimeout, {}};
    } else {
      ready_.wait(lock, ready);
    }
    // The queue is looked at before the closed state: updates pushed before close() are still
    // handed out, one per call, and only then is the closing reported.
    if (queue_.empty()) return {PresenceReceiver::Received::kClosed, {}};
    PresenceReceiver::Receipt out{PresenceReceiver::Received::kMessage, std::move(queue_.front())};
    queue_.pop_front();
    return out;
  }
  bool try_take(PresenceUpdate& out) {
    std::lock_guard lock(mutex_);
    // False means only that nothing is queued now; a closed channel looks the same here, and
    // wait() tells the two apart.
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PresenceUpdate> queue_;
  bool closed_ = false;
};

std::string to_json(const PresenceStatus& status) {
  nlohmann::ordered_json o;
  o["connected"] = status.connected;
  o["showing"] = json::or_null(status.showing);
  o["lastError"] = json::or_null(status.last_error);
  o["updatedAt"] = status.updated_at;
  return json::write_compact(o);
}

PresenceStatus PresenceStatusCell::copy() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void PresenceStatusCell::set(PresenceStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

PresenceReceiver::Receipt PresenceReceiver::wait(std::chrono::steady_clock::duration timeout) {
  return channel_->wait(timeout);
}

PresenceReceiver::Receipt PresenceReceiver::wait() { return channel_->wait(std::nullopt); }

bool PresenceReceiver::try_take(PresenceUpdate& out) { return channel_->try_take(out); }

void drain_presence(PresenceReceiver receiver, std::shared_ptr<PresenceStatusCell> /*status*/) {
  // Each update is taken and thrown away until the channel closes, so the queue does not grow and
  // the join in ~Presence() can finish.
  while (receiver.wait().what != PresenceReceiver::Received::kClosed) {
  }
}

Presence::Presence(std::shared_ptr<PresenceChannel> channel, std::shared_ptr<PresenceStatusCell> status)
    : channel_(std::move(channel)), status_(std::move(status)) {}

Presence::~Presence() {
  // Must come before the join: a worker in a wait without a time-out wakes only for an update or
  // for this, and the join would otherwise hang.
  channel_->close();
  if (worker_.joinable()) worker_.join();
}

void Presence::send(PresenceUpdate update) { channel_->push(std::move(update)); }

std::shared_ptr<Presence> start_presence(PresenceWorker worker) {
  auto channel = std::make_shared<PresenceChannel>();
  auto status = std::make_shared<PresenceStatusCell>();
  auto presence = std::make_shared<Presence>(channel, status);
  try {
    // The thread shares the channel and the status but not the Presence itself; holding that would
    // keep its destructor, and with it the closing, from running. The stop token is unused, as
    // closing the channel ends the worker.
    presence->worker_ = spawn_thread("discord-presence", [worker = std::move(worker), channel, status](std::stop_token) {
      worker(PresenceReceiver(channel), status);
    });
  } catch (const std::system_error&) {
    // No worker: nothing will ever take what is sent, so sends are dropped.
    channel->close();
  }
  return presence;
}

}  // namespace qn
