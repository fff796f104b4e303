#pragma once
// Which commands the page may call: the resolved access table and the
// decision the IPC bridge makes on every call before anything runs.
//
// The program's own commands (bare names) are passed to the invoke handler
// from pages of the local origin only; framework commands ("plugin:p|c")
// run only when a grant for the calling window and origin holds them.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.h"

namespace qn {

// The one origin whose pages may call the program.
inline constexpr std::string_view kLocalOrigin = "qn://localhost";

// True when `page_url` belongs to exactly the local origin: scheme, host and
// port all equal (a page on another port of a loopback host is not local).
bool is_local_origin(std::string_view page_url);

// Whole-label glob match, case-sensitive: "*" any run, "?" one byte.
bool glob_matches(std::string_view pattern, std::string_view label);

struct CommandGrant {
  bool local = true;               // else remote, matched by remote_url_pattern
  std::string remote_url_pattern;  // glob over the caller's URL
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, nlohmann::json> command_scopes;
  std::map<std::uint64_t, nlohmann::json> global_scopes;
  bool app_commands_governed = false;
};

// Where a call comes from, as the bridge sees it.
struct CallSource {
  std::string page_url;
  std::string window_label;
  std::string webview_label;
};

struct AccessDecision {
  enum class Route { kInvokeHandler, kPlugin, kRefused };
  Route route = Route::kRefused;
  std::string plugin;   // kPlugin: the plugin named in the key
  std::string command;  // kPlugin: the command inside it; kInvokeHandler: the key
  std::vector<CommandGrant> grants;  // kPlugin: the grants that matched
  std::string refusal;  // kRefused: the text the page gets
};

class CommandAuthority {
 public:
  CommandAuthority(ManifestTable manifests, AccessTable table)
      : manifests_(std::move(manifests)), table_(std::move(table)) {}

  [[nodiscard]] const ManifestTable& manifests() const { return manifests_; }
  [[nodiscard]] const AccessTable& table() const { return table_; }

  // The grants of `key` that apply to the caller; empty when none.
  [[nodiscard]] std::vector<CommandGrant> lookup(std::string_view key, const CallSource& source) const;

  [[nodiscard]] AccessDecision decide(std::string_view key, const CallSource& source) const;

 private:
  ManifestTable manifests_;
  AccessTable table_;
};

// The table this program carries: everything `core:default` allows, to
// window "main", from local pages; nothing denied, no scopes.
AccessTable build_access_table(const ManifestTable& manifests);

// Manifests plus access table, as the context builder stores them.
std::shared_ptr<const CommandAuthority> make_command_authority();

// The refusal and not-found texts of the IPC layer.
std::string not_allowed_text(std::string_view key);
std::string not_found_text(std::string_view name);

}  // namespace qn
