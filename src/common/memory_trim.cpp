/*
 * Delays a trim until large blocks have stopped arriving. note() moves a deadline and starts a
 * coroutine when none is waiting; the coroutine sleeps until the latest deadline has passed, then
 * trims. They share a State guarded by its mutex and held by shared pointer, so a wait can outlive
 * the MemoryTrim.
 */
#include "common/memory_trim.h"

#include <malloc.h>

#include <mutex>
#include <utility>

namespace qn {

void give_back_free_memory() { ::malloc_trim(0); }

struct MemoryTrim::State {
  std::chrono::milliseconds quiet;
  Trim trim;
  std::mutex mutex;
  std::chrono::steady_clock::time_point due;  // the end of the quiet spell
  bool waiting = false;                       // a wait runs
};

MemoryTrim::MemoryTrim(Runtime& runtime, std::chrono::milliseconds quiet, Trim trim)
    : runtime_(runtime), state_(std::make_shared<State>()) {
  state_->quiet = quiet;
  state_->trim = std::move(trim);
}

void MemoryTrim::note(std::size_t bytes) {
  if (bytes < kLargeBlock) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->due = std::chrono::steady_clock::now() + state_->quiet;
    // The running wait re-reads due on waking: with 5 s of quiet, blocks at 0 s and 3 s give one
    // trim at about 8 s.
    if (state_->waiting) return;
    state_->waiting = true;
  }
  runtime_.spawn(wait_then_trim(runtime_, state_), "memory trim");
}

Task<void> MemoryTrim::wait_then_trim(Runtime& runtime, std::shared_ptr<State> state) {
  for (;;) {
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(state->mutex);
      due = state->due;
      if (std::chrono::steady_clock::now() >= due) {
        // Cleared under the lock that checked due, so a concurrent note() either extends this wait
        // or starts a new one.
        state->waiting = false;
        break;
      }
    }
    co_await Runtime::sleep(due - std::chrono::steady_clock::now());
  }
  // malloc_trim walks every arena: not on a task's thread.
  co_await runtime.blocking([trim = state->trim] { trim(); });
}

}  // namespace qn
