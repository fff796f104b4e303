#!/usr/bin/env python3
"""End-to-end test of the media session: the page reports a track, the MPRIS
player appears on the session bus with its title, artist, length and cover,
its controls reach the page as qn:desktop-media and qn:desktop-seek events,
and a clear hides it again. Runs under a display and session bus of its own;
the cover comes from an HTTPS server with a CA made for the run.
"""

import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

NAME = "org.mpris.MediaPlayer2.qnvarnolt"
PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
COVER = b"\x89PNG\r\n\x1a\n" + b"cover bytes " * 100


def cover(request):
    return driver.reply(200, COVER, "image/png")


def asked(covers):
    """What the cover server was asked: (path, Accept) of each request."""
    return [(r.path, r.headers.get("Accept")) for r in covers.requests]


def has_owner():
    out = driver.gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            NAME)
    return "true" in out.stdout


def player_props():
    out = driver.gdbus_call(NAME, PATH, "org.freedesktop.DBus.Properties.GetAll", PLAYER)
    return out.stdout if out.returncode == 0 else ""


def root_props():
    return driver.gdbus_call(NAME, PATH, "org.freedesktop.DBus.Properties.GetAll", "org.mpris.MediaPlayer2").stdout


def call(method, *args):
    out = driver.gdbus_call(NAME, PATH, PLAYER + "." + method, *args)
    if out.returncode != 0:
        raise AssertionError("%s failed: %s" % (method, out.stderr))


# Runs in the page after every load: reports the track once the client has
# booted, logs the media events it gets, and clears on "previous" (as a page
# that has nothing before the first track would stop).
SCRIPT = r"""
(function () {
  if (window.__qnMediaProbe) return; window.__qnMediaProbe = true;
  var ipc = window.__QN_IPC__;
  window.addEventListener("qn:desktop-media", function (e) {
    console.log("probe: media " + JSON.stringify(e.detail));
    if (e.detail === "previous") ipc.invoke("presence_clear").then(function () { console.log("probe: cleared"); });
  });
  window.addEventListener("qn:desktop-seek", function (e) {
    console.log("probe: seek " + typeof e.detail + " " + e.detail);
  });
  var record = {title: "เพลง Song", artist: "Band", coverUrl: "%COVER%", trackUrl: null,
                startedAt: Date.now() - 30000, endsAt: Date.now() + 170000, paused: false, share: false,
                position: 30, duration: 200};
  ipc.invoke("presence_set", {nowPlaying: {title: "x"}}).catch(function (e) { console.log("probe: refused " + e); });
  ipc.invoke("presence_set", {nowPlaying: record}).then(function () { console.log("probe: reported"); });
})();
"""


