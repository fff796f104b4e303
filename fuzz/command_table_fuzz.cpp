// Calls of the page through the IPC bridge: the command name, the calling
// page's URL and window label (one line each), then the arguments as JSON.
// Every call passes the access decision and the command table; whatever it
// holds, it gets exactly one answer, and a result is JSON.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/command_access.h"
#include "fuzz_check.h"
#include "main/command_table.h"
#include "main/ipc_dispatch.h"

namespace {

// Bodies that answer like the real ones but touch nothing.
qn::CommandBodies quiet_bodies() {
  using qn::Json;
  qn::CommandBodies b;
  auto check = []() -> qn::Task<qn::Result<Json>> { co_return Json{{"available", false}}; };
  b.web_ready = [] { return qn::Status{}; };
  b.web_check = check;
  b.web_status = [] { return Json{{"version", "1.0.0"}}; };
  b.update_check = check;
  b.update_ready = [] { return Json(nullptr); };
  b.update_install = []() -> qn::Status { return qn::make_error("No update is ready"); };
  b.presence_set = [](const Json& j) -> qn::Status {
    if (!j.is_object()) return qn::make_error("invalid type: expected a map");
    return {};
  };
  b.presence_clear = [] {};
  b.presence_status = [] { return Json{{"connected", false}}; };
  b.take_links = [] { return std::vector<std::string>{"qnvarnolt://a"}; };
  b.open_in_browser = [](const std::string&) -> qn::Status { return {}; };
  b.desktop_info = [] { return Json::object(); };
  b.desktop_quit = [] {};
  b.desktop_reported = [] {};
  b.desktop_language = [](const std::string&) {};
  b.desktop_autostart = [](std::optional<bool> e) -> qn::Result<bool> { return e.value_or(false); };
  b.desktop_mark_active = [](const std::string&) -> qn::Result<bool> { return true; };
  b.desktop_close_to_tray = [](std::optional<bool>) { return true; };
  return b;
}

std::string_view take_line(std::string_view& rest) {
  const auto lf = rest.find('\n');
  const std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto authority = qn::make_command_authority();
  std::string_view rest(reinterpret_cast<const char*>(data), size);

  struct Answers {
    int count = 0;
    bool ok = false;
    std::string payload;
  };
  auto answers = std::make_shared<Answers>();
  std::vector<qn::Task<void>> spawned;
  {
    qn::IpcCall call;
    call.command = std::string(take_line(rest));
    call.page_url = std::string(take_line(rest));
    call.window_label = std::string(take_line(rest));
    call.webview_label = call.window_label;
    call.args = qn::Json::parse(rest, nullptr, /*allow_exceptions=*/false);
    if (call.args.is_discarded()) call.args = qn::Json::object();
    call.reply = qn::IpcReply([answers](bool ok, std::string payload) {
      ++answers->count;
      answers->ok = ok;
      answers->payload = std::move(payload);
    });

    qn::CommandTable table(
        quiet_bodies(), [](std::string_view key) { return key != "updates"; },
        [&spawned](qn::Task<void> task) { spawned.push_back(std::move(task)); });
    qn::dispatch_ipc_call(*authority, table, std::move(call));
  }
  // A task never run drops its reply, which then answers for it.
  spawned.clear();
  QN_FUZZ_CHECK(answers->count == 1);
  if (answers->ok) QN_FUZZ_CHECK(!qn::Json::parse(answers->payload, nullptr, false).is_discarded());
  return 0;
}
