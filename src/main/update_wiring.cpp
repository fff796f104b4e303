#include "main/update_wiring.h"

#include <cstdio>
#include <filesystem>

#include "common/paths.h"
#include "desktop/desktop_commands.h"
#include "desktop/shell_host.h"
#include "platform/gtk/gtk_app.h"
#include "platform/run_installer.h"
#include "updates/update_commands.h"

namespace qn {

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
      if (app.window().exists()) app.window().evaluate_script(std::move(script));
    });
  };
  u.install = [](std::string_view bytes) -> Status {
    // The installer's private folder lies beside the program's data.
    const std::filesystem::path parent =
        local_data_dir().value_or(std::filesystem::temp_directory_path() / kIdentifier) / "updates";
    auto installer = RunInstaller::for_this_program(parent);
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
  const UpdateApp* a = &app;
  b.update_check = [a]() -> Task<Result<Json>> { return update_check(*a); };
  b.update_ready = [a] { return update_ready(*a->updates); };
  b.update_install = [a] { return update_install(*a); };
}

}  // namespace qn
