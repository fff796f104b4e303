#include "links/links.h"

#include <iterator>
#include <utility>

namespace qn {

// The critical sections below only move strings. An allocation failure
// inside them ends the program (the fatal path), so no later caller can find
// the list half changed.

void Links::handle(LinkHost& host, std::string_view text) {
  if (!text.starts_with(kLinkPrefix)) return;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= kMaxPendingLinks) pending_.pop_front();
    pending_.emplace_back(text);
  }
  // Each accepted link announces itself; the page drains everything at each
  // announcement, so a burst of links costs a burst of cheap, empty drains.
  host.evaluate_in_main_window(kLinkAnnouncement);
}

std::vector<std::string> Links::take() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<std::string> take_links(Links& links) { return links.take(); }

}  // namespace qn
