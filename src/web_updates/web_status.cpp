#include "web_updates/web_status.h"

#include <nlohmann/json.hpp>

namespace qn {

std::string to_json(const WebStatus& status) {
  nlohmann::ordered_json out;
  out["version"] = status.version;
  out["updated"] = status.updated;
  out["next"] = status.next ? nlohmann::ordered_json(*status.next) : nullptr;
  out["hidden"] = status.hidden;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qn
