#pragma once
// A channel that carries one answer back to whoever asked, from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qn {

// Hands exactly one answer to `send`. Copies share the channel; the first
// answer() wins and later ones are dropped. When the last copy goes away
// unanswered, `dropped` is called with the sender so that it answers
// instead, and the asker is never left waiting. A default-constructed
// channel has no sender: it counts as answered and ignores answers.
template <typename... Args>
class AnswerOnce {
 public:
  using Send = std::function<void(Args...)>;
  // Sends the answer for a channel dropped without one.
  using Dropped = void (*)(const Send& send);

  AnswerOnce() = default;
  AnswerOnce(Send send, Dropped dropped) : state_(std::make_shared<State>(std::move(send), dropped)) {}

  void answer(Args... args) const {
    if (state_) state_->answer(std::forward<Args>(args)...);
  }
  [[nodiscard]] bool answered() const { return !state_ || state_->answered(); }

 private:
  class State {
   public:
    State(Send send, Dropped dropped) : send_(std::move(send)), dropped_(dropped) {}
    ~State() {
      if (send_) dropped_(send_);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void answer(Args... args) {
      Send send;
      {
        // The sender leaves under the lock; it runs outside it, so a sender
        // that answers again or blocks cannot deadlock the channel.
        std::lock_guard lock(mutex_);
        send = std::move(send_);
        send_ = nullptr;
      }
      if (send) send(std::forward<Args>(args)...);
    }
    bool answered() {
      std::lock_guard lock(mutex_);
      return !send_;
    }

   private:
    std::mutex mutex_;
    Send send_;
    Dropped dropped_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qn
