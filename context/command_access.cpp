/*
 * Decides whether a page may run a command and where the call goes. The page's URL is first judged
 * local or remote; the command key then selects grants from the access table, and each grant is
 * tested against that judgement and the calling window or webview. Plugin commands need a matching
 * grant and no matching denial, while the program's own commands are open to local pages unless
 * the table governs them. The table is built once from the permission manifests and is held by a
 * constant shared object.
 */
#include "context/command_access.h"

#include "common/fatal.h"

namespace qn {

bool is_local_origin(std::string_view page_url) {
  if (!page_url.starts_with(kLocalOrigin)) return false;
  const std::string_view rest = page_url.substr(kLocalOrigin.size());
  // Anything but the end of the authority (a port, more host, userinfo)
  // makes it another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// On a mismatch the last "*" takes in one more character and matching resumes after it. For "a*c"
// on "abcc", the first c fits but leaves a c over, so the star grows to "bc" and the last c
// completes the match.
bool glob_matches(std::string_view pattern, std::string_view label) {
  // Iterative matcher with one backtrack point for the last "*".
  std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// A window or a webview label is enough, so a grant that lists neither matches nothing. The URL
// pattern counts only for remote grants.
bool grant_matches(const CommandGrant& grant, const CallSource& source, bool local) {
  if (grant.local != local) return false;
  if (!grant.local && !glob_matches(grant.remote_url_pattern, source.page_url)) return false;
  for (const auto& w : grant.windows) {
    if (glob_matches(w, source.window_label)) return true;
  }
  for (const auto& v : grant.webviews) {
    if (glob_matches(v, source.webview_label)) return true;
  }
  return false;
}

std::vector<CommandGrant> matching(const std::map<std::string, std::vector<CommandGrant>>& map, std::string_view key,
                                   const CallSource& source, bool local) {
  std::vector<CommandGrant> out;
  const auto it = map.find(std::string(key));
  if (it == map.end()) return out;
  for (const auto& g : it->second) {
    if (grant_matches(g, source, local)) out.push_back(g);
  }
  return out;
}

AccessDecision refuse(std::string_view key) {
  AccessDecision d;
  d.route = AccessDecision::Route::kRefused;
  d.refusal = not_allowed_text(key);
  return d;
}

}  // namespace

std::string not_allowed_text(std::string_view key) {
  return "command " + std::string(key) + " not allowed from this page";
}

std::string not_found_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

// Looks at the allowed entries only; a denial of the same key shows up in decide, not here.
std::vector<CommandGrant> CommandAuthority::lookup(std::string_view key, const CallSource& source) const {
  return matching(table_.allowed, key, source, is_local_origin(source.page_url));
}

AccessDecision CommandAuthority::decide(std::string_view key, const CallSource& source) const {
  const bool local = is_local_origin(source.page_url);
  constexpr std::string_view kPrefix = "plugin:";
  if (!key.starts_with(kPrefix)) {
    if (!local) return refuse(key);
    if (table_.app_commands_governed && lookup(key, source).empty()) return refuse(key);
    AccessDecision d;
    d.route = AccessDecision::Route::kInvokeHandler;
    d.command = std::string(key);
    return d;
  }
  // Denials come first, so one matching denial outweighs any number of grants.
  if (!matching(table_.denied, key, source, local).empty()) return refuse(key);
  auto grants = matching(table_.allowed, key, source, local);
  if (grants.empty()) return refuse(key);

  const std::string_view rest = key.substr(kPrefix.size());
  // "plugin:a|b" gives plugin a and command b; a further "|c" is dropped. Without a bar the whole
  // rest is the plugin and the command stays empty.
  const auto bar = rest.find('|');
  AccessDecision d;
  d.route = AccessDecision::Route::kPlugin;
  d.plugin = std::string(rest.substr(0, bar));
  if (bar != std::string_view::npos) {
    const std::string_view after = rest.substr(bar + 1);
    d.command = std::string(after.substr(0, after.find('|')));
  }
  d.grants = std::move(grants);
  return d;
}

// Every resolved key gets the same grant, for local pages in the window "main", so a remote page
// finds no plugin command allowed in this table.
AccessTable build_access_table(const ManifestTable& manifests) {
  auto resolved = resolve_permission(manifests, "core:default");
  if (!resolved) fatal("access table: " + resolved.error().text);
  AccessTable table;
  CommandGrant grant;
  grant.local = true;
  grant.windows = {"main"};
  for (const auto& key : resolved->allowed) table.allowed[key] = {grant};
  for (const auto& key : resolved->denied) table.denied[key] = {grant};
  return table;
}

std::shared_ptr<const CommandAuthority> make_command_authority() {
  ManifestTable manifests = build_permission_manifests();
  // Must run before the manifests are moved into the authority on the next line, as it reads them.
  AccessTable table = build_access_table(manifests);
  return std::make_shared<const CommandAuthority>(std::move(manifests), std::move(table));
}

}  // namespace qn
