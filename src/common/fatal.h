#pragma once
// The one fatal-error path of the program.
//
// fatal() hands the error to the installed hook chain (the crash log first,
// then the report on standard error) and then ends what failed: the whole
// program when called on the main thread, otherwise only the task or thread
// it runs in (by unwinding with FatalUnwind, which spawn() and spawn_thread()
// swallow after the report).

#include <cstddef>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace qn {

struct FatalInfo {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
  std::string_view message;  // empty when the error carries no text
};

using FatalHook = std::function<void(const FatalInfo&)>;

// Installs a new hook and returns the one installed before it. The default
// hook writes the report to standard error.
FatalHook set_fatal_hook(FatalHook hook);

// Calls the installed hook chain with the information; ends nothing.
void report_fatal(const FatalInfo& info) noexcept;

// Marks the calling thread as the main thread (done once by main()).
void mark_main_thread() noexcept;
[[nodiscard]] bool on_main_thread() noexcept;

// Exit code of a program ended by a fatal error on the main thread.
inline constexpr int kFatalExitCode = 101;

// Thrown by fatal() off the main thread to end the task or thread it runs in.
struct FatalUnwind {};

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Reports an exception that escaped a task or thread as a fatal error of it.
void report_escaped_exception(std::exception_ptr error, const char* where) noexcept;

// Installs the std::terminate handler, which routes through the hook chain
// before the program ends, and the crash-signal handlers.
void install_fatal_handlers() noexcept;

// A crash signal cannot run the hook chain: it allocates and locks, and the
// crash may have come inside malloc while malloc held its lock. The signal
// path writes its report to standard error and hands it to `writer` (the
// crash log), both with async-signal-safe calls only. The report is laid out
// as the chain's: "<signal>:0:0", a line feed, the signal's text.
using CrashSignalWriter = void (*)(const char* report, std::size_t size) noexcept;
void set_crash_signal_writer(CrashSignalWriter writer) noexcept;

}  // namespace qn
