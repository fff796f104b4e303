#!/usr/bin/env python3
"""End-to-end test of the media session: the page reports a track, the MPRIS
player appears on the session bus with its title, artist, length and cover,
its controls reach the page as qn:desktop-media and qn:desktop-seek events,
and a clear hides it again. Runs under a display and session bus of its own;
the cover comes from an HTTPS server with a CA made for the run.
"""

import argparse
import http.server
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None
NAME = "org.mpris.MediaPlayer2.qnvarnolt"
PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
COVER = b"\x89PNG\r\n\x1a\n" + b"cover bytes " * 100


def make_ca(folder):
    """A CA and a certificate for 127.0.0.1 signed by it."""
    def run(cmd):
        subprocess.run(cmd, shell=True, check=True, capture_output=True)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("cd '%s' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=QN Media Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign'" % folder)
    run("cd '%s' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=127.0.0.1'" % folder)
    run("cd '%s' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile ext.cnf" % folder)


class CoverServer:
    def __init__(self, folder):
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append((self.path, self.headers.get("Accept")))
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(COVER)))
                self.end_headers()
                self.wfile.write(COVER)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.origin = "https://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session"] + list(args), capture_output=True, text=True, timeout=20)


def has_owner():
    out = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.NameHasOwner", NAME)
    return "true" in out.stdout


def player_props():
    out = gdbus("--dest", NAME, "--object-path", PATH, "--method", "org.freedesktop.DBus.Properties.GetAll", PLAYER)
    return out.stdout if out.returncode == 0 else ""


def root_props():
    out = gdbus("--dest", NAME, "--object-path", PATH, "--method", "org.freedesktop.DBus.Properties.GetAll",
                "org.mpris.MediaPlayer2")
    return out.stdout


def call(method, *args):
    out = gdbus("--dest", NAME, "--object-path", PATH, "--method", PLAYER + "." + method, "--", *args)
    if out.returncode != 0:
        raise AssertionError("%s failed: %s" % (method, out.stderr))


