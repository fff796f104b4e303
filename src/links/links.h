#pragma once
// The queue of deep links that wait for the page. Links reach it from the
// start's own command line, from the deep-link event and from second starts;
// the page drains it with take_links whenever it is told that links wait.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "context/config.h"
#include "links/link_host.h"

namespace qn {

inline constexpr std::string_view kLinkPrefix = "qnvarnolt:";
static_assert(kLinkPrefix.substr(0, kLinkPrefix.size() - 1) == kDeepLinkScheme);

inline constexpr std::size_t kMaxPendingLinks = 20;
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kLinkAnnouncement = "window.dispatchEvent(new Event('qn:desktop-link'))";

class Links {
 public:
  // Queues `text` when it starts with the exact bytes "qnvarnolt:" (the
  // oldest link goes when 20 wait) and tells window "main", when it exists,
  // that links wait. Anything else is dropped without a word.
  void handle(LinkHost& host, std::string_view text);

  // Takes every waiting link, oldest first, and leaves the queue empty.
  std::vector<std::string> take();

 private:
  // Held only while the list changes hands: never across the window call.
  std::mutex mutex_;
  std::deque<std::string> pending_;
};

// Body of the command take_links: the page gets the list as a JSON array.
std::vector<std::string> take_links(Links& links);

}  // namespace qn
