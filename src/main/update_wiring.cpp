/*
 * Builds the `UpdateApp` handle, a set of callbacks through which the update code reaches the
 * window, the installer and the quit path, and binds three commands to it. The callbacks run long
 * after `make_update_app` has returned, so what they capture by reference must still exist then.
 * The installer folder is looked up once, and its result, good or bad, is copied into the
 * callbacks that need it.
 */
#include "main/update_wiring.h"

#include <cstdio>
#include <filesystem>

#include "common/paths.h"
#include "desktop/desktop_commands.h"
#include "desktop/shell_host.h"
#include "platform/gtk/gtk_app.h"
#include "platform/run_installer.h"
#include "updates/install_failure.h"
#include "updates/update_commands.h"

namespace qn {

// `context` is also held by reference, in `obtain_updater`, and so must outlive the handle;
// `client` is copied.
UpdateApp make_update_app(GtkApp& app, ShellHost& shell, Updates& updates, const AppContext& context,
                          HttpClient client) {
  UpdateApp u;
  u.updates = &updates;
  u.runtime = &app.runtime();
  u.obtain_updater = [&context, client] {
    return Updater::obtain(context.config.plugin("updater"), context.config.version, this_platform(), client);
  };
  u.run_in_main_window = [&app](std::string script) {
    app.main_thread().post([&app, script = std::move(script)]() mutable {
      // Tested inside the posted work, on the main thread, because the window may have gone
      // between posting and running. The script is then dropped.
      if (app.window().exists()) app.window().evaluate_script(std::move(script));
    });
  };
  const Result<std::filesystem::path> work = installer_work_folder();
  if (work) {
    // An install that failed after the last run had ended left its reason.
    if (auto failed = take_install_failure(*work / kInstallFailedName)) updates.hold_failed_install(std::move(*failed));
  }
  // A missing work folder does not stop start-up: the stored error comes back from each call of
  // `can_install` or `install`.
  u.can_install = [work]() -> Status {
    if (!work) return work.error().context("this copy cannot update itself");
    auto installer = RunInstaller::for_this_program(*work);
    if (!installer) return installer.error();
    return installer->check_target();
  };
  u.install = [work](std::string_view bytes) -> Status {
    if (!work) return work.error();
    auto installer = RunInstaller::for_this_program(*work);
    if (!installer) return installer.error();
    return installer->install(bytes);
  };
  // The program ends the way the tray's quit ends it; the installer waits
  // for that and starts the new program.
  u.restart = [&shell] { shell.main_thread().post([&shell] { desktop_quit(shell); }); };
  u.log = [](std::string_view text) {
    std::string line = "[update] " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  return u;
}

void connect_update_commands(CommandBodies& b, const UpdateApp& app) {
  // The commands keep the address of `app`, not a copy, so the handle must stay in place for as
  // long as they can be called.
  const UpdateApp* a = &app;
  b.update_check = [a]() -> Task<Result<Json>> { return update_check(*a); };
  b.update_ready = [a] { return update_ready(*a); };
  b.update_install = [a] { return update_install(*a); };
}

}  // namespace qn
