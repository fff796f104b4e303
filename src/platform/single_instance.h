#pragma once
// One running program per user: a later start hands what it was started with
// to the running program and ends.

#include <functional>
#include <string>
#include <vector>

#include "common/main_thread.h"

namespace qn {

// What a second start hands over.
struct SecondStart {
  std::vector<std::string> args;  // its command line, program path first
  std::string cwd;                // its working directory
  // The token the desktop gave the second start for taking the focus
  // (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID); empty when there was none.
  std::string activation_token;
};

class SingleInstance {
 public:
  using Handler = std::function<void(SecondStart)>;
  virtual ~SingleInstance() = default;

  // Starts taking second starts; `handler` runs through `main_thread`, once
  // per second start, in the order they arrived, and the second start learns
  // that it was taken only after its handler ran. Called once; `main_thread`
  // outlives this object.
  virtual void listen(MainThread& main_thread, Handler handler) = 0;

  // Takes no further second starts and gives up being the running program,
  // so that a start from now on becomes the running program itself, even
  // while this one is still ending; starts that wait for the main thread are
  // let go untaken. Called on the main thread, first thing when the program
  // is asked to end; idempotent.
  virtual void stop() = 0;
};

}  // namespace qn
