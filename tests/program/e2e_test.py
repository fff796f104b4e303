#!/usr/bin/env python3
"""End-to-end tests of the real program: window "main", the built-in client,
the IPC bridge, the navigation rules and web_ready with a served bundle.

Runs the program under an Xvfb display and a D-Bus session of its own. The program writes "qn-test:" lines (and
the page's console) to standard output when QN_TEST_REPORT is set; a script
given in QN_TEST_SCRIPT runs in the page after every load.
"""

import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None


def remote_page(request):
    """A web server of another origin: embeds, navigation targets, reports."""
    path, _ = driver.query(request)
    if path == "/report":
        return driver.reply(200, b"", "text/html")
    if path == "/frame.html":
        return driver.reply(200, FRAME_PAGE, "text/html")
    return driver.reply(200, "<!doctype html><title>away</title><p>another origin", "text/html")


def wait_reports(remote, keys, timeout=90):
    """What the frame reported to `remote`, once it has reported every key."""
    def reports():
        got = {}
        for request in remote.requests:
            path, values = driver.query(request)
            if path == "/report":
                got.update(values)
        return got
    driver.wait_until(lambda: set(keys) <= set(reports()), timeout, what=lambda: "reports; got %r" % reports())
    return reports()


# A frame of another origin tries every way to the program it can see.
FRAME_PAGE = r"""<!doctype html><script>
function report(k, v) { new Image().src = "/report?" + k + "=" + encodeURIComponent(v); }
report("own", typeof window.__QN_IPC__);
try { report("parent", typeof parent.__QN_IPC__); } catch (e) { report("parent", "blocked"); }
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qnIpc;
if (!h) { report("forged", "no handler"); report("raw", "no handler"); } else {
  h.postMessage(JSON.stringify({ s: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                 c: "desktop_quit", a: {} }))
    .then(function (r) { report("forged", "answered " + r); }, function (e) { report("forged", "refused " + e.message); });
  h.postMessage("desktop_quit")
    .then(function (r) { report("raw", "answered " + r); }, function (e) { report("raw", "refused " + e.message); });
}
// A worker's fetch is not rewritten by the page script: its Blob body must
// not reach the program's reader.
var w = new Worker(URL.createObjectURL(new Blob([
  "fetch('qn://localhost/api/e2e-worker', { method: 'POST', body: new Blob(['x']) })" +
  ".then(function (r) { postMessage('status ' + r.status); }, function (e) { postMessage('failed'); });"])));
w.onmessage = function (m) { report("worker", m.data); };
</script>"""


