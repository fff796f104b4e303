/*
 * Builds the permission catalogue from a static table and turns permission references into the
 * command keys the page uses. build_permission_manifests expands each row into an allow and a deny
 * permission per command plus a default set, and resolve_permission later walks those sets
 * recursively down to single permissions. Members of sets are stored as plain text and looked up
 * only while resolving, so a wrong name in the table shows up as an error there, not while
 * building.
 */
#include "context/permissions.h"

#include <algorithm>
#include <initializer_list>

namespace qn {
namespace {

struct ManifestData {
  const char* key;
  std::initializer_list<const char*> commands;
  // Default set members; a bare command name stands for its allow- permission.
  std::initializer_list<const char*> defaults;
};

// A default-set member that is written as a command name.
std::string allow_name(std::string_view command) {
  // Only the permission name gets hyphens, so "is_enabled" becomes "allow-is-enabled"; the command
  // itself keeps its underscores in allowed_commands and in the final key.
  std::string out = "allow-";
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

// Must rewrite names the same way as allow_name, so that both permissions of a command differ in
// the prefix alone.
std::string deny_name(std::string_view command) {
  std::string out = "deny-";
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

// One row per manifest: key, commands, default set. A bare default must also appear among the
// row's commands, since only those get an allow- permission. The order of the defaults is kept and
// becomes the order of the resolved commands. The "core" row has no commands of its own; its
// defaults point at the default sets of the core modules.
const ManifestData kManifests[] = {
    {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
      "identifier", "lurix_version", "name", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"},
     {"version", "name", "lurix_version", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"},
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"core:resources", {"close"}, {"close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"core:window",
     {"activity_name",
      "available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_fullscreen_on_monitor",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"get_all_windows", "scale_factor",    "inner_position", "outer_position",     "inner_size",
      "outer_size",      "is_fullscreen",   "is_minimized",   "is_maximized",       "is_focused",
      "is_decorated",    "is_resizable",    "is_maximizable", "is_minimizable",     "is_closable",
      "is_visible",      "is_enabled",      "title",          "current_monitor",    "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
      "activity_name",   "scene_identifier", "internal_toggle_maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
     {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
      "remove_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show",
      "batch", "list_channels", "delete_channel", "create_channel", "permission_state"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"open_url", "reveal_item_in_dir", "allow-default-urls"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"check", "download", "install", "download_and_install"}},
    {"window-state",
     {"filename", "restore_state", "save_window_state"},
     {"filename", "restore_state", "save_window_state"}},
};

// Keeps the first occurrence and its place, so a command reached through two sets stays where it
// was first met. The search is linear, which suits lists of this size.
void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Splits "a:b:c" at the last colon: manifest "a:b", identifier "c".
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference, std::string_view holder) {
  // Splitting at the last colon keeps the colon inside core module keys: "core:window:default"
  // gives "core:window" and "default", while "allow-title" has none and falls back to `holder`.
  // The results are views into the arguments and own nothing.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {holder, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Appends to `out` as it goes, so after a failure `out` may hold part of the result. Example:
// "core:default" at depth 0 leads to "core:path:default" at depth 1, then to
// "allow-resolve-directory" at depth 2, which adds "plugin:path|resolve_directory" to the allowed
// list.
Status resolve_into(const ManifestTable& table, std::string_view reference, std::string_view holder,
                    ResolvedPermissions& out, int depth) {
  // Ends the recursion when sets refer to each other in a circle: depths 0 to 16 are accepted, and
  // depth 17 becomes an error instead of exhausting the stack.
  if (depth > 16) return make_error("permission reference nests too deep: " + std::string(reference));
  const auto [manifest_key, identifier] = split_reference(reference, holder);
  const auto manifest = table.find(std::string(manifest_key));
  if (manifest == table.end()) return make_error("no permission manifest named " + std::string(manifest_key));
  const PermissionManifest& m = manifest->second;

  // Sets are tried before single permissions, so a set hides a permission of the same name.
  // Without a default set, "default" is looked up like any other name.
  const PermissionSet* set = nullptr;
  if (identifier == "default" && m.default_set) {
    set = &*m.default_set;
  } else if (auto named = m.permission_sets.find(std::string(identifier)); named != m.permission_sets.end()) {
    set = &named->second;
  }
  if (set != nullptr) {
    // The manifest that holds the set becomes the holder for its members, not the caller's holder;
    // otherwise a bare "allow-title" from "core:window" would be searched for in "core". The first
    // member that fails stops the walk.
    for (const auto& member : set->members) {
      if (auto s = resolve_into(table, member, manifest_key, out, depth + 1); !s) return s;
    }
    return {};
  }
  const auto permission = m.permissions.find(std::string(identifier));
  if (permission == m.permissions.end()) {
    return make_error("manifest " + std::string(manifest_key) + " has no permission " + std::string(identifier));
  }
  // Commands are stored without a prefix, so the key is made here, where the manifest is known.
  // Scope entries below are appended as they come, without the duplicate check.
  for (const auto& c : permission->second.allowed_commands) add_unique(out.allowed, command_key(manifest_key, c));
  for (const auto& c : permission->second.denied_commands) add_unique(out.denied, command_key(manifest_key, c));
  for (const auto& s : permission->second.scope_allow) out.scope_allow.push_back(s);
  for (const auto& s : permission->second.scope_deny) out.scope_deny.push_back(s);
  return {};
}

}  // namespace

std::string command_key(std::string_view manifest, std::string_view command) {
  std::string_view plugin = manifest;
  // Drops the five characters of "core:", so "core:window" and "title" give "plugin:window|title".
  // The bare key "core" has no colon and stays as it is.
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  std::string key = "plugin:";
  key += plugin;
  key += '|';
  key += command;
  return key;
}

ManifestTable build_permission_manifests() {
  ManifestTable table;
  for (const auto& data : kManifests) {
    PermissionManifest m;
    for (const char* c : data.commands) {
      Permission allow{allow_name(c), {c}, {}, {}, {}};
      Permission deny{deny_name(c), {}, {c}, {}, {}};
      // The map key is copied from `identifier` before the permission is moved in, because a pair
      // constructs its first member before its second.
      m.permissions.emplace(allow.identifier, std::move(allow));
      m.permissions.emplace(deny.identifier, std::move(deny));
    }
    PermissionSet defaults{"default", "", {}};
    for (const char* member : data.defaults) {
      std::string_view text = member;
      // A member with a colon ("core:path:default") or an "allow-" prefix ("allow-default-urls")
      // is already a reference and is kept unchanged; anything else is a command name, so
      // "open_url" becomes "allow-open-url".
      const bool written_out = text.find(':') != std::string_view::npos || text.starts_with("allow-");
      defaults.members.push_back(written_out ? std::string(text) : allow_name(text));
    }
    m.default_set = std::move(defaults);
    table.emplace(data.key, std::move(m));
  }
  // The opener's URL scope: granted by its default set, which this program
  // gives to no window.
  Permission urls{"allow-default-urls", {}, {}, {}, {}};
  // Each pattern becomes its own object, such as {"url": "mailto:*"}. This permission carries
  // scope entries only and adds no command.
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    urls.scope_allow.push_back(nlohmann::json{{"url", pattern}});
  }
  // Has to follow the loop, because at() throws when the "opener" manifest is not in the table
  // yet. Its default set already names this permission, which works since members are not looked
  // up until they are resolved.
  table.at("opener").permissions.emplace(urls.identifier, std::move(urls));
  return table;
}

// Starts from an empty result at depth 0 and returns either all of it or only the error, so
// callers never see a partial list. With the default empty holder, a reference without a colon
// fails unless the table has a manifest under the empty key.
Result<ResolvedPermissions> resolve_permission(const ManifestTable& table, std::string_view reference,
                                               std::string_view holder) {
  ResolvedPermissions out;
  if (auto s = resolve_into(table, reference, holder, out, 0); !s) return s.error();
  return out;
}

}  // namespace qn
