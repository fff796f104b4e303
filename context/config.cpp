/*
 * Assembles the compiled-in configuration: make_app_config fills the names, version and icons,
 * then adds the "deep-link" and "updater" plugin entries, the latter from release_settings().
 * Readers such as updater_pubkey go through AppConfig::plugin to reach one entry.
 */
#include "context/config.h"

#include "config_values.h"

namespace qn {

// Weak: a test build of the program (cmake/QnTestBuild.cmake) links its own
// definition in place of this one; the program itself has only this one.
[[gnu::weak]] const ReleaseSettings& release_settings() {
  // Built on the first call and shared afterwards. The initialisers are positional and all
  // strings, so two swapped macros would still compile; keep the order of the struct's members.
  static const ReleaseSettings settings{
      QN_CFG_SERVICE_ORIGIN, QN_CFG_MEDIA_HOST,     QN_CFG_WEB_CHANNEL_URL,
      QN_CFG_UPDATE_ENDPOINT, QN_CFG_SIGNING_PUBKEY, QN_CFG_DISCORD_APPLICATION_ID,
  };
  return settings;
}

// The pointer aims into `plugins`, so it lasts only until that vector grows or the AppConfig goes
// away.
const nlohmann::json* AppConfig::plugin(std::string_view name) const {
  for (const auto& [key, value] : plugins) {
    if (key == name) return &value;
  }
  return nullptr;
}

AppConfig make_app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;
  config.frontend_dist = "../www";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};

  // Each value is built from its innermost members outwards.
  nlohmann::json schemes = nlohmann::json::array({std::string(kDeepLinkScheme)});
  nlohmann::json desktop = nlohmann::json::object({{"schemes", schemes}});
  config.plugins.emplace_back("deep-link", nlohmann::json::object({{"desktop", desktop}}));

  const auto& release = release_settings();
  nlohmann::json endpoints = nlohmann::json::array({release.update_endpoint});
  nlohmann::json windows = nlohmann::json::object({{"installMode", "passive"}});
  config.plugins.emplace_back(
      "updater", nlohmann::json::object({{"endpoints", endpoints}, {"pubkey", release.signing_pubkey}, {"windows", windows}}));
  return config;
}

// A missing entry, a non-object entry and a non-string key all give nullopt.
std::optional<std::string> updater_pubkey(const AppConfig& config) {
  const nlohmann::json* updater = config.plugin("updater");
  if (updater == nullptr || !updater->is_object()) return std::nullopt;
  auto it = updater->find("pubkey");
  if (it == updater->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qn
