#pragma once
// The seam through which any thread hands work to the main (GUI) thread.
// Posting never waits for the main thread; the work runs later, in order.

#include <functional>

namespace qn {

class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> work) = 0;
  // True when called on the main thread itself.
  [[nodiscard]] virtual bool is_current() const = 0;
};

}  // namespace qn
