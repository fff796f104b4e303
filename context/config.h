#pragma once
// The program's compiled-in configuration and package information. Nothing
// here is read from a file at run time.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/semver.h"

namespace qn {

inline constexpr std::string_view kProductName = "QN VARNOLT";
inline constexpr std::string_view kAppVersion = "0.2.5";
inline constexpr std::string_view kAppIdentifier = "com.varnolt.qn.desktop";
inline constexpr std::string_view kBuildName = "qn-varnolt-desktop";
inline constexpr std::string_view kDeepLinkScheme = "qnvarnolt";

// Release settings (CMake cache variables).
struct ReleaseSettings {
  std::string service_origin;   // "https://host[:port]", no trailing slash
  std::string media_host;
  std::string web_channel_url;
  std::string update_endpoint;
  std::string signing_pubkey;   // base64 of a minisign public-key file
  std::string discord_application_id;
};
const ReleaseSettings& release_settings();

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> icons;
  // Plugin name to its settings, in insertion order.
  std::vector<std::pair<std::string, nlohmann::json>> plugins;

  // The settings of one plugin, or none when it has no entry.
  [[nodiscard]] const nlohmann::json* plugin(std::string_view name) const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view build_name;
};

AppConfig make_app_config();

// The signing key of the updater entry, when the configuration has one.
std::optional<std::string> updater_pubkey(const AppConfig& config);

}  // namespace qn
