#include "common/fatal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unistd.h>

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

void on_crash_signal(int sig) {
  const char* name = "signal";
  switch (sig) {
    case SIGSEGV: name = "signal SIGSEGV (invalid memory access)"; break;
    case SIGBUS: name = "signal SIGBUS (bus error)"; break;
    case SIGFPE: name = "signal SIGFPE (arithmetic error)"; break;
    case SIGILL: name = "signal SIGILL (illegal instruction)"; break;
    case SIGABRT: name = "signal SIGABRT (aborted)"; break;
    default: break;
  }
  report_fatal(FatalInfo{"<signal>", 0, 0, name});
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

void install_fatal_handlers() noexcept {
  std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_crash_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &action, nullptr);
}

}  // namespace qn
