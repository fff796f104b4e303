// Channel documents: a record that reads is written back as a document that
// reads as the same record; the program-version rule never crashes.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "web_updates/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)qn::desktop_satisfies(qn::SemVer{0, 2, 5, {}, {}}, input);
  const auto channel = qn::read_channel(input);
  if (!channel) {
    QN_FUZZ_CHECK(!channel.error().text.empty());
    return 0;
  }
  nlohmann::json doc = {{"version", channel->version}, {"url", channel->url},
                        {"size", channel->size},       {"sha256", channel->sha256},
                        {"signature", channel->signature}, {"minDesktop", channel->min_desktop}};
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // strings that are not UTF-8 cannot be written back
  }
  const auto again = qn::read_channel(text);
  QN_FUZZ_CHECK(again.ok());
  QN_FUZZ_CHECK(again->version == channel->version && again->url == channel->url && again->size == channel->size &&
                again->sha256 == channel->sha256 && again->signature == channel->signature &&
                again->min_desktop == channel->min_desktop);
  return 0;
}
