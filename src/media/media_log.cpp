#include "media/media_log.h"

#include <system_error>
#include <utility>

#include "common/log_entry.h"
#include "common/paths.h"
#include "context/config.h"

namespace qn {

MediaLogWriter::MediaLogWriter(Folder folder, Clock clock) : folder_(std::move(folder)), clock_(std::move(clock)) {}

void MediaLogWriter::write(std::string_view message) {
  try {
    {
      // The last message changes before the write is tried: a line that
      // failed to be written is not tried again when it comes right after.
      std::lock_guard lock(last_mutex_);
      if (message == last_) return;
      last_.assign(message);
    }
    const auto dir = folder_();
    if (!dir) return;
    const std::filesystem::path file = *dir / "media.log";
    std::error_code ec;
    // Only the log itself is deleted, never what a link points to or stands for.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
      if (const auto size = std::filesystem::file_size(file, ec); !ec && size > kMediaLogLimit) {
        std::filesystem::remove(file, ec);
      }
    }
    const std::int64_t seconds = clock_ ? clock_() : unix_seconds_now();
    if (append_log_entry(*dir, "media.log", format_log_entry(seconds < 0 ? 0 : seconds, kAppVersion, message)) ==
        LogAppend::not_regular) {
      say_log_not_regular(said_not_regular_, file, "the media log drops its lines");
    }
  } catch (...) {
    // Best effort: the log never fails its caller.
  }
}

void media_log(std::string_view message) {
  static MediaLogWriter writer([] { return logs_dir(); });
  writer.write(message);
}

}  // namespace qn