class BuiltInClient(driver.ProgramCase):
    """One run over the built-in client: it boots, calls reach the shell, the
    page cannot leave its origin, and awkward request bodies are converted."""

    def test_window_client_ipc_and_navigation(self):
        remote = driver.LocalServer(remote_page)
        self.addCleanup(remote.close)
        script = """
(function () {
  if (window.__qnProbe) return; window.__qnProbe = true;
  var ipc = window.__QN_IPC__;
  var boot = setInterval(function () {
    if (!document.documentElement.hasAttribute("data-boot")) { clearInterval(boot); console.log("probe: booted"); }
  }, 100);
  console.log("probe: ipc " + typeof ipc + " shell " + document.documentElement.getAttribute("data-shell"));
  var d = Object.getOwnPropertyDescriptor(window, "__QN_IPC__");
  console.log("probe: locked " + (!!d && !d.writable && !d.configurable));
  ipc.invoke("web_status").then(function (s) { console.log("probe: status " + JSON.stringify(s)); });
  ipc.invoke("no_such_command").catch(function (e) { console.log("probe: unknown " + typeof e + " " + e); });
  ipc.invoke("plugin:window|set_title", {}).catch(function (e) { console.log("probe: framework " + e); });
  ipc.invoke("plugin:window|title").catch(function (e) { console.log("probe: granted " + e); });
  var blob = fetch("/api/e2e-blob", { method: "POST", body: new Blob(["abc"], { type: "text/plain" }) });
  var fd = new FormData(); fd.append("a", "1"); fd.append("f", new File(["xyz"], "f.txt"));
  var form = fetch("/api/e2e-form", { method: "POST", body: fd });
  // A Blob of this realm sent through another frame's fetch.
  var frame = document.createElement("iframe");
  document.body.appendChild(frame);
  var other = frame.contentWindow.fetch.call(frame.contentWindow, "qn://localhost/api/e2e-realm",
                                             { method: "POST", body: new Blob(["abc"]) });
  Promise.all([blob, form, other]).then(function (r) {
    console.log("probe: bodies " + r[0].status + " " + r[1].status + " " + r[2].status);
    setTimeout(function () {
      window.open("https://window.example/opened");
      location.href = "REMOTE/away.html";
    }, 300);
  }, function (e) { console.log("probe: bodies failed " + e); });
})();
""".replace("REMOTE", remote.origin)
        p = self.start(self.env(script))
        p.wait_for(r"^qn-test: window main shown$")
        p.wait_for(r"^qn-test: loaded qn://localhost/$")
        # The window names the desktop entry in both parts of its WM_CLASS.
        wins = p.windows()
        self.assertTrue(wins, "no window")
        wm_class = subprocess.run(["xprop", "-id", wins[0], "WM_CLASS"], capture_output=True, text=True).stdout
        self.assertIn('= "com.varnolt.qn.desktop", "com.varnolt.qn.desktop"', wm_class)
        self.assertIn("ipc object shell desktop", p.wait_for(r"probe: ipc "))
        self.assertIn("locked true", p.wait_for(r"probe: locked"))
        status = p.wait_value("probe: status ")
        self.assertEqual(list(status), ["version", "updated", "next", "hidden"])
        self.assertEqual(status["hidden"], False)
        self.assertIn("probe: unknown string command no_such_command not found",
                      p.wait_for(r"probe: unknown"))
        self.assertIn("plugin:window|set_title not allowed", p.wait_for(r"probe: framework"))
        self.assertIn("command title not found", p.wait_for(r"probe: granted"))
        # Blob and FormData bodies reach the proxy (the service is not
        # there, so it answers 502) instead of ending the web process.
        self.assertIn("bodies 502 502 502", p.wait_for(r"probe: bodies"))
        p.wait_for(r"^qn-test: open external https://window\.example/opened$")
        p.wait_for(r"^qn-test: navigation refused %s/away\.html$" % re.escape(remote.origin))
        p.wait_for(r"^qn-test: open external %s/away\.html$" % re.escape(remote.origin))
        time.sleep(1.0)
        self.assertEqual(p.matching(r"^qn-test: loaded http"), [])
        # The boot screen has made way for the client.
        p.wait_for(r"probe: booted", timeout=60)
        shot = os.path.join(ARGS.out, "e2e-main-window.png")
        self.assertGreaterEqual(driver.screenshot(shot, 50), 50, "the screenshot %s looks blank" % shot)
        self.assertIsNone(p.proc.poll(), "the program ended")


class ClientCallsTheProgram(driver.ProgramCase):
    """The built-in client makes its own calls: it confirms its bundle once per
    load, keeps the program's language, reads the launch facts and reports
    what plays. The script plays only the service (there is none on this
    machine: it answers the trending list in the page) and the user's click on
    a song; it calls nothing of the program."""

    def test_page_calls_the_program_by_itself(self):
        tracks = [{"id": "e2e-1", "title": "E2E Song", "artist": "E2E Band"},
                  {"id": "e2e-2", "title": "E2E Second", "artist": "E2E Band"}]
        # What the player bar shows, as the user sees it.
        script = driver.user_plays_script(tracks, extra="""
  var shown = "";
  setInterval(function () {
    var now = document.querySelector(".now strong");
    var text = now ? now.textContent : "";
    if (text !== shown) { shown = text; console.log("user: sees " + text); }
  }, 100);""")
        p = self.start(self.env(script))
        page = re.escape(driver.MAIN_PAGE)
        for command in ("desktop_language", "desktop_info", "web_ready", "web_status", "update_ready"):
            p.wait_for(r"^qn-test: ipc %s from %s (ok|err) " % (command, page))
        self.assertIn("ok null", p.wait_for(r"^qn-test: ipc web_ready from "))
        self.assertEqual(p.ipc_answers("desktop_info")[0]["reported"], False)
        # The launch reports go out once per run; the day is marked.
        p.wait_for(r"^qn-test: ipc desktop_reported from %s ok null$" % page)
        p.wait_for(r"^qn-test: ipc desktop_mark_active from %s ok true$" % page)

        p.wait_for(r"user: clicked the song", timeout=60)
        p.wait_for(r"user: sees E2E Song$")
        # What plays reaches the program.
        p.wait_for(r"^qn-test: ipc presence_set from %s ok null$" % page)
        # "Next song" in the tray menu moves the page's player on.
        item = "org.kde.StatusNotifierItem-%d-1" % p.proc.pid
        menu = driver.gdbus_call(item, "/MenuBar", "com.canonical.dbusmenu.Event", "4", "clicked", "<0>", "0")
        self.assertEqual(menu.returncode, 0, menu.stderr)
        p.wait_for(r"user: sees E2E Second$")
        time.sleep(1.0)
        self.assertEqual(len(p.matching(r"^qn-test: ipc web_ready from ")), 1)
        self.assertEqual(p.matching(r"^qn-test: ipc (desktop_quit|presence_status) "), [])
        self.assertEqual(p.matching(r"Uncaught|Unhandled"), [])
        self.assertIsNone(p.proc.poll(), "the program ended")


