#pragma once
// The program updates' part of the running program: the update handle that
// the commands and the periodic task use, over the window, the HTTP engine,
// the installer and the orderly quit.

#include <memory>

#include "common/http_client.h"
#include "context/app_context.h"
#include "main/command_table.h"
#include "updates/updates.h"

namespace qn {

class GtkApp;
class ShellHost;

// `updates`, `app` and `shell` outlive the runtime.
UpdateApp make_update_app(GtkApp& app, ShellHost& shell, Updates& updates, const AppContext& context,
                          HttpClient client);

// update_check, update_ready and update_install.
void connect_update_commands(CommandBodies& bodies, const UpdateApp& app);

}  // namespace qn
