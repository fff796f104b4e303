#pragma once
// The LinkHost of the running program: window "main" through its window
// host, and the second starts that the single-instance listener hands over.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

  // A later start of the program, on the main thread. One that arrives
  // before setup_done() waits: until then the start links are not taken
  // (its link would take their place) and there is no window to show.
  void second_start(DeepLinks& deep_links, SecondStart start);

  // The setup hook has taken the start links and made window "main": the
  // starts that waited run now, in the order they came.
  void setup_done(DeepLinks& deep_links);

  // Called after each second start has run (for the program's test report).
  void on_second_start_done(std::function<void()> done) { done_ = std::move(done); }

 private:
  void run_second_start(DeepLinks& deep_links, const SecondStart& start);

  WindowHost& window_;
  std::string activation_token_;
  bool setup_done_ = false;
  std::vector<SecondStart> waiting_;
  std::function<void()> done_;
};

}  // namespace qn
