#include "common/fatal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <unistd.h>

#include "common/fd_write.h"

namespace qn {
namespace {

void default_hook(const FatalInfo& info) {
  std::fprintf(stderr, "fatal error at %s:%u:%u", info.file, info.line, info.column);
  if (!info.message.empty()) {
    std::fprintf(stderr, ":\n%.*s", static_cast<int>(info.message.size()), info.message.data());
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

FatalHook& current_hook() {
  static FatalHook hook = default_hook;
  return hook;
}

std::thread::id g_main_thread{};

[[noreturn]] void end_program() {
  std::fflush(stdout);
  std::fflush(stderr);
  // No destructors: other threads may still run, and nothing they hold may
  // be torn down under them.
  std::_Exit(kFatalExitCode);
}

void on_terminate() {
  std::string text = "terminate called";
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = std::string("uncaught exception: ") + e.what();
    } catch (const FatalUnwind&) {
      text.clear();  // already reported by fatal()
    } catch (...) {
      text = "uncaught exception of unknown type";
    }
  }
  if (!text.empty()) report_fatal(FatalInfo{"<unknown>", 0, 0, text});
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

std::atomic<CrashSignalWriter> g_signal_writer{nullptr};
constexpr int kCrashStderrPatienceMs = 200;

// Whole reports, made before any crash: nothing is formatted on the way out.
#define QN_SIGNAL_REPORT(text) "<signal>:0:0\n" text
struct SignalReport {
  int sig;
  std::string_view report;
};
constexpr SignalReport kSignalReports[] = {
    {SIGSEGV, QN_SIGNAL_REPORT("signal SIGSEGV (invalid memory access)")},
    {SIGBUS, QN_SIGNAL_REPORT("signal SIGBUS (bus error)")},
    {SIGFPE, QN_SIGNAL_REPORT("signal SIGFPE (arithmetic error)")},
    {SIGILL, QN_SIGNAL_REPORT("signal SIGILL (illegal instruction)")},
};
constexpr std::string_view kOtherSignalReport = QN_SIGNAL_REPORT("signal");
#undef QN_SIGNAL_REPORT

// A standard error that nobody reads (a full pipe) must not keep a crashing
// program from ending.
void write_stderr(std::string_view text) noexcept { write_within(STDERR_FILENO, text, kCrashStderrPatienceMs); }

// Async-signal-safe calls only (write, signal, raise, and the writer's).
void on_crash_signal(int sig) {
  const int saved_errno = errno;
  std::string_view report = kOtherSignalReport;
  for (const auto& r : kSignalReports) {
    if (r.sig == sig) report = r.report;
  }
  if (CrashSignalWriter writer = g_signal_writer.load()) writer(report.data(), report.size());
  // The default hook's layout.
  const auto line_end = report.find('\n');
  write_stderr("fatal error at ");
  write_stderr(report.substr(0, line_end));
  write_stderr(":");
  write_stderr(report.substr(line_end));
  write_stderr("\n");
  errno = saved_errno;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

FatalHook set_fatal_hook(FatalHook hook) {
  std::lock_guard lock(hook_mutex());
  FatalHook previous = std::move(current_hook());
  current_hook() = std::move(hook);
  return previous;
}

void report_fatal(const FatalInfo& info) noexcept {
  FatalHook hook;
  {
    // The hook is copied out so that it runs without the lock: a fatal error
    // inside a hook, or on several threads at once, must not deadlock.
    std::unique_lock lock(hook_mutex(), std::try_to_lock);
    if (lock.owns_lock()) {
      hook = current_hook();
    } else {
      hook = default_hook;
    }
  }
  try {
    if (hook) hook(info);
  } catch (...) {
  }
}

void mark_main_thread() noexcept { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() noexcept { return g_main_thread == std::this_thread::get_id(); }

void fatal(std::string_view message, std::source_location where) {
  report_fatal(FatalInfo{where.file_name(), where.line(), where.column(), message});
  if (on_main_thread()) end_program();
  throw FatalUnwind{};
}

void report_escaped_exception(std::exception_ptr error, const char* where) noexcept {
  if (!error) return;
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const FatalUnwind&) {
    return;  // fatal() has reported it already
  } catch (const std::exception& e) {
    text = std::string(where) + ": uncaught exception: " + e.what();
  } catch (...) {
    text = std::string(where) + ": uncaught exception of unknown type";
  }
  report_fatal(FatalInfo{"<task>", 0, 0, text});
}

void set_crash_signal_writer(CrashSignalWriter writer) noexcept { g_signal_writer.store(writer); }

void install_fatal_handlers() noexcept {
  std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_crash_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &action, nullptr);
}

}  // namespace qn
