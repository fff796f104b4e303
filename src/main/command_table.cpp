/*
 * Dispatches the page's calls to the program's command bodies. A call's name is looked up in a
 * fixed table, its inputs are checked in the table's order, and then the body runs and its result
 * becomes the reply. Quick bodies run in place, while the two check commands run as spawned tasks
 * that answer later. The table, the index names, the connection test and the final switch describe
 * the same commands and must change together.
 */
#include "main/command_table.h"

#include <array>
#include <utility>

namespace qn {
namespace {

// How an input is obtained. kState takes nothing from the page but requires that a named state
// exists; the others read a page argument, and kOptionalBool is the one that may be missing.
enum class In { kState, kText, kOptionalBool, kNowPlaying };

struct CommandInput {
  In kind;
  // The name of a state for kState, otherwise the key in the page's arguments.
  std::string_view key;
};

struct CommandEntry {
  std::string_view name;
  std::vector<CommandInput> inputs;  // the application handle is always there and not listed
};

// In the order of CommandBodies.
const std::array<CommandEntry, 18>& entries() {
  static const std::array<CommandEntry, 18> kEntries = {{
      {"web_ready", {{In::kState, "web"}}},
      {"web_check", {}},
      {"web_status", {{In::kState, "web"}}},
      {"update_check", {}},
      {"update_ready", {{In::kState, "updates"}}},
      {"update_install", {{In::kState, "updates"}}},
      {"presence_set", {{In::kState, "presence"}, {In::kNowPlaying, "nowPlaying"}}},
      {"presence_clear", {{In::kState, "presence"}}},
      {"presence_status", {{In::kState, "presence"}}},
      {"take_links", {{In::kState, "links"}}},
      {"open_in_browser", {{In::kText, "url"}}},
      {"desktop_info", {{In::kState, "shell"}}},
      {"desktop_quit", {}},
      {"desktop_reported", {{In::kState, "shell"}}},
      {"desktop_language", {{In::kState, "shell"}, {In::kText, "language"}}},
      {"desktop_autostart", {{In::kOptionalBool, "enabled"}}},
      {"desktop_mark_active", {{In::kState, "shell"}, {In::kText, "day"}}},
      {"desktop_close_to_tray", {{In::kOptionalBool, "enabled"}}},
  }};
  return kEntries;
}

// Positions in entries(), so both lists must keep the same order: kTakeLinks is 9 and entries()[9]
// is "take_links". A command inserted in one list alone would send later names to the wrong
// bodies.
enum Index : std::size_t {
  kWebReady,
  kWebCheck,
  kWebStatus,
  kUpdateCheck,
  kUpdateReady,
  kUpdateInstall,
  kPresenceSet,
  kPresenceClear,
  kPresenceStatus,
  kTakeLinks,
  kOpenInBrowser,
  kDesktopInfo,
  kDesktopQuit,
  kDesktopReported,
  kDesktopLanguage,
  kDesktopAutostart,
  kDesktopMarkActive,
  kDesktopCloseToTray,
};

// Words for the "got ..." part of a refusal. The library has separate types for signed, unsigned
// and floating numbers, and all three reach the default.
const char* json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

// The page arguments once taken; only the fields of the command are set.
struct Taken {
  std::string text;
  std::optional<bool> flag;
  // Not a copy: it stays valid while the call's arguments live, which is enough because the body
  // that reads it runs before invoke returns.
  const Json* record = nullptr;  // in the call's arguments
  std::string_view record_key;
};

// A body that was left unset counts as no command at all, so invoke can decline the call instead
// of calling an empty std::function, which would throw.
bool connected(const CommandBodies& b, std::size_t i) {
  switch (i) {
    case kWebReady: return bool(b.web_ready);
    case kWebCheck: return bool(b.web_check);
    case kWebStatus: return bool(b.web_status);
    case kUpdateCheck: return bool(b.update_check);
    case kUpdateReady: return bool(b.update_ready);
    case kUpdateInstall: return bool(b.update_install);
    case kPresenceSet: return bool(b.presence_set);
    case kPresenceClear: return bool(b.presence_clear);
    case kPresenceStatus: return bool(b.presence_status);
    case kTakeLinks: return bool(b.take_links);
    case kOpenInBrowser: return bool(b.open_in_browser);
    case kDesktopInfo: return bool(b.desktop_info);
    case kDesktopQuit: return bool(b.desktop_quit);
    case kDesktopReported: return bool(b.desktop_reported);
    case kDesktopLanguage: return bool(b.desktop_language);
    case kDesktopAutostart: return bool(b.desktop_autostart);
    case kDesktopMarkActive: return bool(b.desktop_mark_active);
    case kDesktopCloseToTray: return bool(b.desktop_close_to_tray);
    default: return false;
  }
}

// Both parameters are taken by value so that the coroutine's frame owns them. The body may suspend
// after invoke has returned, and by then a reference to the call's reply could dangle; a lambda's
// captures must also outlive the task it started.
Task<void> answer_from_task(std::function<Task<Result<Json>>()> body, IpcReply reply) {
  Result<Json> result = co_await body();
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error().text);
  }
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// For example, desktop_language with language 5 gives "invalid args `language` for command
// `desktop_language`: expected a text, got a number".
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

std::string missing_state_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " needs the state `" + std::string(key) + "`, which is not managed";
}

const std::vector<std::string_view>& CommandTable::names() {
  // Collected once from the table on first use. The views point at string literals, so they stay
  // valid for the whole run.
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> out;
    for (const auto& s : entries()) out.push_back(s.name);
    return out;
  }();
  return kNames;
}

