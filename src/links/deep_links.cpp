/*
 * Finds a link of a configured scheme on a command line, keeps it as the current one and passes it
 * to listeners as a JSON array. The constructor does this for the program's own start, when there
 * are no listeners yet; check_command_line does it for later starts. Both rely on recognise, while
 * link_refusal separately words the reason when a link is dropped for its size or encoding.
 */
#include "links/deep_links.h"

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/text.h"

namespace qn {

std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  std::vector<std::string> schemes;
  const nlohmann::json* entry = config.plugin("deep-link");
  if (entry == nullptr || !entry->is_object()) return schemes;
  auto desktop = entry->find("desktop");
  if (desktop == entry->end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    if (!scheme.is_string()) continue;
    std::string name = scheme.get<std::string>();
    // recognise compares exactly with a parsed URL's lower-case scheme, so a configured name left
    // in capitals would not match.
    for (char& c : name) c = ascii_lower(c);
    schemes.push_back(std::move(name));
  }
  return schemes;
}

std::optional<std::string> link_refusal(const std::vector<std::string>& schemes, const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  const std::string_view text = args[1];
  bool of_a_scheme = false;
  for (const auto& scheme : schemes) {
    // Works on the raw text, since a refused link may not parse. For the scheme "qn", "QN:x"
    // counts but "qnx:y" does not: the colon must follow at once.
    of_a_scheme = of_a_scheme || (text.size() > scheme.size() && text[scheme.size()] == ':' &&
                                  equals_ignore_ascii_case(text.substr(0, scheme.size()), scheme));
  }
  if (!of_a_scheme) return std::nullopt;
  if (text.size() > kMaxLinkBytes) {
    return "a link of " + std::to_string(text.size()) + " bytes is refused: links longer than " +
           std::to_string(kMaxLinkBytes) + " bytes are not taken";
  }
  if (!is_valid_utf8(text)) return std::string("a link that is not valid UTF-8 is refused");
  return std::nullopt;
}

DeepLinks::DeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& args)
    : schemes_(std::move(schemes)) {
  if (auto url = recognise(args)) current_ = std::vector<Url>{std::move(*url)};
}

std::optional<Url> DeepLinks::recognise(const std::vector<std::string>& args) const {
  if (args.size() != 2) return std::nullopt;
  const std::string& text = args[1];
  // A link of exactly 8192 bytes still passes. Keep both tests in step with link_refusal, or a
  // link is dropped without a reason given.
  if (text.size() > kMaxLinkBytes || !is_valid_utf8(text)) return std::nullopt;
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  for (const auto& scheme : schemes_) {
    if (url->scheme() == scheme) return std::move(*url);
  }
  return std::nullopt;
}

void DeepLinks::check_command_line(const std::vector<std::string>& args) {
  auto url = recognise(args);
  if (!url) return;
  // Built first, because the next line moves the URL away.
  const std::string payload = nlohmann::json::array({std::string(url->href())}).dump();
  current_ = std::vector<Url>{std::move(*url)};
  // A listener may add listeners; those hear the next link, not this one.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) listener(payload);
}

void DeepLinks::listen(Listener listener) { listeners_.push_back(std::move(listener)); }

}  // namespace qn
