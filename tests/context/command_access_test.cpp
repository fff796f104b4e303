// The permission catalogue and the access decision, checked against the
// lists the product grants (written out here independently of the data).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "context/command_access.h"

namespace qn {
namespace {

// The granted framework commands, by plugin, as the product defines them.
const std::map<std::string, std::string> kGranted = {
    {"app", "bundle_type identifier lurix_version name register_listener remove_listener supports_multiple_windows "
            "version"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu", "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
             "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
             "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
             "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window", "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
               "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
               "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
               "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier theme "
               "title"},
};

// Spells the lists above as the keys the access code uses: "close" under "resources" becomes
// "plugin:resources|close".
std::set<std::string> granted_keys() {
  std::set<std::string> out;
  for (const auto& [plugin, words] : kGranted) {
    std::istringstream in(words);
    std::string c;
    while (in >> c) out.insert("plugin:" + plugin + "|" + c);
  }
  return out;
}

// Pins the size of the catalogue, so adding or dropping a manifest or permission must be matched
// here.
TEST(PermissionManifests, CatalogueShape) {
  const ManifestTable table = build_permission_manifests();
  ASSERT_EQ(table.size(), 16u);
  std::size_t permissions = 0;
  for (const auto& [key, m] : table) {
    permissions += m.permissions.size();
    EXPECT_TRUE(m.permission_sets.empty()) << key;
    // Stops the test before default_set is dereferenced below.
    ASSERT_TRUE(m.default_set) << key;
    // A default set that listed a deny permission would take commands away from whoever asks for
    // the defaults.
    for (const auto& member : m.default_set->members) EXPECT_FALSE(member.starts_with("deny-")) << key;
    // The map key repeats the permission's own identifier, and the two must not drift apart.
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(id, p.identifier);
  }
  EXPECT_EQ(permissions, 399u);
  // The core manifest has only a default set and no permissions of its own, which is why
  // "core:allow-close" fails to resolve further down.
  EXPECT_TRUE(table.at("core").permissions.empty());
  EXPECT_EQ(table.count("single-instance"), 0u);
  EXPECT_EQ(table.count("web_ready"), 0u);
}

// Follows the single reference core:default through to the commands it finally allows.
TEST(PermissionManifests, CoreDefaultResolvesToTheGrantedCommands) {
  const ManifestTable table = build_permission_manifests();
  auto resolved = resolve_permission(table, "core:default");
  ASSERT_TRUE(resolved) << resolved.error().text;
  // The list above holds 8+4+5+22+8+1+12+4+28 = 92 commands. As the resolved list has 92 entries
  // and, as a set, equals those 92 keys, no command appears in it twice.
  EXPECT_EQ(resolved->allowed.size(), 92u);
  EXPECT_EQ(std::set<std::string>(resolved->allowed.begin(), resolved->allowed.end()), granted_keys());
  EXPECT_TRUE(resolved->denied.empty());
  EXPECT_TRUE(resolved->scope_allow.empty());
  // Order follows the core set: path first, tray last.
  EXPECT_EQ(resolved->allowed.front(), "plugin:path|resolve_directory");
  EXPECT_EQ(resolved->allowed.back(), "plugin:tray|set_show_menu_on_left_click");
}

// Covers a default set, a permission that carries only scopes, a denial and a plain allow.
TEST(PermissionManifests, ResolutionOfSingleReferences) {
  const ManifestTable table = build_permission_manifests();
  struct Case {
    const char* reference;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
    // How many scope_allow entries the reference yields; opener:allow-default-urls allows no
    // command but still brings 4.
    std::size_t scopes;
  };
  const Case cases[] = {
      {"opener:default", {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}, {}, 4},
      {"opener:allow-default-urls", {}, {}, 4},
      {"core:window:deny-close", {}, {"plugin:window|close"}, 0},
      {"autostart:allow-is-enabled", {"plugin:autostart|is_enabled"}, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = resolve_permission(table, c.reference);
    ASSERT_TRUE(r) << c.reference << ": " << r.error().text;
    // Vectors are compared, so the order of the commands counts as well as their names.
    EXPECT_EQ(r->allowed, c.allowed) << c.reference;
    EXPECT_EQ(r->denied, c.denied) << c.reference;
    EXPECT_EQ(r->scope_allow.size(), c.scopes) << c.reference;
  }
  auto urls = resolve_permission(table, "opener:default");
  EXPECT_EQ(urls->scope_allow.front(), nlohmann::json({{"url", "mailto:*"}}));
  // Three ways to miss: a manifest without that permission, no such manifest, and a known manifest
  // with an unknown permission. Each must give an error and not an empty result.
  for (const char* missing : {"core:allow-close", "nothing:default", "core:window:allow-fly"}) {
    EXPECT_FALSE(resolve_permission(table, missing)) << missing;
  }
}

// Looks at the table behind the decisions: each allowed key has one grant, for local pages in the
// window "main".
TEST(AccessTable, OneLocalGrantToMainPerKey) {
  const auto authority = make_command_authority();
  // Only a reference into the authority, which therefore has to outlive it.
  const AccessTable& t = authority->table();
  EXPECT_EQ(t.allowed.size(), 92u);
  for (const auto& [key, grants] : t.allowed) {
    // Must hold before grants[0] is read.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope_id);
  }
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  // With this false, application commands need no entry in the table: in the Routes cases,
  // web_ready from a local page goes to the invoke handler although no grant names it.
  EXPECT_FALSE(t.app_commands_governed);
}

// Only the scheme qn with the bare host localhost counts as local. Path, query and fragment are
// free, but a port, a user name, a subdomain or a longer host name makes the origin foreign.
TEST(AccessDecision, LocalOriginIsExact) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"qn://localhost", true},
      {"qn://localhost/", true},
      {"qn://localhost/settings?x=1#y", true},
      {"qn://localhost:8080/", false},
      {"qn://localhost.evil.example/", false},
      {"qn://user@localhost/", false},
      {"qn://sub.localhost/", false},
      {"http://qn.localhost/", false},
      {"http://localhost/", false},
      {"https://qn.varnolt.example/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_origin(c.url), c.local) << c.url;
}

// Runs the whole decision, in which the command key, the page's origin and the window label all
// have to fit.
TEST(AccessDecision, Routes) {
  const auto authority = make_command_authority();
  const CallSource local{"qn://localhost/", "main", "main"};
  const CallSource remote{"https://embed.example/player", "main", "main"};
  // Differs from the local source only by its port, which is enough to make it foreign.
  const CallSource other_port{"qn://localhost:3000/", "main", "main"};
  using Route = AccessDecision::Route;
  struct Case {
    const char* key;
    CallSource source;
    Route route;
  };
  // Being in the catalogue grants nothing: opener:default resolves to open_url, yet the call is
  // refused because the table holds only the core grants. Labels must match exactly, so "Main" and
  // "main2" fail. An unknown application command from a local page still goes to the invoke
  // handler, while a foreign page is refused even for web_ready.
  const Case cases[] = {
      {"plugin:window|title", local, Route::kPlugin},
      {"plugin:window|internal_toggle_maximize", local, Route::kPlugin},
      {"plugin:window|set_title", local, Route::kRefused},
      {"plugin:app|exit", local, Route::kRefused},
      {"plugin:webview|create_webview", local, Route::kRefused},
      {"plugin:updater|check", local, Route::kRefused},
      {"plugin:opener|reveal_item_in_dir", local, Route::kRefused},
      {"plugin:opener|open_url", local, Route::kRefused},
      {"plugin:deep-link|get_current", local, Route::kRefused},
      {"plugin:autostart|enable", local, Route::kRefused},
      {"plugin:notification|notify", local, Route::kRefused},
      {"plugin:window-state|save_window_state", local, Route::kRefused},
      {"plugin:nonesuch|thing", local, Route::kRefused},
      {"plugin:window|title", remote, Route::kRefused},
      {"plugin:window|title", other_port, Route::kRefused},
      {"plugin:window|title", {"qn://localhost/", "Main", "Main"}, Route::kRefused},
      {"plugin:window|title", {"qn://localhost/", "main2", "main2"}, Route::kRefused},
      {"web_ready", local, Route::kInvokeHandler},
      {"no_such_command", local, Route::kInvokeHandler},
      {"web_ready", remote, Route::kRefused},
      {"web_ready", other_port, Route::kRefused},
  };
  for (const auto& c : cases) {
    const AccessDecision d = authority->decide(c.key, c.source);
    EXPECT_EQ(d.route, c.route) << c.key << " from " << c.source.page_url << " in " << c.source.window_label;
    if (d.route == Route::kRefused) {
      // The refusal text must name the command, so that a reader of the message can tell which
      // call was turned down.
      EXPECT_NE(d.refusal.find(c.key), std::string::npos) << d.refusal;
    }
  }
  // An allowed plugin call also comes back split at the colon and the bar, along with the one
  // grant that let it through.
  const AccessDecision title = authority->decide("plugin:window|title", local);
  EXPECT_EQ(title.plugin, "window");
  EXPECT_EQ(title.command, "title");
  EXPECT_EQ(title.grants.size(), 1u);
}

// A star takes any run of characters, even none, and a question mark takes one. For a*b*c on
// "axxbyc" the stars take "xx" and "y"; "axxbyd" fails because nothing is left to match the c.
// Case matters, and a pattern has to cover the whole label.
TEST(AccessDecision, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {{"main", "main", true},   {"main", "Main", false}, {"main", "main2", false},
                        {"main*", "main2", true}, {"*", "", true},         {"m?in", "main", true},
                        {"*n", "main", true},     {"a*b*c", "axxbyc", true}, {"a*b*c", "axxbyd", false}};
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace qn
