// The command table and the IPC dispatch, with recording bodies.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>

#include "main/command_table.h"
#include "main/ipc_dispatch.h"
#include "main/state_store.h"

namespace qn {
namespace {

// Drives the command table and the IPC dispatch without a window. A call made by make_call carries
// a reply that writes into an Answer, and Recorder supplies bodies that log each run. The access
// decision, made only on the way through dispatch_ipc_call, comes first; the table then checks
// state and arguments before the body's result goes to the reply. Tests read the Answer for what
// the page would get and the log for whether a body was reached. A Recorder must outlive its
// table, because the bodies and the state check point back to it.
struct Answer {
  bool done = false;
  bool ok = false;
  std::string payload;
};

// A call whose answer lands in `answer` (shared, so async answers are safe).
IpcCall make_call(std::string command, Json args, std::shared_ptr<Answer> answer,
                  std::string page = "qn://localhost/") {
  IpcCall call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.page_url = std::move(page);
  call.window_label = "main";
  call.webview_label = "main";
  call.reply = IpcReply([answer](bool ok, std::string payload) {
    answer->done = true;
    answer->ok = ok;
    answer->payload = std::move(payload);
  });
  return call;
}

// Every body records its name and inputs; results are fixed.
struct Recorder {
  std::vector<std::string> runs;
  // The keys that the state check in table() reports as present. The set is read at each check,
  // not copied, so erasing a key makes the commands that need it refuse.
  std::set<std::string> states = {"web", "updates", "presence", "links", "shell"};

  // web_check and update_check stay unset here, because their bodies are coroutines that need a
  // runtime; the test of the async commands fills them in.
  CommandBodies bodies() {
    CommandBodies b;
    b.web_ready = [this] {
      runs.push_back("web_ready");
      return Status{};
    };
    b.web_status = [this] { runs.push_back("web_status"); return Json{{"version", "1"}}; };
    b.update_ready = [this] { runs.push_back("update_ready"); return Json(nullptr); };
    b.update_install = [this]() -> Status { runs.push_back("update_install"); return make_error("No update is ready"); };
    // Checks its input before it logs, so a refused value leaves no trace in `runs`. Null is not
    // an object and takes the same way out as an object without a title.
    b.presence_set = [this](const Json& j) -> Status {
      if (!j.is_object() || !j.contains("title")) return make_error("missing field `title`");
      runs.push_back("presence_set " + j.at("title").get<std::string>());
      return {};
    };
    b.presence_clear = [this] { runs.push_back("presence_clear"); };
    b.presence_status = [this] { runs.push_back("presence_status"); return Json{{"connected", false}}; };
    b.take_links = [this] { runs.push_back("take_links"); return std::vector<std::string>{"qnvarnolt://a"}; };
    b.open_in_browser = [this](const std::string& url) -> Status {
      runs.push_back("open_in_browser " + url);
      return {};
    };
    b.desktop_info = [this] { runs.push_back("desktop_info"); return Json::object(); };
    b.desktop_quit = [this] { runs.push_back("desktop_quit"); };
    b.desktop_reported = [this] { runs.push_back("desktop_reported"); };
    b.desktop_language = [this](const std::string& l) { runs.push_back("desktop_language " + l); };
    // The answer is false both for no value and for false, so only the logged text shows which of
    // the two the table passed in.
    b.desktop_autostart = [this](std::optional<bool> e) -> Result<bool> {
      runs.push_back("desktop_autostart " + std::string(e ? (*e ? "true" : "false") : "none"));
      return e.value_or(false);
    };
    b.desktop_mark_active = [this](const std::string& d) -> Result<bool> {
      runs.push_back("desktop_mark_active " + d);
      return true;
    };
    // Returns true whatever came in, so that the answer cannot pass for an echo of the argument:
    // `enabled` false still expects true.
    b.desktop_close_to_tray = [this](std::optional<bool> e) {
      runs.push_back("desktop_close_to_tray " + std::string(e ? (*e ? "true" : "false") : "none"));
      return true;
    };
    return b;
  }

