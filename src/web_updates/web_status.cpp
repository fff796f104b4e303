/*
 * Writes the status record as compact JSON, using an ordered object because a plain one would sort
 * the keys.
 */
#include "web_updates/web_status.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"

namespace qn {

std::string to_json(const WebStatus& status) {
  nlohmann::ordered_json out;
  out["version"] = status.version;
  out["updated"] = status.updated;
  out["next"] = json::or_null(status.next);
  out["hidden"] = status.hidden;
  return json::write_compact(out);
}

}  // namespace qn
