// Start-up of the program, in this order: fatal-error hooks, the built-in
// asset store, the application context on its builder thread, the
// application name, the framework (GTK, the web context), its plugins, the
// `qn` scheme, the managed states, the setup hook and the command handler,
// then the event loop until the program quits.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/end_deadline.h"
#include "common/fatal.h"
#include "common/file_read.h"
#include "common/paths.h"
#include "context/app_context.h"
#include "context/builtin_assets.h"
#include "context/command_access.h"
#include "desktop/close_to_tray.h"
#include "desktop/desktop_commands.h"
#include "links/app_link_host.h"
#include "links/deep_links.h"
#include "links/link_rules.h"
#include "links/links.h"
#include "links/start_links.h"
#include "main/command_table.h"
#include "main/crash_log.h"
#include "main/desktop_wiring.h"
#include "main/ipc_dispatch.h"
#include "main/media_wiring.h"
#include "main/state_store.h"
#include "main/test_report.h"
#include "main/update_wiring.h"
#include "media/mixer_names.h"
#include "media/now_playing.h"
#include "platform/gtk/gio_opener.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/network_resume_watch.h"
#include "platform/gtk/unix_single_instance.h"
#include "presence/now_playing_commands.h"
#include "presence/presence.h"
#include "presence/presence_worker.h"
#include "serve/api.h"
#include "serve/asset_server.h"
#include "serve/router.h"
#include "platform/scheme_exchange.h"
#include "updates/update_commands.h"
#include "web_updates/channel_check.h"
#include "web_updates/web.h"

