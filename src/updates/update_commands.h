#pragma once
// The update commands of the page, the periodic check and the install.
//
//   update_check    (task)         the held or newly downloaded update, or null
//   update_ready    (main thread)  the held update, or null; never fails
//   update_install  (main thread)  takes the held update, verifies it again,
//                                  starts the installer and ends the program

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/runtime.h"
#include "updates/updates.h"

namespace qn {

Task<Result<nlohmann::ordered_json>> update_check(const UpdateApp& app);
nlohmann::ordered_json update_ready(const Updates& updates);
// Fails with "busy" (lock unusable), "No update is ready", or the text of
// the failed verification or install. On success the program is ending.
Status update_install(const UpdateApp& app);

// Spawns the periodic check on the runtime and returns at once: the first
// check `first_check` after now, then `check_every` after the end of each.
// `app` must live as long as the runtime.
void start_update_task(const UpdateApp& app);
Task<void> update_task(const UpdateApp& app);

}  // namespace qn
