#pragma once
// The two small records of the shell, kept as JSON in the per-user data
// folder: install.json (the install id and what started last) and
// settings.json (the keep-playing switch and the one-time tray notice).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qn {

struct InstallRecord {
  std::string install_id;        // "installId"
  std::int64_t first_seen = 0;   // "firstSeen", ms since 1970
  std::string version;           // "version"
  std::string active_day;        // "activeDay"
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

struct Settings {
  std::optional<bool> close_to_tray;  // "closeToTray"; absent means on
  bool told_about_tray = false;       // "toldAboutTray"
  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kInstallFile = "install.json";
inline constexpr std::string_view kSettingsFile = "settings.json";

// Readers: one JSON object, else a failure; unknown keys skipped; a known
// key twice fails the whole record. A member of the wrong type or out of
// range takes its default and the other members stand.
Result<InstallRecord> read_install_record(std::string_view text);
Result<Settings> read_settings(std::string_view text);

// The exact written forms: two-space indent, keys in record order, no line
// feed after the closing brace.
std::string install_record_text(const InstallRecord& record);
std::string settings_text(const Settings& settings);

// `dir` joined with `name`, after creating `dir` and its parents; none when
// there is no folder or it cannot be made.
std::optional<std::filesystem::path> app_data_file(const std::optional<std::filesystem::path>& dir,
                                                   std::string_view name);

// Write the record into `dir` (made when missing); a failure says which file
// and why.
Status save_install_record(const std::optional<std::filesystem::path>& dir, const InstallRecord& record);
Status save_settings(const std::optional<std::filesystem::path>& dir, const Settings& settings);

}  // namespace qn
