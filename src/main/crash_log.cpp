#include "main/crash_log.h"

#include <string>

#include "common/log_entry.h"
#include "common/paths.h"
#include "context/config.h"

namespace qn {

void write_crash_entry(const FatalInfo& info) noexcept {
  try {
    auto dir = logs_dir();
    if (!dir) return;
    std::string report = std::string(info.file) + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
    if (!info.message.empty()) {
      report += '\n';
      report += info.message;
    }
    append_log_entry(*dir, "crash.log", format_log_entry(unix_seconds_now(), kAppVersion, report));
  } catch (...) {
  }
}

void install_crash_log_hook() {
  FatalHook previous = set_fatal_hook(nullptr);
  set_fatal_hook([previous = std::move(previous)](const FatalInfo& info) {
    write_crash_entry(info);
    if (previous) previous(info);
  });
}

}  // namespace qn
