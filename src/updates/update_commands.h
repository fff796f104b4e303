#pragma once
// The update commands of the page, the periodic check and the install.
//
//   update_check    (task)         the held or newly downloaded update, or null
//   update_ready    (main thread)  the held update, or null; never fails. The
//                                  first call tells the page of an install
//                                  that failed after the program had ended
//   update_install  (main thread)  takes the held update, verifies it again,
//                                  starts the installer and ends the program

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/runtime.h"
#include "updates/updates.h"

namespace qn {

Task<Result<nlohmann::ordered_json>> update_check(const UpdateApp& app);
nlohmann::ordered_json update_ready(const UpdateApp& app);
// Fails with "busy" (lock unusable), "No update is ready", or the text of
// the failed verification or install (a folder that cannot take the update
// among them: then nothing was started and the program goes on). On success
// the program is ending.
Status update_install(const UpdateApp& app);

// Spawns the periodic check on the runtime and returns at once: the first
// check `first_check` after now, then `check_every` after the end of each.
// `app` must live as long as the runtime.
void start_update_task(const UpdateApp& app);
Task<void> update_task(const UpdateApp& app);

}  // namespace qn
