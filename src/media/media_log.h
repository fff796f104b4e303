#pragma once
// The media log: `media.log` in the program's logs folder, where the
// now-playing code records the failures it otherwise keeps silent (media
// session, cover downloads, taskbar, volume-mixer names). Lines have the
// crash log's form; a message equal to the previously accepted one is
// dropped, and a file grown past 65,536 bytes is deleted before the next
// line is written. Something other than a regular file at its path (a FIFO,
// a link) is never opened for long or written through: its lines are
// dropped, which standard error hears of once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

inline constexpr std::uint64_t kMediaLogLimit = 65'536;

class MediaLogWriter {
 public:
  using Folder = std::function<std::optional<std::filesystem::path>()>;
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  explicit MediaLogWriter(Folder folder, Clock clock = {});

  // Appends one line unless `message` equals the last accepted one. Never
  // fails: a folder or file that cannot be written loses the line.
  void write(std::string_view message);

 private:
  Folder folder_;
  Clock clock_;
  std::mutex last_mutex_;
  std::string last_;
  std::atomic<bool> said_not_regular_{false};
};

// The program's media log (in logs_dir()). Any thread.
void media_log(std::string_view message);

}  // namespace qn
