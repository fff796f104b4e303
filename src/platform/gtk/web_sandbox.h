#pragma once
// The web engine's sandbox: each web process in namespaces of its own under
// bubblewrap, seeing the system's files read-only and, of the user's, only
// what the engine itself hands it (fonts, the sound server's socket, its own
// data and cache folders). The program adds no folder: it serves the page's
// files itself, over its scheme. On wherever it can start; where bubblewrap
// is refused the pages run without it, and the program says so once.

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/gtk/sandbox_probe.h"

namespace qn {

// The variable the engine reads to leave its sandbox off: set and not "0".
bool sandbox_disabled_by_environment();

class WebSandbox {
 public:
  // Starts the check at once, unless the environment turns the sandbox off.
  explicit WebSandbox(SandboxProbe::Options options = {});

  // Before the context's first web process: turns the sandbox on when the
  // check passed, else says on standard error why the pages run without
  // it. Only the first call does anything. Main thread.
  void apply(WebKitWebContext* context);

 private:
  std::unique_ptr<SandboxProbe> probe_;
  bool applied_ = false;
};

}  // namespace qn