  // `spawn` is needed for bodies that return a Task; the tests that leave it out invoke none of
  // those.
  CommandTable table(CommandBodies b, CommandTable::Spawn spawn = nullptr) {
    return CommandTable(std::move(b), [this](std::string_view key) { return states.count(std::string(key)) > 0; },
                        std::move(spawn));
  }
};

TEST(CommandTable, MatchesExactNamesOnly) {
  for (auto name : CommandTable::names()) EXPECT_TRUE(CommandTable::match(name)) << name;
  // A command added to or removed from the table has to change this number too.
  EXPECT_EQ(CommandTable::names().size(), 18u);
  for (const char* name : {"Web_ready", "web_ready ", " web_ready", "web_read", "WEB_STATUS", "desktop_close_to_tray_",
                           "plugin:window|title", "", "take_link"}) {
    EXPECT_FALSE(CommandTable::match(name)) << name;
  }
}

TEST(CommandTable, RunsBodiesAndAnswersTheirResults) {
  Recorder rec;
  CommandTable table = rec.table(rec.bodies());
  struct Case {
    const char* command;
    Json args;
    bool ok;
    std::string payload;
    std::string run;
  };
  // A body without a result answers the JSON text null, while an error goes out as bare text
  // without quotes. For an optional argument a missing key and an explicit null mean the same, no
  // value, and an unknown key such as `extra` is ignored.
  const Case cases[] = {
      {"web_ready", Json::object(), true, "null", "web_ready"},
      {"web_status", Json::object(), true, R"({"version":"1"})", "web_status"},
      {"take_links", Json::object(), true, R"(["qnvarnolt://a"])", "take_links"},
      {"update_install", Json::object(), false, "No update is ready", "update_install"},
      {"open_in_browser", {{"url", "https://a.example/"}}, true, "null", "open_in_browser https://a.example/"},
      {"desktop_language", {{"language", "en"}}, true, "null", "desktop_language en"},
      {"desktop_autostart", Json::object(), true, "false", "desktop_autostart none"},
      {"desktop_autostart", {{"enabled", nullptr}}, true, "false", "desktop_autostart none"},
      {"desktop_autostart", {{"enabled", true}}, true, "true", "desktop_autostart true"},
      {"desktop_close_to_tray", {{"enabled", false}}, true, "true", "desktop_close_to_tray false"},
      {"desktop_mark_active", {{"day", "2026-01-02"}, {"extra", 1}}, true, "true", "desktop_mark_active 2026-01-02"},
      {"presence_set", {{"nowPlaying", {{"title", "A"}}}}, true, "null", "presence_set A"},
      {"desktop_quit", Json::object(), true, "null", "desktop_quit"},
  };
  for (const auto& c : cases) {
    rec.runs.clear();
    auto answer = std::make_shared<Answer>();
    IpcCall call = make_call(c.command, c.args, answer);
    EXPECT_TRUE(table.invoke(call)) << c.command;
    EXPECT_TRUE(answer->done) << c.command;
    EXPECT_EQ(answer->ok, c.ok) << c.command;
    EXPECT_EQ(answer->payload, c.payload) << c.command;
    // The whole log is compared, so a body that runs twice, or a second body that runs as well,
    // fails the row.
    EXPECT_EQ(rec.runs, std::vector<std::string>{c.run}) << c.command;
  }
}

TEST(CommandTable, RefusesBeforeTheBodyRuns) {
  Recorder rec;
  CommandTable table = rec.table(rec.bodies());
  struct Case {
    const char* command;
    Json args;
    std::string text;
  };
  // The rows cover an absent key, a value of the wrong type and a value that the body itself turns
  // down. An array has no keys, so it counts as a missing key, and `URL` does not stand in for
  // `url`. Null is refused for the required `language`, although the optional `enabled` accepts
  // it.
  const Case cases[] = {
      {"presence_set", Json::object(), "command presence_set missing required key nowPlaying"},
      {"presence_set", {{"nowPlaying", {{"artist", "B"}}}},
       "invalid args `nowPlaying` for command `presence_set`: missing field `title`"},
      {"presence_set", {{"nowPlaying", nullptr}}, "invalid args `nowPlaying` for command `presence_set`: missing field `title`"},
      {"desktop_language", {{"language", 5}}, "invalid args `language` for command `desktop_language`: expected a text, got a number"},
      {"desktop_language", {{"language", nullptr}}, "invalid args `language` for command `desktop_language`: expected a text, got null"},
      {"desktop_language", Json::array(), "command desktop_language missing required key language"},
      {"desktop_autostart", {{"enabled", "yes"}}, "invalid args `enabled` for command `desktop_autostart`: expected a boolean, got a text"},
      {"desktop_close_to_tray", {{"enabled", 1}}, "invalid args `enabled` for command `desktop_close_to_tray`: expected a boolean, got a number"},
      {"open_in_browser", {{"URL", "https://a.example/"}}, "command open_in_browser missing required key url"},
      {"desktop_mark_active", Json::object(), "command desktop_mark_active missing required key day"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<Answer>();
    IpcCall call = make_call(c.command, c.args, answer);
    // True means that the call was answered, not that it succeeded: a refusal counts as handled
    // too.
    EXPECT_TRUE(table.invoke(call)) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    EXPECT_EQ(answer->payload, c.text) << c.command;
  }
  EXPECT_TRUE(rec.runs.empty());
}

TEST(CommandTable, MissingStateRefusesInInputOrder) {
  Recorder rec;
  rec.states.erase("shell");
  CommandTable table = rec.table(rec.bodies());
  // The state comes before the page argument, so its refusal wins.
  auto answer = std::make_shared<Answer>();
  IpcCall call = make_call("desktop_language", Json::object(), answer);
  EXPECT_TRUE(table.invoke(call));
  EXPECT_EQ(answer->payload, missing_state_text("desktop_language", "shell"));
  EXPECT_TRUE(rec.runs.empty());
}

TEST(CommandTable, UnconnectedBodyIsNotHandled) {
  Recorder rec;
  CommandBodies b = rec.bodies();
  // An empty function marks a command that is not connected. invoke() then returns false and
  // leaves the reply unused, so answering is left to the caller. `done` has to be read while
  // `call` still exists, because an unanswered reply rejects when it is dropped.
  b.presence_status = nullptr;
  CommandTable table = rec.table(std::move(b));
  auto answer = std::make_shared<Answer>();
  IpcCall call = make_call("presence_status", Json::object(), answer);
  EXPECT_FALSE(table.invoke(call));
  EXPECT_FALSE(answer->done);
}

TEST(CommandTable, AsyncCommandsAnswerFromTheirTaskWhileSyncOnesAnswerAtOnce) {
  Runtime runtime;
  Recorder rec;
  CommandBodies b = rec.bodies();
  // Holds web_check back until the test counts down. Without it the check could finish before
  // web_status is invoked, and the test would no longer show that a sync command is answered while
  // an async one waits.
  std::latch gate(1);
  // The captures live in this closure, not in the coroutine's frame, so the table that owns the
  // closure must exist for as long as the task runs. The test waits for the answer before it
  // leaves.
  b.web_check = [&runtime, &gate]() -> Task<Result<Json>> {
    co_await runtime.blocking([&gate] { gate.wait(); });
    co_return Json{{"version", "2"}};
  };
  b.update_check = []() -> Task<Result<Json>> { co_return make_error("check failed: offline"); };
  CommandTable table = rec.table(std::move(b), [&runtime](Task<void> t) { runtime.spawn(std::move(t)); });

  // A reply that also wakes the test.
  const auto waking = [](std::shared_ptr<Answer> answer, std::promise<void>& woken) {
    return IpcReply([answer, &woken](bool ok, std::string payload) {
      answer->ok = ok;
      answer->payload = std::move(payload);
      // Must come last: the waiting thread may read the answer as soon as it wakes, and only what
      // was written before set_value() is sure to be visible to it. A promise can be set only
      // once, so each reply needs its own.
      woken.set_value();
    });
  };
  std::promise<void> checked, updated;
  auto check = std::make_shared<Answer>();
  IpcCall call = make_call("web_check", Json::object(), check);
  call.reply = waking(check, checked);
  EXPECT_TRUE(table.invoke(call));

  auto status = std::make_shared<Answer>();
  IpcCall sync = make_call("web_status", Json::object(), status);
  EXPECT_TRUE(table.invoke(sync));
  EXPECT_TRUE(status->done);  // answered while the check still waits

  gate.count_down();
  checked.get_future().wait();
  EXPECT_TRUE(check->ok);
  EXPECT_EQ(check->payload, R"({"version":"2"})");

  auto update = std::make_shared<Answer>();
  IpcCall u = make_call("update_check", Json::object(), update);
  u.reply = waking(update, updated);
  EXPECT_TRUE(table.invoke(u));
  updated.get_future().wait();
  EXPECT_FALSE(update->ok);
  EXPECT_EQ(update->payload, "check failed: offline");
  // Locals go in reverse order, so the runtime would outlive the table, the latch and the promises
  // that its tasks refer to. It is stopped here while all of them still exist.
  runtime.stop();
}

TEST(IpcDispatch, AccessDecisionComesFirst) {
  Recorder rec;
  CommandTable table = rec.table(rec.bodies());
  const auto authority = make_command_authority();
  struct Case {
    const char* command;
    const char* page;
    bool ok;
    std::string payload;
  };
  const Case cases[] = {
      {"web_ready", "qn://localhost/", true, "null"},
      {"web_ready", "https://embed.example/", false, not_allowed_text("web_ready")},
      {"web_ready", "qn://localhost:81/", false, not_allowed_text("web_ready")},
      {"no_such_thing", "qn://localhost/", false, not_found_text("no_such_thing")},
      {"Web_ready", "qn://localhost/", false, not_found_text("Web_ready")},
      {"plugin:window|title", "qn://localhost/", false, not_found_text("title")},
      {"plugin:window|set_title", "qn://localhost/", false, not_allowed_text("plugin:window|set_title")},
  };
  for (const auto& c : cases) {
    rec.runs.clear();
    auto answer = std::make_shared<Answer>();
    dispatch_ipc_call(*authority, table, make_call(c.command, Json::object(), answer, c.page));
    EXPECT_TRUE(answer->done) << c.command;
    EXPECT_EQ(answer->ok, c.ok) << c.command << " " << c.page;
    EXPECT_EQ(answer->payload, c.payload) << c.command << " " << c.page;
    // A refused call must not reach its body at all; a refusal sent after the body had run would
    // fail here.
    EXPECT_EQ(rec.runs.size(), c.ok ? 1u : 0u) << c.command;
  }
}

TEST(IpcReply, AnswersOnceAndRejectsWhenDropped) {
  auto answer = std::make_shared<Answer>();
  int sends = 0;
  {
    IpcReply reply([answer, &sends](bool ok, std::string payload) {
      ++sends;
      answer->ok = ok;
      answer->payload = std::move(payload);
    });
    reply.resolve(Json{{"a", 1}});
    // The first answer wins: this one must change neither the count nor the stored result.
    reply.reject("late");
  }
  EXPECT_EQ(sends, 1);
  EXPECT_TRUE(answer->ok);
  {
    // Destroyed at the end of the block without an answer, which has to reject so that the page is
    // not left waiting. `ok` is still true from the reply before, so its change to false shows
    // that this one was sent.
    IpcReply dropped([answer](bool ok, std::string payload) {
      answer->ok = ok;
      answer->payload = std::move(payload);
    });
  }
  EXPECT_FALSE(answer->ok);
  EXPECT_FALSE(answer->payload.empty());
}

TEST(IpcReply, TextsReachThePageAsValidUtf8) {
  // A stray byte (from a manifest, a file name, a server) is replaced; the
  // rest of the text stays, where the page would otherwise get "".
  struct Case {
    bool ok;
    std::string sent;
    std::string payload;
  };
  // The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that the text ends too
  // early. Each turns into one replacement character, EF BF BD. The last row goes through
  // resolve(), so its text also gets JSON quotes.
  const Case cases[] = {
      {false, "bundle 17 refused: bad \xff name \xc3", "bundle 17 refused: bad \xEF\xBF\xBD name \xEF\xBF\xBD"},
      {false, "no change \xE0\xB8\x81", "no change \xE0\xB8\x81"},  // valid Thai stays as it is
      {true, "note \xfe", "\"note \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<Answer>();
    IpcReply reply([answer](bool ok, std::string payload) {
      answer->ok = ok;
      answer->payload = std::move(payload);
    });
    if (c.ok) {
      reply.resolve(Json(c.sent));
    } else {
      reply.reject(c.sent);
    }
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->payload, c.payload);
  }
}

struct Alpha {
  int v = 1;
};
// Is never put into the store, so find() gives null for it and get() is fatal.
struct Beta {};

TEST(StateStoreDeath, DoubledOrMissingStateIsFatal) {
  StateStore store;
  store.manage("alpha", std::make_shared<Alpha>());
  EXPECT_TRUE(store.has("alpha"));
  EXPECT_EQ(store.get<Alpha>().v, 1);
  EXPECT_EQ(store.find<Beta>(), nullptr);
  // EXPECT_DEATH runs its statement in a child process, so the store and the main-thread mark of
  // this process stay as they were. The new key `alpha2` does not help: a second object of a type
  // already held is fatal.
  EXPECT_DEATH(
      {
        mark_main_thread();
        store.manage("alpha2", std::make_shared<Alpha>());
      },
      "already managed");
  EXPECT_DEATH(
      {
        mark_main_thread();
        (void)store.get<Beta>();
      },
      "before it is managed");
}

}  // namespace
}  // namespace qn
