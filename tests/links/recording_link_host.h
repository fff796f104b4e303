#pragma once
// A LinkHost that records what the link rules asked of the window.

#include <functional>
#include <string>
#include <vector>

#include "links/link_host.h"

namespace qn::test {

class RecordingLinkHost final : public LinkHost {
 public:
  bool has_window = true;
  std::vector<std::string> scripts;  // evaluated in window "main"
  int shown = 0;
  std::function<void()> on_evaluate;  // runs as the page would, inside the call

  bool evaluate_in_main_window(std::string_view script) override {
    if (!has_window) return false;
    scripts.emplace_back(script);
    if (on_evaluate) on_evaluate();
    return true;
  }
  void show_main_window() override { ++shown; }
};

}  // namespace qn::test
