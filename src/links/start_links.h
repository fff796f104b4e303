#pragma once
// The roads by which deep links reach the queue: the start's own link, the
// deep-link event, and the command line of a later start.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "links/deep_links.h"
#include "links/link_host.h"
#include "links/links.h"

namespace qn {

// Run once by the setup hook before window "main" exists: queues the links
// the program was started with (unannounced: no window yet) and listens for
// new ones for the life of the process. True when the start carried links.
// Both objects and `host` must live as long as the process.
Result<bool> start_links(LinkHost& host, Links& links, DeepLinks& deep_links);

// The listener of the deep-link event: a payload that is not a JSON array
// of URL texts is ignored whole; otherwise each link goes to the queue and
// the window is shown, even for an empty array.
void deep_link_listener(LinkHost& host, Links& links, std::string_view payload);

// A later start of the program: its command line may carry one link, and
// the window comes back in any case. The working directory has no use.
void single_instance_callback(LinkHost& host, DeepLinks& deep_links, const std::vector<std::string>& args,
                              std::string_view cwd);

}  // namespace qn
