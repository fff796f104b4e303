#pragma once
// Drives the default GLib main context from a test.

#include <glib.h>

#include <chrono>
#include <functional>

namespace qn::test {

// Runs the default main context until `done` holds; false when `limit`
// passes first.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

}  // namespace qn::test
