/*
 * Turns the text note of a failed install into a version and a reason, and uses the note up as it
 * does so. take_install_failure reads the file within a size limit, removes it, and then hands the
 * text to parse_install_failure. A bad version line discards the whole note, while the reason is
 * tidied rather than refused.
 */
#include "updates/install_failure.h"

#include <unistd.h>

#include "common/file_read.h"

namespace qn {
namespace {

constexpr std::size_t kMaxVersion = 64;
constexpr std::size_t kMaxReason = 1000;
constexpr std::size_t kMaxNote = 8 * 1024;

bool is_version_text(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersion) return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<InstallFailure> parse_install_failure(std::string_view text) {
  const auto end = text.find('\n');
  std::string_view version = text.substr(0, end);
  if (!version.empty() && version.back() == '\r') version.remove_suffix(1);
  if (!is_version_text(version)) return std::nullopt;
  std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

  std::string reason;
  for (char c : rest) {
    if (reason.size() >= kMaxReason) break;
    const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control) {
      // A run of control characters gives one blank, and none at the very start, so "a\r\n\tb"
      // becomes "a b".
      if (!reason.empty() && reason.back() != ' ') reason += ' ';
    } else {
      reason += c;
    }
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  if (reason.empty()) reason = "the installer failed";
  return InstallFailure{std::string(version), std::move(reason)};
}

std::optional<InstallFailure> take_install_failure(const std::filesystem::path& path) {
  auto text = read_small_regular_file(path, kMaxNote);
  // A note is read once: whatever is there goes, readable or not.
  const bool present = text || ::access(path.c_str(), F_OK) == 0;
  // The text is already in memory, so the file can go before the note is parsed.
  if (present) ::unlink(path.c_str());
  if (!text) return std::nullopt;
  return parse_install_failure(*text);
}

}  // namespace qn
