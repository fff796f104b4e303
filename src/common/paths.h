#pragma once
// The program's per-user folders on the Linux desktop.
//
//   roaming data: $XDG_CONFIG_HOME (default ~/.config) / identifier
//   local data:   $XDG_DATA_HOME   (default ~/.local/share) / identifier
//   cache:        $XDG_CACHE_HOME  (default ~/.cache) / identifier
//   logs:         $LOCALAPPDATA / identifier / logs when LOCALAPPDATA is
//                 set, else local data / logs
//
// Each answer is absent when the environment names no usable folder
// (no HOME, or a relative XDG value, which the XDG rules say to ignore).

#include <filesystem>
#include <optional>
#include <string_view>

namespace qn {

inline constexpr std::string_view kIdentifier = "com.varnolt.qn.desktop";

std::optional<std::filesystem::path> roaming_data_dir();
std::optional<std::filesystem::path> local_data_dir();
std::optional<std::filesystem::path> cache_dir();
std::optional<std::filesystem::path> logs_dir();

}  // namespace qn
