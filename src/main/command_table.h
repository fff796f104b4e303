#pragma once
// The program's own IPC commands: name matching, argument taking, the
// refusals made before a body runs, and where each body runs (synchronous
// commands on the calling main thread, in call order; web_check and
// update_check as tasks on the runtime).
//
// Bodies belong to their modules; `main` connects them by filling
// CommandBodies. A command whose body is not connected is not a command of
// this build: it is not handled, and the caller answers "not found".

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "platform/ipc_call.h"

namespace qn {

// Ordered: records keep the key order their writers give them.
using Json = nlohmann::ordered_json;

struct CommandBodies {
  // Web bundles (state "web").
  std::function<Status()> web_ready;
  std::function<Task<Result<Json>>()> web_check;
  std::function<Json()> web_status;
  // Program updates (state "updates").
  std::function<Task<Result<Json>>()> update_check;
  std::function<Json()> update_ready;
  std::function<Status()> update_install;
  // Now playing (state "presence"). The body reads the record once: a
  // malformed one is refused with a text that names the field and changes
  // nothing; a well-formed one is shown.
  std::function<Status(const Json&)> presence_set;
  std::function<void()> presence_clear;
  std::function<Json()> presence_status;
  // Links (state "links").
  std::function<std::vector<std::string>()> take_links;
  std::function<Status(const std::string& url)> open_in_browser;
  // Desktop (state "shell").
  std::function<Json()> desktop_info;
  std::function<void()> desktop_quit;
  std::function<void()> desktop_reported;
  std::function<void(const std::string& language)> desktop_language;
  std::function<Result<bool>(std::optional<bool> enabled)> desktop_autostart;
  std::function<Result<bool>(const std::string& day)> desktop_mark_active;
  std::function<Result<bool>(std::optional<bool> enabled)> desktop_close_to_tray;
};

class CommandTable {
 public:
  using HasState = std::function<bool(std::string_view key)>;
  using Spawn = std::function<void(Task<void>)>;

  CommandTable(CommandBodies bodies, HasState has_state, Spawn spawn)
      : bodies_(std::move(bodies)), has_state_(std::move(has_state)), spawn_(std::move(spawn)) {}

  // For a command of this build: answers the call (or hands it to a task
  // that will) and returns true. Otherwise returns false, leaving the call
  // unanswered for the caller.
  bool invoke(IpcCall& call);

  // The command's index in the table, or none. Case and length must match.
  static std::optional<std::size_t> match(std::string_view name);
  static const std::vector<std::string_view>& names();

 private:
  CommandBodies bodies_;
  HasState has_state_;
  Spawn spawn_;
};

// The refusal texts of the command layer.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view why);
std::string missing_state_text(std::string_view command, std::string_view key);

}  // namespace qn
