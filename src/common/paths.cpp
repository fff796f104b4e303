/*
 * Builds each per-user folder path from environment variables and appends the program identifier.
 * The data and cache functions go through xdg_base, which tries one XDG variable and then HOME;
 * logs_dir reuses local_data_dir unless LOCALAPPDATA is set. Nothing here creates a folder or
 * looks at the disk, so a returned path need not exist.
 */
#include "common/paths.h"

#include <cstdlib>
#include <string>

namespace qn {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback_under_home) {
  // An empty or relative value counts as unset: XDG_CACHE_HOME=cache with HOME=/home/u gives
  // /home/u/.cache.
  if (auto p = env_path(variable)) return p;
  if (auto home = env_path("HOME")) return *home / fallback_under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / kIdentifier;
}

std::optional<std::filesystem::path> local_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kIdentifier;
}

std::optional<std::filesystem::path> cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / kIdentifier;
}

std::optional<std::filesystem::path> logs_dir() {
  if (const char* value = std::getenv("LOCALAPPDATA"); value != nullptr && *value != '\0') {
    return std::filesystem::path(value) / kIdentifier / "logs";
  }
  auto local = local_data_dir();
  if (!local) return std::nullopt;
  return *local / "logs";
}

}  // namespace qn
