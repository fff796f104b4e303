// The per-user records read at every start (install.json, settings.json, the
// bundle state.json, the window state) and a downloaded bundle's
// version.json: the same text goes to each reader. A record that reads is
// written out in its exact form, and that text reads back as the same
// record; a version that names a build is never newer than itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/records.h"
#include "fuzz_check.h"
#include "platform/window_state.h"
#include "web_updates/bundle_version.h"
#include "web_updates/saved_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto install = qn::read_install_record(input)) {
    const auto again = qn::read_install_record(qn::install_record_text(*install));
    QN_FUZZ_CHECK(again && *again == *install);
  }
  if (const auto settings = qn::read_settings(input)) {
    const auto again = qn::read_settings(qn::settings_text(*settings));
    QN_FUZZ_CHECK(again && *again == *settings);
  }
  if (const auto saved = qn::parse_saved_state(input)) {
    const auto again = qn::parse_saved_state(qn::format_saved_state(*saved));
    QN_FUZZ_CHECK(again && *again == *saved);
  }
  if (const auto window = qn::parse_window_state(input)) {
    const auto again = qn::parse_window_state(qn::format_window_state(*window));
    QN_FUZZ_CHECK(again && *again == *window);
  }
  if (const auto version = qn::read_version(input); version && qn::is_valid_bundle_version(*version)) {
    QN_FUZZ_CHECK(!qn::is_newer(*version, *version) && qn::is_newer(*version, ""));
  }
  return 0;
}
