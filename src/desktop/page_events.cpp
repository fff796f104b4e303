/*
 * Raises events in the page by building a line of script and posting it to the main thread, where
 * the window evaluates it. The three senders differ only in event name and detail.
 */
#include "desktop/page_events.h"

#include "common/json_write.h"
#include "desktop/shell_host.h"

namespace qn {

std::string page_event_script(std::string_view event, std::string_view detail) {
  std::string script = "window.dispatchEvent(new CustomEvent('";
  // The name goes in unescaped, so it must hold no quote or backslash; only the detail is made a
  // literal.
  script += event;
  script += "',{detail:";
  script += json::script_string_literal(detail);
  script += "}))";
  return script;
}

namespace {

void send_page_event(ShellHost& app, std::string_view event, std::string_view detail) {
  std::string script = page_event_script(event, detail);
  ShellHost* host = &app;
  // The host outlives the main loop, so the posted work may keep a pointer.
  app.main_thread().post([host, script = std::move(script)]() mutable {
    // Looked up when the work runs, since the window may be gone by then.
    if (WindowHost& window = host->window(); window.exists()) window.evaluate_script(std::move(script));
  });
}

}  // namespace

void send_media_event(ShellHost& app, std::string_view action) { send_page_event(app, kMediaEvent, action); }

void send_feature_event(ShellHost& app, std::string_view feature) {
  send_page_event(app, kFeatureEvent, feature);
}

void send_tray_event(ShellHost& app) {
  send_page_event(app, kTrayEvent, app.tray().has_tray_host() ? "present" : "absent");
}

}  // namespace qn
