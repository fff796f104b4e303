#pragma once
// Start at login: one login entry for the program, whose command starts it
// with the single argument "--autostart".

#include "common/error.h"

namespace qn {

inline constexpr const char* kAutostartArgument = "--autostart";

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  // Removing an entry that does not exist succeeds.
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

}  // namespace qn