namespace qn {
namespace {

constexpr std::string_view kMainUrl = "qn://localhost/";
// From the request to end to the process gone, whatever is stuck: the page's
// leave (GtkApp::kPageLeaveLimitMs), then the workers' stop with the blocking
// pool's grace, within it.
constexpr std::chrono::milliseconds kEndLimit{2'700};

// Everything a handler may reach: the application handle of the Parts.
struct Program {
  Program(AppContext c, GtkApp& a) : context(std::move(c)), app(a) {}
  AppContext context;
  GtkApp& app;
  StateStore states;
  std::unique_ptr<CommandTable> commands;
  std::unique_ptr<DesktopShell> desktop;
  std::unique_ptr<MediaWiring> media;
  GioOpener opener;
  std::unique_ptr<DeepLinks> deep_links;
  std::unique_ptr<AppLinkHost> link_host;
  std::unique_ptr<NetworkResumeWatch> network_watch;
  UpdateApp updates;
  std::string test_script;  // QN_TEST_SCRIPT's text, run after every page load
};

// What the web channel check reaches; made once `Web` is managed.
WebCheckEnv web_check_env(Program& program) {
  WebCheckEnv env;
  (void)program.states.get<Web>();  // fatal when it is not managed yet
  env.web = program.states.find<Web>();
  env.runtime = &program.app.runtime();
  env.program_version = program.context.package.version;
  env.updater_key = updater_pubkey(program.context.config);
  env.default_channel_url = release_settings().web_channel_url;
  env.run_in_main_page = [&app = program.app](std::string script) {
    app.main_thread().post([&app, script = std::move(script)]() mutable {
      if (app.window().exists()) app.window().evaluate_script(std::move(script));
    });
  };
  return env;
}

Task<Result<Json>> web_check_command(WebCheckEnv env) {
  auto status = co_await web_check(std::move(env));
  if (!status) co_return status.error();
  co_return Json::parse(to_json(*status));
}

// The web view's profile: its data beside the program's other data, its
// caches in the user's cache folder. None (a profile that keeps nothing)
// when either folder is unknown.
std::optional<WebProfileDirs> web_profile_dirs() {
  auto data = local_data_dir();
  auto cache = cache_dir();
  if (!data || !cache) return std::nullopt;
  return WebProfileDirs{*data / "webview", *cache / "webview"};
}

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
    Status s = web_ready(states.get<Web>());
    test_report("web_ready");
    return s;
  };
  b.web_status = [&states] { return Json::parse(to_json(web_status(states.get<Web>()))); };
  b.web_check = [&program] { return web_check_command(web_check_env(program)); };
  program.desktop->connect_commands(b);
  b.take_links = [&states] { return take_links(states.get<Links>()); };
  b.open_in_browser = [&program](const std::string& url) { return open_in_browser(program.opener, url); };
  b.presence_set = [&program, &states](const Json& value) -> Status {
    auto record = read_now_playing(value);
    if (!record) return record.error();
    presence_set(program.desktop->host(), states.get<Media>(), states.get<Presence>(), std::move(*record));
    return {};
  };
  b.presence_clear = [&program, &states] {
    presence_clear(program.desktop->host(), states.get<Media>(), states.get<Presence>());
  };
  b.presence_status = [&states] { return Json::parse(to_json(states.get<Presence>().status())); };
  connect_update_commands(b, program.updates);
  return b;
}

bool is_internal(const std::string& url) {
  auto parsed = Url::parse(url);
  return parsed && is_internal_url(*parsed);
}

bool is_page_content(const std::string& url) {
  auto parsed = Url::parse(url);
  return parsed && is_page_content_url(*parsed);
}

Status setup_app(Program& program, int argc, char** argv) {
  // 1. The web-bundle state, before any window exists.
  std::shared_ptr<Web> web = Web::load(*program.context.assets);
  program.states.manage("web", web);

  // 2. The warm-up request to the service, while the window loads.
  start_warm_up(program.app.runtime(), program.states.get<Api>());

  // 3. The links the program was started with, and those that come later.
  auto launched = start_links(*program.link_host, program.states.get<Links>(), *program.deep_links);
  if (!launched) return launched.error();

  // 4. The shell's records and launch facts, and the tray icon.
  if (Status shell = program.desktop->init(*launched); !shell) return shell;

  // 5. The periodic program-update check.
  start_update_task(program.updates);

  // 6. The periodic web channel check.
  program.app.runtime().spawn(web_update_task(web_check_env(program)), "web-update");

  if (auto stuck = test_stuck_file()) {
    program.app.runtime().spawn_blocking([file = *stuck] {
      test_report("blocking job waits on " + file);
      std::string ignored = read_whole_file(file).value_or(std::string());
    });
  }

  // 7.-9. Window "main".
  WindowOptions options;
  options.label = "main";
  options.url = std::string(kMainUrl);
  options.title = program.context.config.product_name;
  options.width = 1360;
  options.height = 860;
  options.min_width = 960;
  options.min_height = 640;
  options.visible = !start_hidden(program.desktop->host(), launched_with_autostart(argc, argv));
  options.icons = load_icon_group();
  options.background[0] = 5;
  options.background[1] = 5;
  options.background[2] = 6;
  options.background[3] = 255;
  if (auto folder = roaming_data_dir()) {
    options.restore = load_window_state(*folder);
    options.save_state = [folder = *folder](const WindowState& state) { save_window_state(folder, state); };
  }
  options.console_to_stdout = test_report_enabled();
  options.is_internal = is_internal;
  options.is_page_content = is_page_content;
  options.open_external = [&program](const std::string& url) {
    test_report("open external " + url);
    if (auto parsed = Url::parse(url)) open_external(program.opener, *parsed);
  };

  GtkMainWindow& window = program.app.window();
  // "hidden" means: the window exists and is not visible; a destroyed
  // window is not hidden.
  window.add_visibility_listener(
      [web, &window](bool visible) { web->set_main_window_hidden(window.exists() && !visible); });
  window.on_refused([](const std::string& url) { test_report("navigation refused " + url); });
  window.on_load_finished([&program] {
    test_report("loaded " + program.app.window().page_url());
    program.desktop->page_loaded();
    if (!program.test_script.empty()) program.app.window().evaluate_script(program.test_script);
  });
  if (Status made = program.app.create_window(std::move(options)); !made) return made;
  program.desktop->window_created();
  web->set_main_window_hidden(!window.is_visible());
  test_report(std::string("window main ") + (window.is_visible() ? "shown" : "hidden"));

  // 10. The media session of window "main", then its taskbar buttons.
  program.media->start_media_session(program.desktop->host());
  program.media->install_taskbar_hook(program.desktop->host());

  // Second starts that came during the start-up run now, in order.
  program.link_host->setup_done(*program.deep_links);
  return {};
}

}  // namespace
}  // namespace qn

