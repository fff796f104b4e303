/*
 * Runs later starts of the program once setup is done, queues those that come earlier, and lends a
 * start's activation token to the first present it causes.
 */
#include "links/app_link_host.h"

#include <utility>

#include "links/start_links.h"

namespace qn {

bool AppLinkHost::evaluate_in_main_window(std::string_view script) {
  if (!window_.exists()) return false;
  window_.evaluate_script(std::string(script));
  return true;
}

void AppLinkHost::show_main_window() {
  // A token is good for one activation; later presents go without.
  window_.present(std::exchange(activation_token_, std::string()));
}

void AppLinkHost::second_start(DeepLinks& deep_links, SecondStart start) {
  if (!setup_done_) {
    waiting_.push_back(std::move(start));
    return;
  }
  run_second_start(deep_links, start);
}

void AppLinkHost::setup_done(DeepLinks& deep_links) {
  setup_done_ = true;
  // The queue is emptied before the first start runs, so none is run twice.
  for (const SecondStart& start : std::exchange(waiting_, {})) run_second_start(deep_links, start);
}

void AppLinkHost::run_second_start(DeepLinks& deep_links, const SecondStart& start) {
  // Set before the callback: with a link, the listener's present spends the token and the
  // callback's own present goes without.
  activation_token_ = start.activation_token;
  single_instance_callback(*this, deep_links, start.args, start.cwd);
  activation_token_.clear();
  if (done_) done_();
}

}  // namespace qn
