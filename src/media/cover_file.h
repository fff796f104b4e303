#pragma once
// The file that hands a cover picture to the desktop: desktop media widgets
// load a session's picture from a URL, so the downloaded bytes go into a
// private file, in a folder only the user can reach
// ($XDG_RUNTIME_DIR/com.varnolt.qn.desktop, mode 0700). Each picture is a
// new file; the previous one is removed when it is replaced, when the
// display is cleared and when the program ends.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/media_session.h"

namespace qn {

class CoverFile final : public PicturePlace {
 public:
  // `folder` is made (0700) on the first write; it must be a directory of
  // this user that nobody else can reach.
  explicit CoverFile(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
  ~CoverFile() override { remove(); }
  CoverFile(const CoverFile&) = delete;
  CoverFile& operator=(const CoverFile&) = delete;

  // Writes the picture to a new file, removes the previous one, and gives
  // the new file's "file://" URL.
  Result<std::string> replace(std::string_view image) override;
  // Removes the current file, if any.
  void remove() override;
  [[nodiscard]] std::optional<std::filesystem::path> current() const;

 private:
  std::optional<std::filesystem::path> folder_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> current_;
  std::uint64_t counter_ = 0;
};

// $XDG_RUNTIME_DIR/com.varnolt.qn.desktop, or none without a usable
// (absolute) runtime folder.
std::optional<std::filesystem::path> cover_folder();

// "file://" and the path, percent-encoded where a URL needs it.
std::string file_url(const std::filesystem::path& path);

}  // namespace qn