# After the user's click, the page plays a tone through an audio element (as
# the client's player does) and reports it as the track playing.
TONE_SCRIPT = r"""
(function () {
  if (window.__qnTone) return; window.__qnTone = true;
  function wav(seconds) {
    var rate = 8000, n = rate * seconds, view = new DataView(new ArrayBuffer(44 + 2 * n));
    function text(at, s) { for (var i = 0; i < s.length; i++) view.setUint8(at + i, s.charCodeAt(i)); }
    text(0, "RIFF"); view.setUint32(4, 36 + 2 * n, true); text(8, "WAVEfmt ");
    view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
    view.setUint32(24, rate, true); view.setUint32(28, 2 * rate, true); view.setUint16(32, 2, true);
    view.setUint16(34, 16, true); text(36, "data"); view.setUint32(40, 2 * n, true);
    for (var i = 0; i < n; i++) view.setInt16(44 + 2 * i, 2000 * Math.sin(2 * Math.PI * 440 * i / rate), true);
    return new Blob([view.buffer], { type: "audio/wav" });
  }
  document.addEventListener("click", function () {
    if (window.__qnAudio) return;
    var audio = new Audio(URL.createObjectURL(wav(5))); window.__qnAudio = audio;
    audio.loop = true;
    audio.addEventListener("playing", function () {
      console.log("tone: playing");
      window.__QN_IPC__.invoke("presence_set", { nowPlaying: { title: "Tone", artist: "Band", coverUrl: null,
        trackUrl: null, startedAt: Date.now(), endsAt: Date.now() + 5000, paused: false, share: false,
        position: 0, duration: 5 } });
    });
    var last = -1;
    audio.addEventListener("timeupdate", function () {
      var at = Math.floor(audio.currentTime);
      if (at !== last) { last = at; console.log("tone: at " + at); }
    });
    audio.play().catch(function (e) { console.log("tone: refused " + e); });
  }, true);
})();
"""


def media_players():
    """The MPRIS players on the session bus."""
    names = driver.gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
    return sorted(set(re.findall(r"'(org\.mpris\.MediaPlayer2\.[^']*)'", names.stdout)))