int main(int argc, char** argv) {
  using namespace qn;
  // Before any thread or child process exists: the web engine's processes
  // inherit it, and the mixers show their streams under the product's name.
  name_audio_streams(kProductName, kAppIdentifier);
  mark_main_thread();
  install_fatal_handlers();
  install_crash_log_hook();

  std::shared_ptr<const BuiltinAssets> assets = builtin_assets();
  AppContext context = build_context_on_builder_thread(ContextInputs{assets, make_command_authority});
  set_app_user_model_id(context.config.identifier);

  // The deep-link facility reads the command line as it was given, before
  // GTK takes its own options out of it.
  const std::vector<std::string> args(argv, argv + argc);
  if (auto refused = link_refusal(deep_link_schemes(context.config), args)) {
    std::fprintf(stderr, "%s: %s\n", context.config.product_name.c_str(), refused->c_str());
  }

  // Single instance, before the display is opened: a later start hands its
  // command line to the running program and ends.
  std::unique_ptr<SingleInstance> instance;
  if (auto paths = instance_paths(context.config.identifier); !paths) {
    std::fprintf(stderr, "single instance unavailable, running alone: %s\n", paths.error().text.c_str());
  } else if (auto claim = claim_single_instance(*paths, this_start(argc, argv)); !claim) {
    std::fprintf(stderr, "%s: %s\n", context.config.product_name.c_str(), claim.error().text.c_str());
    const DeepLinks given(deep_link_schemes(context.config), args);
    if (given.current()) {
      for (const Url& link : *given.current()) {
        std::fprintf(stderr, "%s: the link was not taken: %s\n", context.config.product_name.c_str(),
                     link.href().c_str());
      }
    }
    return 1;
  } else if (claim->handed_over) {
    return 0;
  } else if (!claim->primary) {
    std::fprintf(stderr, "single instance unavailable, running alone: %s\n", claim->alone_because.c_str());
  } else {
    instance = std::move(claim->primary);
  }
  auto deep_links = std::make_unique<DeepLinks>(deep_link_schemes(context.config), args);

  GtkApp app(argc, argv, web_profile_dirs());
  auto program = std::make_unique<Program>(std::move(context), app);
  program->test_script = test_script();
  program->deep_links = std::move(deep_links);
  program->link_host = std::make_unique<AppLinkHost>(app.window());
  program->link_host->on_second_start_done([&app] {
    test_report(std::string("second start handled, window main ") + (app.window().is_visible() ? "shown" : "hidden"));
  });
  if (instance) {
    instance->listen(app.main_thread(), [p = program.get()](SecondStart start) {
      p->link_host->second_start(*p->deep_links, std::move(start));
    });
  }

  // The scheme before any web view exists. `Api` and `Web` are found when
  // a request comes: both exist before window "main" does.
  StateStore& states = program->states;
  auto asset_server = std::make_shared<AssetServer>(assets, [&states] { return states.find<Web>().get(); });
  std::shared_ptr<Router> router;
  app.register_scheme(
      "qn",
      [&router](SchemeRequest request, Responder responder) {
        router->route_request(std::move(request), std::move(responder));
      },
      std::string(kLocalOrigin));

  // Managed states, in their fixed order.
  ApiSettings api_settings = release_api_settings();
  if (auto origin = test_service_origin()) api_settings.service_origin = *origin;
  if (auto ca = test_ca_file()) api_settings.client.ca_file = *ca;
  api_settings.client.executor = app.runtime().executor();
  auto api = std::make_shared<Api>(Api::make(std::move(api_settings)));
  states.manage("api", api);
  // Pooled connections are likely dead after a network change or a resume:
  // the next request is not to wait on one.
  program->network_watch = std::make_unique<NetworkResumeWatch>([client = api->client] {
    client.drop_pooled_connections();
  });
  states.manage("links", std::make_shared<Links>());
  states.manage("presence", start_discord_presence(release_settings().discord_application_id));
  router = std::make_shared<Router>(app.runtime(), api.get(),
                                    [asset_server](const std::string& path, bool is_document) {
                                      return asset_server->serve(path, is_document);
                                    });
  program->desktop = std::make_unique<DesktopShell>(app, program->context);
  states.manage("shell", program->desktop->state());
  auto updates = std::make_shared<Updates>();
  states.manage("updates", updates);
  program->updates = make_update_app(app, program->desktop->host(), *updates, program->context, api->client);
  // A kill, Ctrl-C or the end of the session: the tray's quit.
  app.on_end_signals([p = program.get()] { desktop_quit(p->desktop->host()); });
  program->media = std::make_unique<MediaWiring>(app, *api);
  states.manage("media", program->media->state());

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
  }, std::string(kLocalOrigin));

  app.on_ending([&instance](int code) {
    test_report("ending");
    // First of the end: from here on a start runs as the program itself, so
    // its link is not handed to a program that will never show it.
    if (instance) instance->stop();
    end_process_after(kEndLimit, code,
                      std::string(kProductName) + ": something was still stuck on the way out; the program ends now");
  });
  const int code = app.run([p = program.get(), argc, argv] { return setup_app(*p, argc, argv); });
  if (instance) instance->stop();
  app.stop_runtime();
  program->media->close();
  std::fflush(stdout);
  // Windows, web views and states go with the process; their destructors
  // would only race the threads of the web engine.
  std::_Exit(code);
}
