#pragma once
// The LinkHost of the running program: window "main" through its window
// host, and the second starts that the single-instance listener hands over.

#include <string>
#include <string_view>

#include "links/deep_links.h"
#include "links/link_host.h"
#include "platform/single_instance.h"
#include "platform/window_host.h"

namespace qn {

class AppLinkHost final : public LinkHost {
 public:
  explicit AppLinkHost(WindowHost& window) : window_(window) {}

  bool evaluate_in_main_window(std::string_view script) override;
  // Presents the window; the first present after a second start carries
  // that start's activation token, so the desktop lets the window take the
  // focus.
  void show_main_window() override;

  // A later start of the program, on the main thread.
  void second_start(DeepLinks& deep_links, const SecondStart& start);

 private:
  WindowHost& window_;
  std::string activation_token_;
};

}  // namespace qn
