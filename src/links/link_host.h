#pragma once
// What the link rules reach of the running application: window "main" and
// the way to bring it back. The program implements it over its window host;
// tests implement it with a recorder.

#include <string_view>

namespace qn {

class LinkHost {
 public:
  virtual ~LinkHost() = default;

  // Evaluates `script` in the web view of window "main" without waiting for
  // it; a failed evaluation is the page's business. False when window "main"
  // does not exist yet.
  virtual bool evaluate_in_main_window(std::string_view script) = 0;

  // Shows window "main", un-minimised and in front (it may sit hidden in
  // the tray).
  virtual void show_main_window() = 0;
};

}  // namespace qn