class MediaSession(driver.ProgramCase):
    prefix = "qn-e2e-media-"

    def cover_server(self):
        """An HTTPS server of covers with a CA made for the run."""
        self.ca = driver.make_test_ca(self.root)
        covers = driver.LocalServer(cover, tls=self.ca)
        self.addCleanup(covers.close)
        return covers

    def test_player_shows_the_track_and_its_controls_reach_the_page(self):
        covers = self.cover_server()
        env = self.env(SCRIPT.replace("%COVER%", covers.origin + "/cover.png"))
        env["QN_TEST_CA_FILE"] = self.ca.ca_file
        p = self.start(env)
        p.wait_for(r"qn-test: window main shown", timeout=60)
        self.assertIn("missing field `artist`", p.wait_for(r"probe: refused", timeout=60))
        p.wait_for(r"probe: reported")

        props = driver.wait_until(lambda: "mpris:artUrl" in player_props() and player_props(), what="the cover")
        self.assertIn("'xesam:title': <'เพลง Song'>", props)
        self.assertIn("'xesam:artist': <['Band']>", props)
        self.assertIn("'mpris:length': <int64 200000000>", props)
        self.assertIn("'PlaybackStatus': <'Playing'>", props)
        self.assertIn("'CanSeek': <true>", props)
        position = int(re.search(r"'Position': <int64 (\d+)>", props).group(1))
        self.assertTrue(30_000_000 <= position <= 60_000_000, position)
        art = re.search(r"'mpris:artUrl': <'file://([^']+)'>", props).group(1)
        with open(art, "rb") as f:
            self.assertEqual(f.read(), COVER)
        self.assertEqual(os.stat(art).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(art)).st_mode & 0o777, 0o700)
        self.assertEqual(asked(covers), [("/cover.png", "image/jpeg,image/png;q=0.9,*/*;q=0.1")])
        track = re.search(r"'mpris:trackid': <objectpath '([^']+)'>", props).group(1)
        root = root_props()
        self.assertIn("'Identity': <'QN VARNOLT'>", root)
        self.assertIn("'DesktopEntry': <'com.varnolt.qn.desktop'>", root)

        call("PlayPause")
        self.assertIn('"pause"', p.wait_for(r"probe: media"))
        call("Next")
        p.wait_for(r'probe: media "next"')
        call("SetPosition", track, "83250000")
        self.assertIn("probe: seek number 83.25", p.wait_for(r"probe: seek"))
        call("SetPosition", "/some/other/track", "1000000")  # for another track: ignored
        call("Seek", "-100000000")  # before the start: the start
        p.wait_for(r"probe: seek number 0$")

        call("Previous")
        p.wait_for(r"probe: cleared")
        driver.wait_until(lambda: not has_owner(), what="the player to leave the bus")
        self.assertFalse(os.path.exists(art))
        seeks = [line[line.index("probe: "):] for line in p.matching(r"probe: seek")]
        self.assertEqual(seeks, ["probe: seek number 83.25", "probe: seek number 0"])

    def test_the_client_itself_reports_what_the_user_plays(self):
        """The built-in client's own report: the script stands in for the
        service (a trending list with one song whose cover lies on the test
        server) and for the user's click; it calls nothing of the program."""
        covers = self.cover_server()
        tracks = [{"id": "e2e-1", "title": "E2E Song", "artist": "E2E Band",
                   "coverUrl": covers.origin + "/c.png", "duration": 200},
                  {"id": "e2e-2", "title": "E2E Second", "artist": "E2E Band", "duration": 100}]
        script = driver.user_plays_script(tracks, extra="""
  window.addEventListener("qn:desktop-media", function (e) { console.log("probe: media " + JSON.stringify(e.detail)); });""")
        env = self.env(script)
        env["QN_TEST_CA_FILE"] = self.ca.ca_file
        p = self.start(env)
        p.wait_for(r"user: clicked the song", timeout=90)
        self.assertRegex(p.wait_for(r"^qn-test: ipc presence_set from "), r" ok null$")
        props = driver.wait_until(lambda: "mpris:artUrl" in player_props() and player_props(), what="the cover")
        self.assertIn("'xesam:title': <'E2E Song'>", props)
        self.assertIn("'xesam:artist': <['E2E Band']>", props)
        self.assertIn(("/c.png", "image/jpeg,image/png;q=0.9,*/*;q=0.1"), asked(covers))
        call("Next")
        p.wait_for(r'probe: media "next"')
        # The media key moved the client's player on, and it reported the next song.
        driver.wait_until(lambda: "'xesam:title': <'E2E Second'>" in player_props(), what="the next song reported")
        self.assertIsNone(p.proc.poll(), "the program ended")

    def test_player_is_hidden_until_a_track_comes_and_a_taken_name_is_logged(self):
        # The first page reports its track only when a link comes (from a
        # second start), so the player is looked for before that.
        env = self.env(under="a", script="""
          if (!window.__qnProbe) {
            window.__qnProbe = true;
            window.addEventListener("qn:desktop-link", function () {
              window.__QN_IPC__.invoke("presence_set", {nowPlaying: {title: "A", artist: "B", paused: true}})
                .then(function () { console.log("probe: reported"); });
            });
            console.log("probe: loaded");
          }""")
        first = self.start(env)
        first.wait_for(r"probe: loaded", timeout=90)
        self.assertFalse(has_owner())  # set up, hidden until a track comes
        self.second_start(env, ["qnvarnolt://open/report"], timeout=90)
        first.wait_for(r"probe: reported", timeout=90)
        driver.wait_until(has_owner, 90, what="the first player")
        self.assertIn("'PlaybackStatus': <'Paused'>", player_props())
        # A second program (its own folders, the same bus) finds the name taken.
        env = self.env(under="b", script="""
          window.__QN_IPC__.invoke("presence_set", {nowPlaying: {title: "C", artist: "D", paused: false}})
            .then(function () { console.log("probe: reported"); });""")
        second = self.start(env)
        second.wait_for(r"probe: reported", timeout=90)
        log = driver.data_folder(os.path.join(self.root, "b"), "logs", "media.log")
        # The log has other lines too (the mixer check's): wait for this one.
        taken = "controls: the bus name %s is held by another program" % NAME
        driver.wait_until(lambda: taken in driver.read_text(log), 90, what=lambda: "%r in the media log: %r" % (
            taken, driver.read_text(log)))
        self.assertIsNone(second.proc.poll())
        self.assertIn("'xesam:title': <'A'>", player_props())

    def test_the_same_report_again_and_again_changes_the_desktop_once(self):
        """A page reports the same track again and again while it plays (the
        client does every second): the window title and the tray's tooltip
        change once, the tray's menu not at all. A NUL in the title is left
        out alike in the window title and the media session."""
        script = r"""
(function () {
  if (window.__qnRepeat) return; window.__qnRepeat = true;
  var ipc = window.__QN_IPC__;
  function report(title, paused) {
    return ipc.invoke("presence_set", {nowPlaying: {title: title, artist: "Band", paused: paused, share: false}});
  }
  window.addEventListener("qn:desktop-media", function (e) {
    if (e.detail === "play") {
      var n = 0;
      (function again() {
        report("Song", false).then(function () {
          if (++n < 20) { again(); return; }
          console.log("probe: reported 20 times");
        });
      })();
    } else if (e.detail === "next") {
      report("Song\u0000 (Live)", false).then(function () { console.log("probe: reported the NUL"); });
    }
  });
  report("Song", true).then(function () { console.log("probe: paused"); });
})();
"""
        with driver.fake_tray():
            p = self.start(self.env(script))
            p.wait_for(r"probe: paused", timeout=90)
            driver.wait_until(has_owner, what="the player")
            window = driver.wait_until(lambda: p.windows()[:1], what="the window")[0]

            def follow(argv):
                proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        errors="replace")
                self.addCleanup(proc.stdout.close)
                self.addCleanup(proc.wait, 10)
                self.addCleanup(proc.terminate)
                lines = []
                threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, "")), daemon=True).start()
                return lines

            # Each change of the title, the first line being the title it has.
            titles = follow(["xprop", "-spy", "-id", window, "_NET_WM_NAME"])
            signals = follow(["dbus-monitor", "--session", "type='signal',interface='org.kde.StatusNotifierItem'",
                              "type='signal',interface='com.canonical.dbusmenu'"])

            def members(name):
                return [l for l in list(signals) if l.startswith("signal ") and l.rstrip().endswith("member=" + name)]

            # Both watch before the page starts: a signal of our own is seen.
            driver.wait_until(lambda: titles, what="the window title")
            driver.wait_until(lambda: subprocess.run(
                ["gdbus", "emit", "--session", "--object-path", "/Probe", "--signal",
                 "org.kde.StatusNotifierItem.Probe"]).returncode == 0 and members("Probe"), what="the bus monitor")

            call("PlayPause")
            p.wait_for(r"probe: reported 20 times")
            call("Next")
            p.wait_for(r"probe: reported the NUL")
            # The program's signals arrive in the order it sent them: once the
            # tooltip of the last report is in, every earlier one is too.
            driver.wait_until(lambda: len(members("NewToolTip")) >= 2, what=lambda: "two tooltips: %r" % signals)
            driver.wait_until(lambda: len(titles) >= 3 and "(Live)" in titles[-1], what=lambda: "titles %r" % titles)
            self.assertEqual(len(members("NewToolTip")), 2, signals)
            self.assertEqual(members("LayoutUpdated"), [])
            self.assertEqual(len(titles), 3, titles)
            self.assertIn("Song (Live)", titles[2])
            self.assertNotIn("\\000", titles[2])
            driver.wait_until(lambda: "'xesam:title': <'Song (Live)'>" in player_props(), what=lambda: player_props())


if __name__ == "__main__":
    driver.parse_options()
    driver.run_tests()