class OneMediaPlayer(driver.ProgramCase):
    """While the page plays sound, the program's MPRIS player is the only one
    on the session bus: the web engine puts none of its own beside it, with
    its sandbox on (as the program runs it wherever bubblewrap works) or off."""

    def test_only_the_programs_player_while_a_sound_plays(self):
        cases = [("sandbox off", {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"})]
        if driver.sandbox_works():
            cases.append(("sandbox on", {}))
        user = self.env(TONE_SCRIPT)
        # As on a desktop whose session bus is a user service: where GLib
        # looks for it when no address is given.
        bus = re.match(r"unix:path=([^,]+)", os.environ["DBUS_SESSION_BUS_ADDRESS"])
        if bus:
            os.symlink(bus.group(1), os.path.join(user["XDG_RUNTIME_DIR"], "bus"))
        self.start_audio_server(user)
        for what, changes in cases:
            with self.subTest(what):
                env = dict(user)
                for name, value in changes.items():
                    if value is None:
                        env.pop(name, None)
                    else:
                        env[name] = value
                # Stopped before the next start, which it would take as a second start.
                p = self.start(env)
                try:
                    self.check_one_player(p)
                finally:
                    p.stop()

    def check_one_player(self, p):
        p.wait_for(r"^qn-test: loaded qn://localhost/$")

        def click_until_playing():
            wins = p.windows()
            if wins:
                subprocess.run(["xdotool", "mousemove", "--window", wins[0], "200", "200", "click", "1"])
            return p.matching(r"tone: (playing|refused)")
        driver.wait_until(click_until_playing, interval=1, what=lambda: "the tone; output:\n%s" % "\n".join(p.lines[-30:]))
        self.assertEqual(p.matching(r"tone: refused"), [])
        # The program's own player shows the track playing.
        driver.wait_until(lambda: "Playing" in driver.gdbus_call(
            "org.mpris.MediaPlayer2.qnvarnolt", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
            "org.mpris.MediaPlayer2.Player", "PlaybackStatus").stdout, what="the program's player to say Playing")
        # The engine's player would come with the sound: the list is asked
        # again and again while the tone plays on for three more seconds.
        seconds = len(p.matching(r"tone: at \d+$"))

        def three_more_seconds():
            self.assertEqual(media_players(), ["org.mpris.MediaPlayer2.qnvarnolt"])
            return len(p.matching(r"tone: at \d+$")) >= seconds + 3
        driver.wait_until(three_more_seconds, interval=0.2, what="three more seconds of the tone")
        self.assertIsNone(p.proc.poll(), "the program ended")


BOOTED_SCRIPT = """
(function () {
  if (window.__qnBoot) return; window.__qnBoot = true;
  var boot = setInterval(function () {
    if (!document.documentElement.hasAttribute("data-boot")) { clearInterval(boot); console.log("probe: booted"); }
  }, 100);
})();
"""
SANDBOX_REFUSED = "the web engine's sandbox cannot start here, so pages run without it: "


class WebSandbox(driver.ProgramCase):
    """The page's web process runs in the web engine's sandbox wherever
    bubblewrap works: a mount namespace of its own in which none of the
    user's files are. Where bubblewrap is refused, the program says so once
    and the page works without it."""

    def page_works(self, p):
        """The page loads and confirms itself; returns its web processes."""
        p.wait_for(r"^qn-test: loaded qn://localhost/$")
        p.wait_for(r"^qn-test: ipc web_ready from %s ok null$" % re.escape(driver.MAIN_PAGE))
        return driver.wait_until(lambda: driver.web_processes(p.proc.pid), what="the web process")

    def test_page_process_sees_none_of_the_users_files(self):
        if not driver.sandbox_works():
            self.skipTest("bubblewrap cannot start a sandbox here")
        env = self.env(BOOTED_SCRIPT)
        secrets = [os.path.join(env["HOME"], "secret.txt"),
                   os.path.join(driver.records_folder(self.root), "secret.txt")]
        for path in secrets:
            with open(path, "w") as f:
                f.write("private")
        p = self.start(env)
        own = os.readlink("/proc/%d/ns/mnt" % p.proc.pid)
        for web in self.page_works(p):
            self.assertNotEqual(os.readlink("/proc/%d/ns/mnt" % web), own)
            inside = "/proc/%d/root" % web
            self.assertTrue(os.path.isdir(inside + "/usr/lib"), "the system's libraries are missing in the sandbox")
            for path in secrets:
                self.assertFalse(os.path.exists(inside + path), "%s is seen in the sandbox" % path)
        self.assertEqual(p.matching(re.escape(SANDBOX_REFUSED)), [])
        # The boot screen has made way for the client.
        p.wait_for(r"probe: booted", timeout=60)
        shot = os.path.join(ARGS.out, "e2e-sandboxed-window.png")
        self.assertGreaterEqual(driver.screenshot(shot, 50), 50, "the screenshot %s looks blank" % shot)
        self.assertIsNone(p.proc.poll(), "the program ended")

    def test_refused_bubblewrap_says_so_once_and_the_page_works(self):
        # A machine that allows no user namespaces, made with bubblewrap's
        # own switch: the program runs in a user namespace of its own that
        # may make no more, and shares everything else with this one.
        outer = ["bwrap", "--unshare-user", "--disable-userns", "--dev-bind", "/", "/", "--"]
        probe = subprocess.run(outer + driver.BUBBLEWRAP_CHECK, capture_output=True, text=True)
        if probe.returncode == 0 or "Creating new namespace failed" not in probe.stderr:
            self.skipTest("bubblewrap cannot make a refusing machine here: %s" % probe.stderr.strip())
        env = self.env()
        env.pop("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", None)
        p = self.start(env, args=outer[1:] + [ARGS.program], program=outer[0])
        webs = self.page_works(p)
        said = p.matching(re.escape(SANDBOX_REFUSED))
        self.assertEqual(len(said), 1, "\n".join(p.lines[-40:]))
        self.assertIn("bubblewrap refused (bwrap: Creating new namespace failed", said[0])
        # The program is the process below bubblewrap.
        program = [child for child, name in driver.descendants(p.proc.pid) if name == "qn-varnolt-desk"][0]
        for web in webs:
            self.assertEqual(os.readlink("/proc/%d/ns/mnt" % web), os.readlink("/proc/%d/ns/mnt" % program))
        self.assertIsNone(p.proc.poll(), "the program ended")


class ServedBundle(driver.ProgramCase):
    """A downloaded bundle is served; its page boots and web_ready confirms it
    in the state file. A frame of another origin inside it reaches nothing."""

    def test_web_ready_and_foreign_frame(self):
        remote = driver.LocalServer(remote_page)
        self.addCleanup(remote.close)
        version = str(int(driver.builtin_version(ARGS.www)) + 1000)
        page = ("<!doctype html><title>bundle</title><p>bundle %s</p>"
                "<iframe src=\"%s/frame.html\"></iframe>") % (version, remote.origin)
        state = driver.install_bundle(self.root, version, page, started=False)

        script = """
(function () {
  if (window.__qnProbe) return; window.__qnProbe = true;
  window.__QN_IPC__.invoke("web_status").then(function (s) {
    console.log("probe: status " + JSON.stringify(s));
    return window.__QN_IPC__.invoke("web_ready");
  }).then(function (r) { console.log("probe: ready " + JSON.stringify(r)); });
})();
"""
        p = self.start(self.env(script))
        status = p.wait_value("probe: status ")
        self.assertEqual(status["version"], version)
        self.assertTrue(status["updated"])
        p.wait_for(r"^qn-test: web_ready$")
        self.assertIn("probe: ready null", p.wait_for(r"probe: ready"))
        with open(state) as f:
            saved = json.load(f)
        self.assertEqual(saved["active"], version)
        self.assertTrue(saved["started"])
        self.assertEqual(saved["loads"], 0)

        reports = wait_reports(remote, ["own", "parent", "forged", "raw", "worker"])
        self.assertEqual(reports.get("own"), "undefined")
        self.assertEqual(reports.get("parent"), "blocked")
        self.assertTrue(reports.get("forged", "").startswith("refused"), reports)
        self.assertTrue(reports.get("raw", "").startswith("refused"), reports)
        self.assertIn(reports.get("worker"), ("failed", "status 403"), reports)
        time.sleep(0.5)
        self.assertEqual(p.matching(r"^qn-test: ipc desktop_quit"), [])
        self.assertIsNone(p.proc.poll(), "the program ended")


class Autostart(driver.ProgramCase):
    def test_hidden_under_autostart_only_for_the_exact_argument(self):
        script = ('window.__QN_IPC__.invoke("web_status")'
                  '.then(function (s) { console.log("probe: hidden " + s.hidden); });')
        with driver.fake_tray():
            self.check_starts(script, ((["--autostart"], "hidden"), (["--Autostart"], "shown"),
                                       (["--autostart=1"], "shown")))
        # With no tray to bring it back from, the login start shows it.
        self.check_starts(script, ((["--autostart"], "shown"),))

    def test_the_page_hears_whether_the_desktop_shows_the_tray(self):
        # The boot script keeps what the program says after the page loaded;
        # the settings page words closing and the login start by it.
        script = ('(function look() { var s = window.__QN_SHELL__; if (!s || s.tray === undefined) '
                  '{ setTimeout(look, 50); return; } console.log("probe: tray " + s.tray); })();')
        with driver.fake_tray():
            p = self.start(self.env(script, under="tray"))
            self.assertIn("probe: tray true", p.wait_for(r"probe: tray"))
            p.stop()
        p = self.start(self.env(script, under="no-tray"))
        self.assertIn("probe: tray false", p.wait_for(r"probe: tray"))

    def check_starts(self, script, cases):
        for args, expected in cases:
            p = self.start(self.env(script, under=expected + args[0].strip("-")), args)
            p.wait_for(r"^qn-test: window main (shown|hidden)$")
            self.assertEqual(p.matching(r"^qn-test: window main")[0], "qn-test: window main " + expected, args)
            # web_status tells the page the same.
            self.assertIn("probe: hidden %s" % ("true" if expected == "hidden" else "false"),
                          p.wait_for(r"probe: hidden"))
            p.stop()


class WindowState(driver.ProgramCase):
    def test_size_of_an_earlier_run_is_restored_and_kept(self):
        path = os.path.join(driver.records_folder(self.root), ".window-state.json")
        with open(path, "w") as f:
            json.dump({"x": 0, "y": 0, "width": 1000, "height": 700, "maximized": False, "fullscreen": False,
                       "decorated": True}, f)
        script = 'console.log("probe: size " + window.innerWidth + "x" + window.innerHeight);'
        p = self.start(self.env(script))
        self.assertIn("probe: size 1000x700", p.wait_for(r"probe: size"))
        time.sleep(1.0)
        with open(path) as f:
            saved = json.load(f)
        self.assertEqual((saved["width"], saved["height"]), (1000, 700))
        self.assertNotIn("visible", saved)


if __name__ == "__main__":
    ARGS = driver.parse_options("www", "out")
    driver.run_tests()
