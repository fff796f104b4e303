/*
 * Drives a started shell through the ways a user or page can change it: reports of what plays,
 * tray menu and icon, closing the window, and the desktop commands. Each action is followed
 * through its effects: the state in Shell, the file on disk, the tray menu and the script sent to
 * the page. The fakes record these at once, so a test clears their lists, acts, and compares
 * exactly what was added. A change is saved before it is shown, so a failed save must leave the
 * rest as it was. The last test swaps in a queueing main thread to show when page events really
 * run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/file_read.h"
#include "desktop/close_to_tray.h"
#include "desktop/desktop_commands.h"
#include "desktop/page_events.h"
#include "desktop/records.h"
#include "desktop/shell.h"
#include "desktop/switches.h"
#include "desktop/tray.h"
#include "fake_shell_host.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using Kind = TrayMenuEntry::Kind;

// Expected scripts for the two event names. The literal text is fixed in the PageEvents test, so
// the other tests can compare by detail alone.
std::string media(std::string_view d) { return page_event_script("qn:desktop-media", d); }
std::string feature(std::string_view d) { return page_event_script("qn:desktop-feature", d); }

// For tests that build their own host and so cannot use the fixture's play.
void play_on(test::FakeShellHost& a, bool paused = false) {
  a.shell().set_now_playing(a, NowPlayingTriple{"Song", "Band", paused});
}

// Gives each test an empty data folder and a shell started from the icon, so install.json exists
// when the body begins and settings.json does not.
class ShellOps : public ::testing::Test {
 protected:
  // A failed init is fatal here, and the test body is then skipped.
  void SetUp() override { ASSERT_TRUE(app.shell().init(app, false)); }
  Shell& shell() { return app.shell(); }
  void play(std::string title = "Song", std::string artist = "Band", bool paused = false) {
    shell().set_now_playing(app, NowPlayingTriple{std::move(title), std::move(artist), paused});
  }
  // None when there is no settings.json. The text is expected to parse, as the error case is not
  // checked.
  std::optional<Settings> saved_settings() {
    auto text = read_whole_file(tmp.path() / kSettingsFile);
    if (!text) return std::nullopt;
    return *read_settings(*text);
  }
  // Must stay before app, which is built from its path; it is also destroyed after app, so the
  // folder outlasts the shell.
  test::TempDir tmp;
  test::FakeShellHost app{tmp.path()};
};

// Both commands have to save first and take over the new value only on success. Otherwise memory,
// menu and page would show a choice that is gone at the next start.
TEST_F(ShellOps, AChangeThatCannotBeSavedFailsAndChangesNothing) {
  // settings.json a folder, install.json a folder: neither can be replaced.
  std::filesystem::create_directories(tmp.path() / kSettingsFile / "in-the-way");
  // Init has written this file, so it must go before a folder can take its name. settings.json
  // needs no such step.
  std::filesystem::remove(tmp.path() / kInstallFile);
  std::filesystem::create_directories(tmp.path() / kInstallFile / "in-the-way");
  app.window_.scripts.clear();

  Result<bool> switched = desktop_close_to_tray(app, false);
  ASSERT_FALSE(switched);
  EXPECT_NE(switched.error().text.find("settings.json"), std::string::npos) << switched.error().text;
  EXPECT_TRUE(*desktop_close_to_tray(app, std::nullopt));  // still on, as the file says
  EXPECT_EQ(shell().settings.copy(), Settings{});
  EXPECT_TRUE(app.window_.scripts.empty());                // no "close_to_tray_off"
  // Entry 7 is the keep-playing switch; its check mark must not move when the save fails.
  EXPECT_TRUE(app.tray_.menu.at(7).checked);

  Result<bool> marked = desktop_mark_active(app, "2026-12-17");
  ASSERT_FALSE(marked);
  EXPECT_NE(marked.error().text.find("install.json"), std::string::npos) << marked.error().text;
  EXPECT_EQ(shell().install.copy().active_day, "");

  // Once the way is clear, the same changes go through.
  std::filesystem::remove_all(tmp.path() / kSettingsFile);
  std::filesystem::remove_all(tmp.path() / kInstallFile);
  // The value is the state after the change, so false here means switched off, not failed.
  EXPECT_FALSE(*desktop_close_to_tray(app, false));
  EXPECT_EQ(saved_settings(), (Settings{false, false}));
  EXPECT_TRUE(*desktop_mark_active(app, "2026-12-17"));
}

// While a track plays, title and tooltip show "title — artist"; paused or with nothing loaded they
// show the product name. Both parts are trimmed of Unicode spaces too, such as U+3000 and U+00A0,
// while the two spaces inside "Song  A" stay. Blank names still leave the dash, since a track is
// loaded and not paused.
TEST_F(ShellOps, TitleAndTooltipFollowWhatPlays) {
  struct Case {
    std::optional<NowPlayingTriple> triple;
    std::string title;
  };
  const Case cases[] = {
      {NowPlayingTriple{" \n\tSong  A\u3000", "\u00a0Band\r\n", false}, "Song  A \u2014 Band"},
      {NowPlayingTriple{"Song", "Band", true}, "QN VARNOLT"},
      {std::nullopt, "QN VARNOLT"},
      {NowPlayingTriple{"", "  ", false}, " \u2014 "},
  };
  for (bool thai : {true, false}) {
    // Switched to show that the language has no part in these texts.
    shell().thai = thai;
    for (const auto& c : cases) {
      shell().set_now_playing(app, c.triple);
      // Two neighbouring rows give the product name. The second of them sets nothing new, so the
      // last call is then the one from the row before.
      EXPECT_EQ(app.window_.calls.back(), "title:" + c.title);
      EXPECT_EQ(app.tray_.tooltip, c.title);
    }
  }
  shell().set_now_playing(app, std::nullopt);
  EXPECT_EQ(shell().now_playing.copy(), std::nullopt);
  play(" Song  A ", " Band ", true);
  // The record keeps the trimmed names and the paused flag even while the title shows the product
  // name.
  EXPECT_EQ(shell().now_playing.copy(), (NowPlayingSummary{"Song  A", "Band", true}));

  // The tooltip is cut to 120 characters (code points); the title stays whole.
  std::string title;
  for (int i = 0; i < 100; ++i) title += "\xe0\xb8\x81";  // Thai letter, 3 bytes
  // The artist starts with one Thai letter and two combining marks: one cluster on screen, but
  // three code points and nine bytes.
  play(title, "\xe0\xb8\xa1\xe0\xb8\xb1\xe0\xb9\x88" + std::string(30, 'x'));
  std::string whole = title + " \u2014 " + "\xe0\xb8\xa1\xe0\xb8\xb1\xe0\xb9\x88" + std::string(30, 'x');
  EXPECT_EQ(app.window_.calls.back(), "title:" + whole);
  // 100 letters, 3 for the dash with its spaces, 3 for the Thai cluster and 14 x make 120. A cut
  // by bytes would already end inside the run of letters.
  EXPECT_EQ(app.tray_.tooltip, title + " \u2014 " + "\xe0\xb8\xa1\xe0\xb8\xb1\xe0\xb9\x88" + std::string(14, 'x'));

  app.window_.created = false;  // no window: only the tray follows
  play("A", "B");
  EXPECT_EQ(app.tray_.tooltip, "A \u2014 B");
}

// A page reports the same track every second: the title and the tooltip are
// set when what they show changes, and the menu, which shows nothing of what
// plays, is never rebuilt for it.
TEST_F(ShellOps, RepeatedReportsSetTitleAndTooltipOnlyOnChange) {
  struct Report {
    std::optional<NowPlayingTriple> triple;
    int times;
  };
  const Report reports[] = {
      {NowPlayingTriple{"Song", "Band", false}, 5},
      {NowPlayingTriple{" Song ", "Band\n", false}, 2},  // the same once trimmed
      {NowPlayingTriple{"Song", "Band", true}, 3},        // paused: the product name
      {std::nullopt, 2},                                  // nothing loaded: the same text
      {NowPlayingTriple{"Other", "Band", true}, 1},       // paused, another track: the same text
      {NowPlayingTriple{"Song", "Band", false}, 2},
      {NowPlayingTriple{"Song", "Band 2", false}, 2},
  };
  app.window_.calls.clear();
  // Counters are compared as differences, so sets made before this point do not matter.
  const int tooltips = app.tray_.tooltip_sets;
  const int menus = app.tray_.menu_sets;
  for (const Report& r : reports) {
    for (int i = 0; i < r.times; ++i) shell().set_now_playing(app, r.triple);
  }
  // 17 reports, four changes: the first play, the pause, the resume and the new artist. The
  // reports in between lead to a text already shown, even when the track itself differs.
  EXPECT_EQ(app.window_.calls, (std::vector<std::string>{"title:Song \u2014 Band", "title:QN VARNOLT",
                                                         "title:Song \u2014 Band", "title:Song \u2014 Band 2"}));
  EXPECT_EQ(app.tray_.tooltip_sets - tooltips, 4);
  EXPECT_EQ(app.tray_.tooltip, "Song \u2014 Band 2");
  EXPECT_EQ(app.tray_.menu_sets, menus);
  // The record itself follows every report.
  EXPECT_EQ(shell().now_playing.copy(), (NowPlayingSummary{"Song", "Band 2", false}));
}

TEST_F(ShellOps, TrayMenuInBothLanguages) {
  struct Row {
    Kind kind;
    const char* id;
    const char* english;
    const char* thai;
  };
  // The order is part of the check: other tests reach the switches by position, 6 for the login
  // entry and 7 for keep playing.
  const Row rows[] = {
      {Kind::item, "show", "Open QN VARNOLT", "เปิด QN VARNOLT"},
      {Kind::separator, "", "", ""},
      {Kind::item, "play_pause", "Play / Pause", "เล่น / หยุด"},
      {Kind::item, "next", "Next song", "เพลงถัดไป"},
      {Kind::item, "previous", "Previous song", "เพลงก่อนหน้า"},
      {Kind::separator, "", "", ""},
      {Kind::check, "autostart", "Start when you log in", "เปิดพร้อมการเข้าสู่ระบบ"},
      {Kind::check, "close_to_tray", "Keep playing when closed", "ปิดหน้าต่างแล้วเพลงเล่นต่อ"},
      {Kind::separator, "", "", ""},
      {Kind::item, "quit", "Quit QN VARNOLT", "ออกจาก QN VARNOLT"},
  };
  // Written straight into info, past the commands, so the menu still shows the old switches until
  // desktop_language rebuilds it from info.
  shell().info.with([](DesktopInfo& i) {
    i.autostart = true;
    i.close_to_tray = false;
  });
  // The page's language picks the texts at once: only "en" is English.
  for (const char* language : {"en", "th", "EN", "en-US", ""}) {
    SCOPED_TRACE(language);
    desktop_language(app, language);
    // Exact and case-sensitive: "EN", "en-US" and an empty string all give Thai.
    const bool english = std::string_view(language) == "en";
    ASSERT_EQ(app.tray_.menu.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const TrayMenuEntry& e = app.tray_.menu[i];
      EXPECT_EQ(e.kind, rows[i].kind);
      EXPECT_EQ(e.id, rows[i].id);
      EXPECT_EQ(e.text, english ? rows[i].english : rows[i].thai);
      EXPECT_TRUE(e.enabled);
      // Row 6 alone, as info was set to autostart on and keep playing off.
      EXPECT_EQ(e.checked, i == 6);
    }
  }
}

TEST_F(ShellOps, TrayMenuActions) {
  app.window_.scripts.clear();
  on_tray_menu_item(app, "next");
  on_tray_menu_item(app, "play_pause");
  on_tray_menu_item(app, "previous");
  // A playback item sends two events, first the media action and then "tray" as the feature used.
  EXPECT_EQ(app.window_.scripts, (std::vector<std::string>{media("next"), feature("tray"), media("play_pause"),
                                                          feature("tray"), media("previous"), feature("tray")}));

  app.window_.calls.clear();
  on_tray_menu_item(app, "show");
  // The item asks for present, not for a plain show.
  EXPECT_EQ(app.window_.calls, std::vector<std::string>{"present"});

  // Start with login: flips what the facility reports; a failed question turns it on.
  app.window_.scripts.clear();
  on_tray_menu_item(app, "autostart");
  EXPECT_TRUE(app.autostart_.entry);
  EXPECT_TRUE(app.tray_.menu[6].checked);
  on_tray_menu_item(app, "autostart");
  EXPECT_FALSE(app.autostart_.entry);
  EXPECT_FALSE(app.tray_.menu[6].checked);
  app.autostart_.fail_query = true;
  on_tray_menu_item(app, "autostart");
  EXPECT_TRUE(app.autostart_.entry);
  // The third "autostart_on" comes although the facility no longer answers: the state asked for is
  // reported instead.
  EXPECT_EQ(app.window_.scripts,
            (std::vector<std::string>{feature("autostart_on"), feature("autostart_off"), feature("autostart_on")}));

  // Keep playing when closed: flips info, writes settings.json, tells the page.
  app.window_.scripts.clear();
  on_tray_menu_item(app, "close_to_tray");
  EXPECT_FALSE(app.shell().info.copy().close_to_tray);
  EXPECT_EQ(saved_settings(), (Settings{false, false}));
  EXPECT_FALSE(app.tray_.menu[7].checked);
  on_tray_menu_item(app, "close_to_tray");
  // Switching back stores an explicit true; the unset state of a new install does not return.
  EXPECT_EQ(saved_settings(), (Settings{true, false}));
  EXPECT_TRUE(app.tray_.menu[7].checked);
  EXPECT_EQ(app.window_.scripts,
            (std::vector<std::string>{feature("close_to_tray_off"), feature("close_to_tray_on")}));

  app.window_.scripts.clear();
  // An unknown id is ignored: no script and no exit.
  on_tray_menu_item(app, "nothing");
  EXPECT_TRUE(app.window_.scripts.empty());
  EXPECT_TRUE(app.exits.empty());

  // Quit while playing with keep-playing on: the program ends.
  play();
  on_tray_menu_item(app, "quit");
  EXPECT_EQ(app.exits, std::vector<int>{0});
  // Quit also marks the shell as quitting, so a close arriving afterwards is not turned into
  // hiding, although a track plays and the switch is on.
  EXPECT_FALSE(should_hide_on_close(app));
}

// A click reaches the handler as a press and a release, so acting on both would present the window
// twice.
TEST_F(ShellOps, TrayIconShowsTheWindowOnLeftReleaseOnly) {
  using E = TrayIconEvent;
  const E ignored[] = {
      {E::Kind::click, E::Button::left, E::State::down},  {E::Kind::click, E::Button::right, E::State::up},
      {E::Kind::click, E::Button::middle, E::State::up},  {E::Kind::double_click, E::Button::left, E::State::up},
      {E::Kind::enter, E::Button::left, E::State::up},    {E::Kind::move, E::Button::left, E::State::up},
      {E::Kind::leave, E::Button::left, E::State::up},
  };
  app.window_.calls.clear();
  // Calls the handler that init put into the spec, the way a tray would.
  for (const E& e : ignored) app.tray_.spec->on_icon(e);
  EXPECT_TRUE(app.window_.calls.empty());
  app.tray_.spec->on_icon({E::Kind::click, E::Button::left, E::State::up});
  EXPECT_EQ(app.window_.calls, std::vector<std::string>{"present"});
  // The host's menu handler reaches the same actions.
  app.tray_.spec->on_menu("quit");
  EXPECT_EQ(app.exits, std::vector<int>{0});
}

// Hiding needs all four at once: a track that is playing, the switch on, no quit under way and a
// tray host. Each row above the last breaks one of them and expects an ordinary close.
TEST(CloseToTray, HidesOnlyWhilePlayingWithTheSwitchOn) {
  struct Case {
    const char* name;
    // Brings a freshly started host into the state of the case, before the close handler is
    // attached.
    std::function<void(test::FakeShellHost&)> arrange;
    bool hide;
  };
  const Case cases[] = {
      {"nothing loaded", [](test::FakeShellHost&) {}, false},
      {"paused", [](test::FakeShellHost& a) { play_on(a, true); }, false},
      {"keep-playing off", [](test::FakeShellHost& a) { play_on(a); (void)desktop_close_to_tray(a, false); }, false},
      {"quitting", [](test::FakeShellHost& a) { play_on(a); a.shell().quitting = true; }, false},
      // Nothing to bring the window back from: no notice either.
      {"no tray host", [](test::FakeShellHost& a) { play_on(a); a.tray_.tray_host = false; }, false},
      {"playing", [](test::FakeShellHost& a) { play_on(a); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::FakeShellHost app(dir.path());
    ASSERT_TRUE(app.shell().init(app, false));
    c.arrange(app);
    attach_close_to_tray(app);
    // Drops the title set by play_on, so that only what the close itself does is left.
    app.window_.calls.clear();
    ASSERT_TRUE(app.window_.close_handler);
    // The handler answers true when it has hidden the window and false when the close should go
    // on.
    EXPECT_EQ(app.window_.close_handler(), c.hide);
    EXPECT_EQ(app.window_.calls, c.hide ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
    // The folder is new, so the first hide brings the one-time notice; a close that does not hide
    // must not use it up.
    EXPECT_EQ(app.notifier_.sent.size(), c.hide ? 1u : 0u);
    // Other window events are not handled, whatever the state.
    EXPECT_FALSE(handle_window_event(app, app.window_, WindowEvent::other));
  }
}

TEST(CloseToTray, AStartByTheLoginEntryHidesOnlyWithATray) {
  test::TempDir dir;
  test::FakeShellHost app(dir.path());
  ASSERT_TRUE(app.shell().init(app, false));
  for (bool tray_host : {true, false}) {
    // Changed after init to show that the tray host is asked about at each call and not remembered
    // from the start.
    app.tray_.tray_host = tray_host;
    EXPECT_FALSE(start_hidden(app, false));
    // A hidden start needs both the login entry and a tray host, or the user would have no way to
    // reach the window.
    EXPECT_EQ(start_hidden(app, true), tray_host);
    // The page hears the same answer, for the texts of its settings.
    app.window_.scripts.clear();
    send_tray_event(app);
    EXPECT_EQ(app.window_.scripts,
              std::vector<std::string>{"window.dispatchEvent(new CustomEvent('qn:desktop-tray',{detail:\"" +
                                       std::string(tray_host ? "present" : "absent") + "\"}))"});
  }
}

// should_hide_on_close does more than answer: the first time it says yes it also sends the notice
// and stores that it was told. A second yes, in this run or a later one, stays silent.
TEST_F(ShellOps, TheNoticeIsShownOnceAndRecordedFirst) {
  play_on(app);
  app.notifier_.fail = true;  // a failed notice still counts as told
  shell().thai = false;       // the language at the moment of the close
  EXPECT_TRUE(should_hide_on_close(app));
  ASSERT_EQ(app.notifier_.sent.size(), 1u);
  EXPECT_EQ(app.notifier_.sent[0].first, "Still playing");
  EXPECT_EQ(app.notifier_.sent[0].second,
            "QN VARNOLT moved to the system tray. Click the QN icon to bring it back, or right-click it and choose "
            "Quit QN VARNOLT.");
  EXPECT_EQ(saved_settings(), (Settings{std::nullopt, true}));  // closeToTray stays null
  EXPECT_TRUE(should_hide_on_close(app));
  EXPECT_EQ(app.notifier_.sent.size(), 1u);

  // A new folder, because the flag is stored per data folder and the first host has used up its
  // notice.
  test::TempDir dir;
  test::FakeShellHost thai(dir.path());
  ASSERT_TRUE(thai.shell().init(thai, false));
  play_on(thai);
  EXPECT_TRUE(should_hide_on_close(thai));
  EXPECT_EQ(thai.notifier_.sent.at(0).first, "เพลงยังเล่นต่ออยู่");
  EXPECT_EQ(thai.notifier_.sent.at(0).second,
            "QN VARNOLT ย่อไปอยู่ที่ถาดระบบ คลิกไอคอน QN เพื่อเปิดกลับมา หรือคลิกขวาแล้วเลือกออก");

  // Told in an earlier run: hidden silently.
  test::FakeShellHost later(dir.path());
  // Shares the folder of the host before it, so init reads toldAboutTray as true from that host's
  // settings.json.
  ASSERT_TRUE(later.shell().init(later, false));
  play_on(later);
  EXPECT_TRUE(should_hide_on_close(later));
  EXPECT_TRUE(later.notifier_.sent.empty());
}

TEST_F(ShellOps, DesktopCommands) {
  DesktopInfo info = desktop_info(shell());
  EXPECT_TRUE(info.first_run);
  EXPECT_FALSE(info.reported);
  EXPECT_EQ(info.how, "icon");
  EXPECT_TRUE(info.close_to_tray);
  // Compact JSON with the keys in this order; a missing updatedFrom is written as null and not
  // left out.
  EXPECT_EQ(desktop_info_json(info).dump(),
            R"({"version":")" + info.version + R"(","installId":")" + info.install_id +
                R"(","firstRun":true,"updatedFrom":null,"how":"icon","reported":false,"autostart":false,"closeToTray":true})");
  desktop_reported(shell());
  EXPECT_TRUE(desktop_info(shell()).reported);
  info.updated_from = "0.2.4";
  EXPECT_EQ(desktop_info_json(info)["updatedFrom"], "0.2.4");

  // mark_active: only ten bytes, stored once per distinct day, written through.
  const std::string before = *read_whole_file(tmp.path() / kInstallFile);
  // Nine bytes here and eleven in the next line: both are refused with false, which is not an
  // error, and the file stays as it was.
  EXPECT_FALSE(*desktop_mark_active(app, "2026-12-1"));
  EXPECT_FALSE(*desktop_mark_active(app, "2026-12-170"));
  EXPECT_EQ(*read_whole_file(tmp.path() / kInstallFile), before);
  EXPECT_TRUE(*desktop_mark_active(app, "2026-12-17"));
  EXPECT_FALSE(*desktop_mark_active(app, "2026-12-17"));
  // Ten bytes are enough; whether they form a date is not checked.
  EXPECT_TRUE(*desktop_mark_active(app, "not a date"));
  EXPECT_EQ(read_install_record(*read_whole_file(tmp.path() / kInstallFile))->active_day, "not a date");
  {
    test::FakeShellHost again(tmp.path());  // kept across a restart
    ASSERT_TRUE(again.shell().init(again, false));
    // False because install.json already holds this text, so it counts as the same day.
    EXPECT_FALSE(*desktop_mark_active(again, "not a date"));
    // reported belongs to one run and is not stored, so a restart begins with false again.
    EXPECT_FALSE(desktop_info(again.shell()).reported);
  }

  // close_to_tray without a value: the state, no write, no event.
  app.window_.scripts.clear();
  EXPECT_TRUE(*desktop_close_to_tray(app, std::nullopt));
  // No settings.json at all: asking for the state must not create one.
  EXPECT_FALSE(saved_settings());
  EXPECT_TRUE(app.window_.scripts.empty());
  EXPECT_FALSE(*desktop_close_to_tray(app, false));
  EXPECT_EQ(app.window_.scripts, std::vector<std::string>{feature("close_to_tray_off")});

  desktop_quit(app);
  // Set as well as exiting, so a window closed on the way out is not hidden instead.
  EXPECT_TRUE(shell().quitting.load());
  EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(ShellOps, DesktopAutostart) {
  app.window_.scripts.clear();
  // A read: the facility's answer, nothing stored or sent.
  app.autostart_.entry = true;
  EXPECT_TRUE(*desktop_autostart(app, std::nullopt));
  // The facility says on, yet info keeps its value from the start: a plain question does not
  // update it.
  EXPECT_FALSE(shell().info.copy().autostart);
  app.autostart_.fail_query = true;
  // A question that fails reads as off, not as an error.
  EXPECT_FALSE(*desktop_autostart(app, std::nullopt));
  app.autostart_.fail_query = false;
  EXPECT_TRUE(app.window_.scripts.empty());

  // Removing a missing entry is fine.
  app.autostart_.entry = false;
  EXPECT_FALSE(*desktop_autostart(app, false));
  EXPECT_EQ(app.window_.scripts.back(), feature("autostart_off"));

  // Refused: the error text, nothing else changes.
  app.window_.scripts.clear();
  // Compared below to show that a refused change does not even rebuild the menu.
  const int menus = app.tray_.menu_sets;
  app.autostart_.refuse_change = true;
  Result<bool> refused = desktop_autostart(app, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "access denied");
  EXPECT_TRUE(app.window_.scripts.empty());
  EXPECT_EQ(app.tray_.menu_sets, menus);
  app.autostart_.refuse_change = false;

  // Enabled but reading back off: off everywhere.
  app.autostart_.stays_off = true;
  // After a change the facility is asked again and its answer wins. Here enable reports success
  // but the entry stays off, so result, info, menu and page all say off.
  EXPECT_FALSE(*desktop_autostart(app, true));
  EXPECT_FALSE(shell().info.copy().autostart);
  EXPECT_FALSE(app.tray_.menu[6].checked);
  EXPECT_EQ(app.window_.scripts.back(), feature("autostart_off"));

  // Enabled, and the question afterwards fails: the asked state holds.
  app.autostart_.stays_off = false;
  app.autostart_.fail_query = true;
  // With no answer to that second question, the state asked for is the best knowledge left, so all
  // of them say on.
  EXPECT_TRUE(*desktop_autostart(app, true));
  EXPECT_TRUE(app.tray_.menu[6].checked);
  EXPECT_EQ(app.window_.scripts.back(), feature("autostart_on"));
}

// The detail is put inside double quotes, so quotes, backslashes and line ends are escaped and the
// single quote stays as it is. U+2028 is escaped too, as older JavaScript engines take it for a
// line end inside a string literal.
TEST(PageEvents, ScriptsCarryTheTextAsAStringLiteral) {
  EXPECT_EQ(page_event_script("qn:desktop-media", "next"),
            "window.dispatchEvent(new CustomEvent('qn:desktop-media',{detail:\"next\"}))");
  EXPECT_EQ(page_event_script("qn:desktop-feature", "a\"b\\c\n\u2028'"),
            "window.dispatchEvent(new CustomEvent('qn:desktop-feature',{detail:\"a\\\"b\\\\c\\n\\u2028'\"}))");

  // No window: nothing happens. Posted from another thread: it runs on the main thread.
  struct QueueMain : MainThread {
    // Holds posted work until the test runs it, which makes the gap between sending and running
    // visible.
    std::vector<std::function<void()>> queue;
    void post(std::function<void()> w) override { queue.push_back(std::move(w)); }
    // Makes the sender look like another thread, so work has to be posted.
    bool is_current() const override { return false; }
  };
  struct Host : test::FakeShellHost {
    using FakeShellHost::FakeShellHost;
    QueueMain queued;
    // Replaces the inline main thread of the base host; the window stays the recording fake. Init
    // is never run, as sending an event does not need it.
    MainThread& main_thread() override { return queued; }
  } app(std::nullopt);
  send_media_event(app, "play");
  // Nothing has run yet: the script reaches the window only when the queued work is called.
  EXPECT_TRUE(app.window_.scripts.empty());
  ASSERT_EQ(app.queued.queue.size(), 1u);
  app.queued.queue[0]();
  EXPECT_EQ(app.window_.scripts, std::vector<std::string>{media("play")});
  app.window_.created = false;
  send_feature_event(app, "tray");
  // There is a second entry although the window was already gone when the event was sent, so the
  // window is looked up when the work runs and not when it is posted. It then adds no script.
  app.queued.queue[1]();
  EXPECT_EQ(app.window_.scripts.size(), 1u);
}

}  // namespace
}  // namespace qn
