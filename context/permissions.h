#pragma once
// The catalogue of framework permissions: one manifest for the framework
// core, one per core module and one per plugin. Each names its commands
// through allow-/deny- permissions and offers a default set. Compiled-in
// data, built once with the application context and read-only afterwards.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qn {

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;  // names inside the module, no prefix
  std::vector<std::string> denied_commands;
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // "name" refers to the holding manifest; "key:name" to manifest "key"
  // (everything before the last colon).
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;  // named sets besides the default
};

// Manifest key ("core:window", "opener", ...) to its manifest, in byte order.
using ManifestTable = std::map<std::string, PermissionManifest>;

ManifestTable build_permission_manifests();

// The commands a permission reference grants or denies, as page-facing keys
// ("plugin:window|title"), each listed once, in resolution order.
struct ResolvedPermissions {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
};

// Resolves `reference`; a reference without a colon is looked up in the
// manifest `holder`. Fails when a manifest, set or permission is missing.
Result<ResolvedPermissions> resolve_permission(const ManifestTable& table, std::string_view reference,
                                               std::string_view holder = {});

// The key under which the page calls command `command` of manifest
// `manifest`: "core:m" gives "plugin:m|c", a plugin "p" gives "plugin:p|c".
std::string command_key(std::string_view manifest, std::string_view command);

}  // namespace qn
