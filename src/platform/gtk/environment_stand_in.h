#pragma once

#include <optional>
#include <string_view>

namespace qn {

// While it lives, one variable of this process's environment reads as
// another value, or as absent; the entry it had comes back when it goes.
// Made for the moment a child process is started on the main thread while
// other threads may be reading the environment: setenv and unsetenv are not
// safe then (unsetenv moves the entries after the one it removes, setenv
// may move the whole list), so this only swaps the pointer of the
// variable's entry in `environ` for a stand-in entry, and back. A reader
// sees the one entry or the other, and both stay valid: stand-ins are kept
// for the life of the process, and the original entry is never freed (it
// lies in the start-up block or in setenv's own storage, which glibc never
// releases). An absent variable is a stand-in entry under another name.
//
// Nothing happens when the variable is not set. Not for use from two
// threads at once, and the variable itself must not be set or unset while
// the stand-in lives (that change would be undone).
class EnvironmentStandIn {
 public:
  // `value` none: the variable reads as absent.
  EnvironmentStandIn(std::string_view name, std::optional<std::string_view> value);
  ~EnvironmentStandIn();
  EnvironmentStandIn(const EnvironmentStandIn&) = delete;
  EnvironmentStandIn& operator=(const EnvironmentStandIn&) = delete;

 private:
  char* original_ = nullptr;  // the entry swapped out; null when there was none
  char* stand_in_ = nullptr;
};

}  // namespace qn
