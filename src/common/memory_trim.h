#pragma once
// Gives memory back to the system once the program has gone quiet after
// large blocks. glibc's allocator keeps the pages of freed blocks for reuse,
// and the size from which a block gets pages of its own grows with the
// blocks it has seen, so a burst of megabyte-sized replies leaves megabytes
// that nothing uses. Once no large block has passed for a quiet spell, one
// trim hands them back. An idle program is never woken for this: the wait
// runs only after a large block.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/runtime.h"

namespace qn {

// Hands the allocator's unused pages back to the system (malloc_trim).
void give_back_free_memory();

class MemoryTrim {
 public:
  // Blocks from this size on count as large.
  static constexpr std::size_t kLargeBlock = std::size_t{64} << 10;

  using Trim = std::function<void()>;
  // The wait runs on `runtime`, the trim on its blocking pool. `runtime`
  // must outlive the trim's use (stopping it drops a pending wait).
  explicit MemoryTrim(Runtime& runtime, std::chrono::milliseconds quiet = std::chrono::seconds(5),
                      Trim trim = give_back_free_memory);

  // A block of `bytes` passed (a reply, an upload); any thread.
  void note(std::size_t bytes);

 private:
  struct State;
  // Sleeps until the quiet spell after the last large block has passed,
  // then trims once.
  static Task<void> wait_then_trim(Runtime& runtime, std::shared_ptr<State> state);

  Runtime& runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace qn
