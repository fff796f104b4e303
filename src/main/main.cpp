// Start-up of the program, in this order: fatal-error hooks, the built-in
// asset store, the application context on its builder thread, the
// application name, the framework (GTK, the web context), its plugins, the
// `qn` scheme, the managed states, the setup hook and the command handler,
// then the event loop until the program quits.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/fatal.h"
#include "common/paths.h"
#include "context/app_context.h"
#include "context/builtin_assets.h"
#include "context/command_access.h"
#include "main/command_table.h"
#include "main/crash_log.h"
#include "main/desktop_wiring.h"
#include "main/ipc_dispatch.h"
#include "main/state_store.h"
#include "main/test_report.h"
#include "platform/gtk/gtk_app.h"
#include "serve/api.h"
#include "serve/asset_server.h"
#include "serve/router.h"
#include "serve/scheme.h"
#include "web_updates/web.h"

namespace qn {
namespace {

constexpr std::string_view kMainUrl = "qn://localhost/";

// Everything a handler may reach: the application handle of the Parts.
struct Program {
  Program(AppContext c, GtkApp& a) : context(std::move(c)), app(a) {}
  AppContext context;
  GtkApp& app;
  StateStore states;
  std::unique_ptr<CommandTable> commands;
  std::unique_ptr<DesktopShell> desktop;
  std::string test_script;  // QN_TEST_SCRIPT's text, run after every page load
};

bool launched_with_autostart(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--autostart") return true;
  }
  return false;
}

// Connects the command bodies whose modules exist.
CommandBodies command_bodies(Program& program) {
  CommandBodies b;
  StateStore& states = program.states;
  b.web_ready = [&states] {
    web_ready(states.get<Web>());
    test_report("web_ready");
  };
  b.web_status = [&states] { return Json::parse(to_json(web_status(states.get<Web>()))); };
  program.desktop->connect_commands(b);
  return b;
}

bool is_internal(const std::string& url) { return url.starts_with("qn:") || url.starts_with("about:"); }

Status setup_app(Program& program, int argc, char** argv) {
  // 1. The web-bundle state, before any window exists.
  std::shared_ptr<Web> web = Web::load(*program.context.assets);
  program.states.manage("web", web);

  // 2. The warm-up request to the service, while the window loads.
  start_warm_up(program.app.runtime(), program.states.get<Api>());

  // 4. The shell's records and launch facts, and the tray icon.
  if (Status shell = program.desktop->init(false); !shell) return shell;

  // 7.-9. Window "main".
  WindowOptions options;
  options.label = "main";
  options.url = std::string(kMainUrl);
  options.title = program.context.config.product_name;
  options.width = 1360;
  options.height = 860;
  options.min_width = 960;
  options.min_height = 640;
  options.visible = !launched_with_autostart(argc, argv);
  options.background[0] = 5;
  options.background[1] = 5;
  options.background[2] = 6;
  options.background[3] = 255;
  options.console_to_stdout = test_report_enabled();
  options.is_internal = is_internal;
  options.open_external = [](const std::string& url) { test_report("open external " + url); };

  GtkMainWindow& window = program.app.window();
  window.add_visibility_listener([web](bool visible) { web->set_main_window_hidden(!visible); });
  window.on_refused([](const std::string& url) { test_report("navigation refused " + url); });
  window.on_load_finished([&program] {
    WebKitWebView* view = program.app.window().web_view();
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    test_report(std::string("loaded ") + (uri != nullptr ? uri : ""));
    if (!program.test_script.empty()) program.app.window().evaluate_script(program.test_script);
  });
  if (Status made = program.app.create_window(std::move(options)); !made) return made;
  program.desktop->window_created();
  web->set_main_window_hidden(!window.is_visible());
  test_report(std::string("window main ") + (window.is_visible() ? "shown" : "hidden"));
  return {};
}

}  // namespace
}  // namespace qn

int main(int argc, char** argv) {
  using namespace qn;
  mark_main_thread();
  install_fatal_handlers();
  install_crash_log_hook();

  std::shared_ptr<const BuiltinAssets> assets = builtin_assets();
  AppContext context = build_context_on_builder_thread(ContextInputs{assets, make_command_authority});
  set_app_user_model_id(context.config.identifier);

  GtkApp app(argc, argv, local_data_dir());
  auto program = std::make_unique<Program>(std::move(context), app);
  if (const char* script = std::getenv("QN_TEST_SCRIPT")) {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    program->test_script = text.str();
  }

  // The scheme before any web view exists. `Api` and `Web` are found when
  // a request comes: both exist before window "main" does.
  StateStore& states = program->states;
  auto asset_server = std::make_shared<AssetServer>(assets, [&states] { return states.find<Web>().get(); });
  std::shared_ptr<Router> router;
  app.register_scheme("qn", [&router](SchemeRequest request, Responder responder) {
    router->route_request(std::move(request), std::move(responder));
  });

  // Managed states, in their fixed order.
  auto api = std::make_shared<Api>(Api::make(release_api_settings()));
  states.manage("api", api);
  router = std::make_shared<Router>(app.runtime(), api.get(),
                                    [asset_server](const std::string& path, bool is_document) {
                                      return asset_server->serve(path, is_document);
                                    });
  program->desktop = std::make_unique<DesktopShell>(app, program->context);
  states.manage("shell", program->desktop->state());

  // Command handler: the access decision, then the table.
  program->commands = std::make_unique<CommandTable>(
      command_bodies(*program), [&states = program->states](std::string_view key) { return states.has(key); },
      [&app](Task<void> task) { app.runtime().spawn(std::move(task), "command"); });
  app.set_ipc_handler([p = program.get()](IpcCall call) {
    if (test_report_enabled()) {
      const std::string name = call.command, page = call.page_url;
      IpcReply inner = std::move(call.reply);
      call.reply = IpcReply([inner, name, page](bool ok, std::string payload) {
        test_report("ipc " + name + " from " + page + (ok ? " ok " : " err ") + payload);
        if (ok) {
          inner.resolve(Json::parse(payload));
        } else {
          inner.reject(std::move(payload));
        }
      });
    }
    dispatch_ipc_call(*p->context.authority, *p->commands, std::move(call));
  });

  const int code = app.run([p = program.get(), argc, argv] { return setup_app(*p, argc, argv); });
  app.stop_runtime();
  std::fflush(stdout);
  // Windows, web views and states go with the process; their destructors
  // would only race the threads of the web engine.
  std::_Exit(code);
}
