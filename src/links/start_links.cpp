/*
 * Feeds deep links from the program's own start and from later starts into the queue that the page
 * drains, and brings the window back for the later ones.
 */
#include "links/start_links.h"

#include <nlohmann/json.hpp>

namespace qn {

Result<bool> start_links(LinkHost& host, Links& links, DeepLinks& deep_links) {
  bool launched_by_link = false;
  if (const auto& current = deep_links.current()) {
    for (const auto& url : *current) links.handle(host, url.href());
    launched_by_link = !current->empty();
  }
  deep_links.listen([&host, &links](std::string_view payload) { deep_link_listener(host, links, payload); });
  return launched_by_link;
}

void deep_link_listener(LinkHost& host, Links& links, std::string_view payload) {
  nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return;
  // Collected first, so one bad element leaves the queue untouched: ["qnvarnolt:a", 5] queues
  // nothing.
  std::vector<std::string> texts;
  texts.reserve(parsed.size());
  for (const auto& element : parsed) {
    if (!element.is_string()) return;
    auto url = Url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    texts.emplace_back(url->href());
  }
  for (const auto& text : texts) links.handle(host, text);
  host.show_main_window();
}

void single_instance_callback(LinkHost& host, DeepLinks& deep_links, const std::vector<std::string>& args,
                              std::string_view /*cwd*/) {
  // Listeners run inside this call, so a link is queued before the window is shown here.
  deep_links.check_command_line(args);
  host.show_main_window();
}

}  // namespace qn
