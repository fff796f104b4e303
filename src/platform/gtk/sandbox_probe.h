#pragma once
// Whether the web engine's sandbox can start on this machine. The engine
// runs each web process under bubblewrap and ends the whole program when
// bubblewrap refuses (a kernel without unprivileged user namespaces, a
// security module that forbids them, a container that allows no nesting),
// so the program asks first: it runs bubblewrap once, the way the engine
// does (namespaces, /proc and /dev of its own), and reads how it ended. The
// run is started early and read just before the first web process, so the
// start-up hardly waits for it.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/error.h"

namespace qn {

// Where Debian's WebKitGTK looks for its helpers (fixed at its build).
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

class SandboxProbe {
 public:
  struct Options {
    std::string bubblewrap = kBubblewrap;
    std::string dbus_proxy = kDbusProxy;
    // A bubblewrap that hangs counts as one that refuses.
    std::chrono::milliseconds limit{10000};
  };

  // Starts bubblewrap and returns at once.
  explicit SandboxProbe(Options options);
  // An unfinished run is ended and reaped.
  ~SandboxProbe();
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;

  // Waits for the run (at most the limit): an error says why the sandbox
  // cannot start here. Asked again, it answers the same.
  Status result();

 private:
  // Closes the pipe and reaps bubblewrap; its wait status.
  int end_run();

  Options options_;
  pid_t pid_ = -1;
  int err_ = -1;  // the read end of bubblewrap's standard error
  std::chrono::steady_clock::time_point started_;
  std::string stderr_;
  bool done_ = false;
  Status outcome_;
};

}  // namespace qn
