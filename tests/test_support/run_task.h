#pragma once
// Runs a task on a runtime and waits for its value from a plain thread.

#include <future>
#include <utility>

#include "common/runtime.h"

namespace qn::test {

template <typename T>
T run_task(Runtime& runtime, Task<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  runtime.spawn([](Task<T> task, std::promise<T> done) -> Task<void> {
    done.set_value(co_await std::move(task));
  }(std::move(task), std::move(done)));
  return future.get();
}

}  // namespace qn::test
