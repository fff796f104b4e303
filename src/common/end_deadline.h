#pragma once
// The bound on the program's way out. The orderly end lets the page leave,
// stops the workers and joins the threads; any of that may meet something
// stuck (a web process in a loop, a job blocked in a system call). Once the
// end begins, a watch thread ends the process at the deadline whatever is
// still under way.

#include <chrono>
#include <string>

namespace qn {

// Ends the process with `code` `after` from now unless it has ended by then,
// first writing `note` (one line) to standard error without waiting on it.
// Starts a detached thread; call once, when the end begins.
void end_process_after(std::chrono::milliseconds after, int code, std::string note);

}  // namespace qn
