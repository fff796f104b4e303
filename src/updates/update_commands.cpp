/*
 * Connects the page's update requests and the background check to the shared update state in
 * `app`. A check may leave a package held in app.updates; update_install takes it out, verifies it
 * again, installs it and restarts the program. Progress and failures also reach the page as
 * events.
 */
#include "updates/update_commands.h"

#include <cstdio>
#include <string>

namespace qn {

Task<Result<nlohmann::ordered_json>> update_check(const UpdateApp& app) {
  Result<std::optional<UpdateInfo>> found = co_await check_and_download(app);
  if (!found) co_return found.error();
  co_return to_json(*found);
}

nlohmann::ordered_json update_ready(const UpdateApp& app) {
  // The page asks this as it starts: the moment to tell it of an install
  // that failed after the program had ended.
  if (auto failed = app.updates->take_failed_install()) {
    emit_update_event(app, "failed", UpdateInfo{failed->version, std::nullopt}, std::string("install"),
                      "the update to " + failed->version + " could not be installed: " + failed->reason);
  }
  return to_json(app.updates->info());
}

Status update_install(const UpdateApp& app) {
  Result<std::optional<PendingUpdate>> taken = app.updates->take();
  if (!taken) return taken.error();
  if (!*taken) return make_error("No update is ready");
  // The update has left app.updates and is not put back on failure, so another install needs a new
  // check first.
  PendingUpdate pending = std::move(**taken);
  const UpdateInfo info{pending.version, pending.notes};
  emit_update_event(app, "installing", info);

  // The lambda gathers every early failure into one status, so that each path still reaches the
  // release of the bytes below.
  Status installed = [&]() -> Status {
    Result<Updater> updater = app.obtain_updater();
    if (!updater) return updater.error();
    if (Status verified = updater->verify(pending.update, pending.bytes); !verified) return verified;
    return app.install(pending.bytes);
  }();
  // The package is not kept, whatever happened.
  std::string().swap(pending.bytes);

  if (installed) {
    app.restart();
    return {};
  }
  emit_update_event(app, "failed", info, std::string("install"), installed.error().text);
  return installed;
}

Task<void> update_task(const UpdateApp& app) {
  co_await Runtime::sleep(app.first_check);
  for (;;) {
    Result<std::optional<UpdateInfo>> result = co_await check_and_download(app);
    // A failed check is logged at most and never ends the loop; the next one comes after the usual
    // wait.
    if (!result && app.log) app.log(result.error().text);
    co_await Runtime::sleep(app.check_every);
  }
}

void start_update_task(const UpdateApp& app) { app.runtime->spawn(update_task(app), "update"); }

}  // namespace qn