def wait_until(test, timeout=30, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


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


class MediaSession(unittest.TestCase):
    def test_player_shows_the_track_and_its_controls_reach_the_page(self):
        tmp = tempfile.mkdtemp(prefix="qn-e2e-media-")
        make_ca(tmp)
        covers = CoverServer(tmp)
        env = driver.user_env(tmp, SCRIPT.replace("%COVER%", covers.origin + "/cover.png"))
        env["QN_TEST_CA_FILE"] = os.path.join(tmp, "ca.pem")
        p = driver.Program(ARGS.program, env)
        try:
            p.wait_for(r"qn-test: window main shown", timeout=60)
            self.assertIn("missing field `artist`", p.wait_for(r"probe: refused", timeout=60))
            p.wait_for(r"probe: reported")

            props = wait_until(lambda: "mpris:artUrl" in player_props() and player_props(), what="the cover")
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
            self.assertEqual(covers.requests, [("/cover.png", "image/jpeg,image/png;q=0.9,*/*;q=0.1")])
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
            wait_until(lambda: not has_owner(), what="the player to leave the bus")
            self.assertFalse(os.path.exists(art))
            seeks = [line[line.index("probe: "):] for line in p.matching(r"probe: seek")]
            self.assertEqual(seeks, ["probe: seek number 83.25", "probe: seek number 0"])
        finally:
            p.stop()
            covers.close()
            shutil.rmtree(tmp, ignore_errors=True)

    def test_the_client_itself_reports_what_the_user_plays(self):
        """The built-in client's own report: the script stands in for the
        service (a trending list with one song whose cover lies on the test
        server) and for the user's click; it calls nothing of the program."""
        tmp = tempfile.mkdtemp(prefix="qn-e2e-media-")
        make_ca(tmp)
        covers = CoverServer(tmp)
        script = r"""
(function () {
  if (window.__qnUser) return; window.__qnUser = true;
  var own = window.fetch;
  window.fetch = function (input) {
    var url = typeof input === "string" ? input : (input && (input.href || input.url)) || "";
    if (/\/api\/tracks\/trending$/.test(url)) {
      var body = JSON.stringify({ tracks: [{ id: "e2e-1", title: "E2E Song", artist: "E2E Band",
                                             coverUrl: "%COVER%", duration: 200 },
                                           { id: "e2e-2", title: "E2E Second", artist: "E2E Band", duration: 100 }] });
      return Promise.resolve(new Response(body, { status: 200, headers: { "Content-Type": "application/json" } }));
    }
    return own.apply(this, arguments);
  };
  window.addEventListener("qn:desktop-media", function (e) { console.log("probe: media " + JSON.stringify(e.detail)); });
  var started = Date.now();
  var poll = setInterval(function () {
    var song = document.querySelector('button[aria-label$="E2E Song"]');
    if (song) { clearInterval(poll); song.click(); console.log("user: clicked the song"); return; }
    var retry = document.querySelector(".note button");
    if (retry && !retry.dataset.clicked) { retry.dataset.clicked = "1"; retry.click(); }
    if (Date.now() - started > 60000) clearInterval(poll);
  }, 100);
})();
""".replace("%COVER%", covers.origin + "/c.png")
        env = driver.user_env(tmp, script)
        env["QN_TEST_CA_FILE"] = os.path.join(tmp, "ca.pem")
        p = driver.Program(ARGS.program, env)
        try:
            p.wait_for(r"user: clicked the song", timeout=90)
            self.assertRegex(p.wait_for(r"^qn-test: ipc presence_set from "), r" ok null$")
            props = wait_until(lambda: "mpris:artUrl" in player_props() and player_props(), what="the cover")
            self.assertIn("'xesam:title': <'E2E Song'>", props)
            self.assertIn("'xesam:artist': <['E2E Band']>", props)
            self.assertIn(("/c.png", "image/jpeg,image/png;q=0.9,*/*;q=0.1"), covers.requests)
            call("Next")
            p.wait_for(r'probe: media "next"')
            # The media key moved the client's player on, and it reported the next song.
            wait_until(lambda: "'xesam:title': <'E2E Second'>" in player_props(), what="the next song reported")
            self.assertIsNone(p.proc.poll(), "the program ended")
        finally:
            p.stop()
            covers.close()
            shutil.rmtree(tmp, ignore_errors=True)

    def test_player_is_hidden_until_a_track_comes_and_a_taken_name_is_logged(self):
        tmp = tempfile.mkdtemp(prefix="qn-e2e-media-")
        first = driver.Program(ARGS.program, driver.user_env(os.path.join(tmp, "a"), """
          console.log("probe: loaded");
          setTimeout(function () {
            window.__QN_IPC__.invoke("presence_set", {nowPlaying: {title: "A", artist: "B", paused: true}})
              .then(function () { console.log("probe: reported"); });
          }, 3000);"""))
        second = None
        try:
            first.wait_for(r"probe: loaded", timeout=60)
            self.assertFalse(has_owner())  # set up, hidden until a track comes
            first.wait_for(r"probe: reported")
            wait_until(has_owner, what="the first player")
            self.assertIn("'PlaybackStatus': <'Paused'>", player_props())
            # A second program (its own folders, the same bus) finds the name taken.
            env = driver.user_env(os.path.join(tmp, "b"), """
              window.__QN_IPC__.invoke("presence_set", {nowPlaying: {title: "C", artist: "D", paused: false}})
                .then(function () { console.log("probe: reported"); });""")
            second = driver.Program(ARGS.program, env)
            second.wait_for(r"probe: reported", timeout=60)
            log = os.path.join(tmp, "b", "data", "com.varnolt.qn.desktop", "logs", "media.log")
            text = wait_until(lambda: os.path.exists(log) and open(log).read(), what="the media log")
            self.assertIn("controls: the bus name %s is held by another program" % NAME, text)
            self.assertIsNone(second.proc.poll())
            self.assertIn("'xesam:title': <'A'>", player_props())
        finally:
            if second:
                second.stop()
            first.stop()
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    driver.ensure_display(own=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