std::optional<std::size_t> CommandTable::match(std::string_view name) {
  // The shortest name, "web_ready", has 9 characters and the longest, "desktop_close_to_tray", has
  // 21, so other lengths skip the search. A new name outside this range would not be found until
  // the bounds are widened.
  if (name.size() < 9 || name.size() > 21) return std::nullopt;
  const auto& all = entries();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == name) return i;
  }
  return std::nullopt;
}

// False means that the call is not one of these commands, or has no body, and that no reply was
// sent, so the caller still has to deal with it. True means that it was handled here: answered,
// refused, or given to a task that will answer.
bool CommandTable::invoke(IpcCall& call) {
  const auto index = match(call.command);
  if (!index || !connected(bodies_, *index)) return false;
  const CommandEntry& entry = entries()[*index];
  const std::string_view name = entry.name;

  // Inputs in the table's order; the first that cannot be taken refuses the
  // call before anything runs.
  Taken taken;
  static const Json kNoArgs = Json::object();
  // Arguments that are not an object count as an empty one. A required key is then reported as
  // missing, and commands without page arguments still run.
  const Json& args = call.args.is_object() ? call.args : kNoArgs;
  for (const CommandInput& in : entry.inputs) {
    if (in.kind == In::kState) {
      // Without a state test installed, no state counts as managed and the call is refused.
      if (!has_state_ || !has_state_(in.key)) {
        call.reply.reject(missing_state_text(name, in.key));
        return true;
      }
      continue;
    }
    const auto found = args.find(in.key);
    const bool absent = found == args.end();
    switch (in.kind) {
      case In::kText:
        if (absent) {
          call.reply.reject(missing_key_text(name, in.key));
          return true;
        }
        if (!found->is_string()) {
          call.reply.reject(invalid_arg_text(name, in.key, std::string("expected a text, got ") + json_kind(*found)));
          return true;
        }
        taken.text = found->get<std::string>();
        break;
      case In::kOptionalBool:
        // Absent and null both leave the flag empty, so the body can tell "not given" from false.
        if (absent || found->is_null()) break;
        if (!found->is_boolean()) {
          call.reply.reject(
              invalid_arg_text(name, in.key, std::string("expected a boolean, got ") + json_kind(*found)));
          return true;
        }
        taken.flag = found->get<bool>();
        break;
      case In::kNowPlaying: {
        // Absence alone is refused here. A null or a wrongly shaped record goes on to the body,
        // whose error is worded as an invalid argument below.
        if (absent) {
          call.reply.reject(missing_key_text(name, in.key));
          return true;
        }
        // Read by the body itself, so the record is parsed once.
        taken.record = &*found;
        taken.record_key = in.key;
        break;
      }
      // State inputs were dealt with before the lookup; the case keeps the switch complete.
      case In::kState: break;
    }
  }

  const IpcReply& reply = call.reply;
  // A command with no value to return answers null on success, so the page's call still completes.
  auto finish = [&reply](const Status& s) {
    if (s) {
      reply.resolve(nullptr);
    } else {
      reply.reject(s.error().text);
    }
  };
  auto finish_bool = [&reply](const Result<bool>& r) {
    if (r) {
      reply.resolve(*r);
    } else {
      reply.reject(r.error().text);
    }
  };
  auto spawn_body = [this, &reply](const std::function<Task<Result<Json>>()>& body) {
    // The copies are made here, while the call is still alive; the reply follows when the task
    // ends.
    spawn_(answer_from_task(body, reply));
  };

  const CommandBodies& b = bodies_;
  switch (*index) {
    case kWebReady: finish(b.web_ready()); break;
    case kWebCheck: spawn_body(b.web_check); break;
    case kWebStatus: reply.resolve(b.web_status()); break;
    case kUpdateCheck: spawn_body(b.update_check); break;
    case kUpdateReady: reply.resolve(b.update_ready()); break;
    case kUpdateInstall: finish(b.update_install()); break;
    case kPresenceSet:
      // The body's error concerns the record itself, so it is wrapped with the key and command
      // name, unlike the errors passed on unchanged by finish.
      if (Status shown = b.presence_set(*taken.record); shown) {
        reply.resolve(nullptr);
      } else {
        reply.reject(invalid_arg_text(name, taken.record_key, shown.error().text));
      }
      break;
    case kPresenceClear: b.presence_clear(); reply.resolve(nullptr); break;
    case kPresenceStatus: reply.resolve(b.presence_status()); break;
    case kTakeLinks: reply.resolve(b.take_links()); break;
    case kOpenInBrowser: finish(b.open_in_browser(taken.text)); break;
    case kDesktopInfo: reply.resolve(b.desktop_info()); break;
    // Answered before the body runs, the reverse of the other commands, so the reply is handed
    // over before quitting begins.
    case kDesktopQuit: reply.resolve(nullptr); b.desktop_quit(); break;
    case kDesktopReported: b.desktop_reported(); reply.resolve(nullptr); break;
    case kDesktopLanguage: b.desktop_language(taken.text); reply.resolve(nullptr); break;
    case kDesktopAutostart: finish_bool(b.desktop_autostart(taken.flag)); break;
    case kDesktopMarkActive: finish_bool(b.desktop_mark_active(taken.text)); break;
    case kDesktopCloseToTray: finish_bool(b.desktop_close_to_tray(taken.flag)); break;
    default: return false;
  }
  return true;
}

}  // namespace qn
