#include "common/end_deadline.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "common/fd_write.h"
#include "common/thread.h"

namespace qn {

void end_process_after(std::chrono::milliseconds after, int code, std::string note) {
  const auto deadline = std::chrono::steady_clock::now() + after;
  spawn_thread("end-deadline", [deadline, code, note = std::move(note)](const std::stop_token&) {
    std::this_thread::sleep_until(deadline);
    write_within(STDERR_FILENO, note + "\n", 100);
    // No destructors and no buffered output: whatever is stuck may hold
    // the locks they would take.
    std::_Exit(code);
  }).detach();
}

}  // namespace qn
