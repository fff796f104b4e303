#pragma once
// What `web_status` and `web_check` tell the page about the served bundle.

#include <optional>
#include <string>

namespace qn {

struct WebStatus {
  std::string version;              // served bundle's version, else the built-in one (may be empty)
  bool updated = false;             // a downloaded bundle is served
  std::optional<std::string> next;  // the active version the next page load would serve
  bool hidden = false;              // window "main" exists and is not visible

  friend bool operator==(const WebStatus&, const WebStatus&) = default;
};

// Compact JSON, keys in the order version, updated, next, hidden.
std::string to_json(const WebStatus& status);

}  // namespace qn
