#pragma once
// Tells work in flight that nobody waits for its outcome any more: the page
// left (a reload, a closed view) or the answer can no longer be delivered.
// The work registers what stops it; whoever gave up fires the signal, from
// any thread, and the work stops at once instead of running to its end.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qn {

class Cancellation {
 public:
  using Action = std::function<void()>;

  static std::shared_ptr<Cancellation> make() { return std::make_shared<Cancellation>(); }

  // Fires once: runs the registered action, if any, on this thread (outside
  // the lock, so an action may register or fire again). Later calls do nothing.
  void cancel() {
    Action action;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      action = std::move(action_);
      action_ = nullptr;
    }
    if (action) action();
  }

  [[nodiscard]] bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // What stops the work; it replaces an earlier one. False when the signal
  // has fired already: then the action is dropped, and the caller stops the
  // work itself.
  bool on_cancel(Action action) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    action_ = std::move(action);
    return true;
  }

  // The work ended by itself: its action goes (with whatever it holds).
  void forget() {
    Action dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(action_);
    action_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  Action action_;
};

}  // namespace qn
