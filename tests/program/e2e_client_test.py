#!/usr/bin/env python3
"""End-to-end: the built-in client in the real program, as a listener uses it.

A fake service on loopback stands behind the program's API proxy
(QN_TEST_SERVICE_ORIGIN). Song streams go to the compiled-in service origin,
out of reach here, so the page script hands the audio element a generated
silence instead; a PulseAudio null sink plays it. Everything else is the
program's and the client's own: the click (xdotool), the media key (MPRIS on
the session bus), the deep link of a second start, Ctrl+F, the sign-in.
"""

import json
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None
SERVICE = "https://qn.varnolt.example"
TOKEN = "e2e-session-token-0123456789abcdef0123"
ACCOUNT = {"email": "ploy@example.com", "password": "correct horse battery"}
TRACKS = [
    {"id": "t1", "title": "E2E Rain", "artist": "Night Band", "coverUrl": None, "duration": 120},
    {"id": "t2", "title": "E2E Late Train", "artist": "Mira Sol", "coverUrl": None, "duration": 120},
    {"id": "t3", "title": "E2E Blue Sea", "artist": "Ploy and The Tides", "coverUrl": None, "duration": 120},
]
MPRIS = ("org.mpris.MediaPlayer2.qnvarnolt", "/org/mpris/MediaPlayer2")


def service(request):
    """The service's API as the proxy reaches it."""
    def answer(status, value):
        return driver.reply(status, json.dumps(value), "application/json")
    path = request.path.split("?")[0]
    if request.method == "POST":
        if request.path == "/api/auth/password":
            if json.loads(request.body) == ACCOUNT:
                return answer(200, {"success": True, "sessionToken": TOKEN})
            return answer(401, {"success": False, "error": "Wrong email or password"})
        return answer(200, {"success": True})
    if path == "/api/tracks/trending":
        return answer(200, {"tracks": TRACKS})
    m = re.match(r"^/api/tracks/([^/]+)$", path)
    if m:
        track = next((t for t in TRACKS if t["id"] == m.group(1)), None)
        return answer(200, {"track": track}) if track else answer(404, {"error": "Track not found"})
    if path == "/api/auth/me":
        if request.headers.get("Authorization") == "Bearer " + TOKEN:
            return answer(200, {"success": True, "user": {"id": 4711, "username": "ploy"}})
        return answer(401, {"error": "Not signed in"})
    return answer(404, {"error": "Not found"})


class ConnectWatch:
    """The desktop's web proxy (https_proxy): notes each CONNECT and refuses
    it, so that the web engine's https requests are seen and go nowhere."""

    def __init__(self):
        self.targets = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.address = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while self.running:
            try:
                ready, _, _ = select.select([self.sock], [], [], 0.2)
                if not ready:
                    continue
                conn, _ = self.sock.accept()
            except (OSError, ValueError):
                return
            with conn:
                conn.settimeout(5)
                try:
                    self.targets.append(conn.recv(4096).decode(errors="replace"))
                    conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.sock.close()


# The listener. Streams become silence (two minutes of it); the first real
# click plays the last song of the list; the rest is logged as it changes.
LISTEN_PROBE = r"""
(function () {
  if (window.__qnListen) return; window.__qnListen = true;
  function log(text) { console.log("probe: " + text); }
  var silence = (function () {
    var rate = 8000, n = rate * 120, b = new Uint8Array(44 + n), v = new DataView(b.buffer);
    function s(at, t) { for (var i = 0; i < t.length; i++) b[at + i] = t.charCodeAt(i); }
    s(0, "RIFF"); v.setUint32(4, 36 + n, true); s(8, "WAVEfmt "); v.setUint32(16, 16, true);
    v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, rate, true); v.setUint32(28, rate, true);
    v.setUint16(32, 1, true); v.setUint16(34, 8, true); s(36, "data"); v.setUint32(40, n, true); b.fill(128, 44);
    return URL.createObjectURL(new Blob([b], { type: "audio/wav" }));
  })();
  var proto = HTMLMediaElement.prototype, d = Object.getOwnPropertyDescriptor(proto, "src");
  Object.defineProperty(proto, "src", { configurable: true, enumerable: d.enumerable, get: d.get, set: function (value) {
    var m = /\/api\/tracks\/([^/]+)\/stream/.exec(String(value));
    if (m) { window.__qnSong = m[1]; log("stream " + m[1]); }
    d.set.call(this, m ? silence : value);
  } });
  document.addEventListener("click", function (e) {
    if (window.__qnClicked || !e.isTrusted) return;
    var song = document.querySelector('main button[aria-label$="E2E Blue Sea"]');
    if (song) { window.__qnClicked = true; song.click(); }
  }, true);
  window.addEventListener("qn:desktop-media", function (e) { log("media " + e.detail); });
  var last = {};
  setInterval(function () {
    var audio = document.querySelector("audio"), main = document.querySelector("footer .controls .main");
    var now = {
      at: location.pathname + location.search,
      heading: (document.querySelector("main h1") || {}).textContent || "",
      songs: document.querySelectorAll('main button[aria-label^="เล่น E2E"]').length,
      audio: audio ? (audio.paused ? "paused" : "playing " + (window.__qnSong || "?")) : "none",
      footer: main ? main.getAttribute("aria-label") : "",
      focus: document.activeElement ? document.activeElement.tagName + (document.activeElement.type ? ":" + document.activeElement.type : "") : ""
    };
    for (var k in now) if (now[k] !== last[k]) log(k + " " + now[k]);
    last = now;
    if (audio && !audio.paused) log("time " + Math.floor(audio.currentTime));
  }, 250);
})();
"""

# The user signs in with a password; a key press (F2) from the test moves
# them on from the open dialog, so it can be looked at first.
SIGN_IN_PROBE = r"""
(function () {
  if (window.__qnSignIn) return; window.__qnSignIn = true;
  function log(text) { console.log("probe: " + text); }
  var fetchOwn = window.fetch;
  window.fetch = function (input, init) {
    var url = typeof input === "string" ? input : (input && input.url) || "";
    // Telemetry is noted here and goes no further: the only request of the
    // page to the service's host is then the frame's.
    if (url.indexOf("/api/telemetry") >= 0) {
      log("telemetry " + (init && init.body));
      return Promise.resolve(new Response(null, { status: 204 }));
    }
    return fetchOwn.apply(this, arguments);
  };
  document.addEventListener("securitypolicyviolation", function (e) { log("csp " + e.violatedDirective + " " + e.blockedURI); });
  window.addEventListener("qn:desktop-welcome", function () { log("welcome"); });
  function type(input, text) {
    input.value = text;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }
  function dialog() { return document.querySelector("[role=dialog]"); }
  var step = 0, who = "";
  document.addEventListener("keydown", function (e) { if (e.key === "F2" && step === 1) step = 2; }, true);
  setInterval(function () {
    var name = (document.querySelector(".who") || {}).textContent || "";
    if (name !== who) { who = name; log("who " + who + " last " + localStorage.getItem("qn_last_sign_in")); }
    // Once the launch overlay has come and gone, the user presses "Sign in".
    var intro = !!document.querySelector(".desktop-intro");
    window.__qnIntro = window.__qnIntro || intro;
    var open = document.querySelector("header button.sign-in");
    if (step === 0 && open && window.__qnIntro && !intro) { open.click(); step = 1; }
    var frame = document.querySelector("iframe.human-check");
    if (step === 1 && frame && !window.__qnFrame) {
      window.__qnFrame = true;
      log("frame " + frame.src);
    }
    if (step === 1 && frame) {
      // Where the title is, again whenever it moves (a busy machine may lay
      // the dialog out late).
      var title = dialog().querySelector("h2").getBoundingClientRect();
      var at = Math.round(title.left + title.width / 2) + " " + Math.round(title.top + title.height / 2);
      if (at !== window.__qnTitleAt) { window.__qnTitleAt = at; log("title at " + at); }
    }
    if (step === 2 && dialog()) {
      var tab = Array.prototype.find.call(dialog().querySelectorAll("[role=tab]"), function (b) { return b.textContent === "รหัสผ่าน"; });
      tab.click(); step = 3;
    } else if (step === 3 && dialog().querySelector("input[type=password]")) {
      type(dialog().querySelector("input[type=email]"), "%EMAIL%");
      type(dialog().querySelector("input[type=password]"), "not it");
      setTimeout(function () { dialog().querySelector("button.submit").click(); }, 0);
      step = 4;
    } else if (step === 4 && dialog() && dialog().querySelector("[role=alert]")) {
      log("refused " + dialog().querySelector("[role=alert]").textContent);
      type(dialog().querySelector("input[type=password]"), "%PASSWORD%");
      setTimeout(function () { dialog().querySelector("button.submit").click(); }, 0);
      step = 5;
    }
  }, 100);
})();
""".replace("%EMAIL%", ACCOUNT["email"]).replace("%PASSWORD%", ACCOUNT["password"])


def mpris(method, *args):
    return driver.gdbus_call(*MPRIS, method, *args, timeout=20)


def playback_status():
    return mpris("org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player", "PlaybackStatus").stdout


class Client(driver.ProgramCase):
    prefix = "qn-e2e-client-"

    def setUp(self):
        super().setUp()
        self.service = driver.LocalServer(service)
        self.addCleanup(self.service.close)

    def start(self, script, extra_env=None):
        env = self.user = self.env(script)
        env["QN_TEST_SERVICE_ORIGIN"] = self.service.origin
        env.update(extra_env or {})
        p = super().start(env)
        p.wait_for(r"^qn-test: window main shown")
        self.window = driver.wait_until(p.windows, what="the window")[0]
        return p

    def shot(self, name, settle=2.0, steady=True):
        """A picture of the window, when asked for one (--out). The display
        shows a change of the page a moment after it happened: after
        `settle` seconds, and with `steady` once two pictures in a row agree."""
        if not ARGS.out:
            return
        path = os.path.join(ARGS.out, "client-%s.png" % name)
        time.sleep(settle)
        last, deadline = None, time.time() + 15
        while True:
            subprocess.run(["import", "-window", self.window, path], env=self.user, timeout=30, check=False)
            with open(path, "rb") as f:
                picture = f.read()
            if not steady or picture == last or time.time() > deadline:
                return
            last = picture
            time.sleep(0.7)

    def music_goes_on(self, p, song="t3"):
        """The song keeps playing: its time moves on by two seconds."""
        at = int(p.wait_for(r"probe: time \d+").rsplit(" ", 1)[1])
        for line in p.lines[::-1]:
            if "probe: time " in line:
                at = int(line.rsplit(" ", 1)[1])
                break
        p.wait_for(r"probe: time (%s)$" % "|".join(str(t) for t in range(at + 2, at + 30)))
        self.assertTrue(p.matching(r"probe: audio ")[-1].endswith("probe: audio playing " + song), p.lines[-20:])

    def test_moving_around_keeps_the_document_and_the_music(self):
        self.user = self.env()  # the audio server's folders first
        self.start_audio_server(self.user)
        p = self.start(LISTEN_PROBE)
        p.wait_for(r"probe: songs 3$")
        # A real click: the page may start sound, and the listener plays the last song.
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "300", "300", "click", "1"], check=True)
        p.wait_for(r"probe: audio playing t3$")
        p.wait_for(r"probe: footer หยุดชั่วคราว$")
        driver.wait_until(lambda: "Playing" in playback_status(), what="the media session to show the song playing")

        # Next on the last song, from the media key: it plays on, and the page and the desktop say so.
        self.assertEqual(mpris("org.mpris.MediaPlayer2.Player.Next").returncode, 0)
        p.wait_for(r"probe: media next$")
        self.music_goes_on(p)
        self.assertTrue(p.matching(r"probe: footer ")[-1].endswith("probe: footer หยุดชั่วคราว"))
        self.assertIn("Playing", playback_status())
        self.shot("1-next-on-last-song")

        # A track link from a second start: the track's page, in the same document.
        self.second_start(self.user, ["qnvarnolt://track/t2"])
        p.wait_for(r"probe: at /track/t2$")
        p.wait_for(r"probe: heading E2E Late Train$")
        self.music_goes_on(p)
        self.shot("2-track-link")

        # Ctrl+F: the search page, its field focused, the same document.
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "700", "120", "click", "1"], check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+f"], check=True)
        p.wait_for(r"probe: at /search$")
        p.wait_for(r"probe: focus INPUT:search$")
        subprocess.run(["xdotool", "type", "--delay", "50", "late train"], check=True)
        self.music_goes_on(p)
        self.shot("2-search")

        self.assertEqual(p.matching(r"^qn-test: loaded "), ["qn-test: loaded qn://localhost/"])
        self.assertEqual(len(p.matching(r"^qn-test: ipc web_ready ")), 1)
        # Not a moment paused since the song began.
        audio = [line.split("probe: ", 1)[1] for line in p.matching(r"probe: audio ")]
        self.assertEqual(audio[audio.index("audio playing t3"):], ["audio playing t3"])
        self.assertEqual({line.split("probe: ", 1)[1] for line in p.matching(r"probe: stream ")}, {"stream t3"})
        self.assertIsNone(p.proc.poll())

    def test_password_sign_in_and_the_service_human_check_frame(self):
        watch = ConnectWatch()
        self.addCleanup(watch.close)
        # The web engine takes the desktop's proxy from the environment; the
        # program's own requests to the fake service stay direct.
        p = self.start(SIGN_IN_PROBE, {"https_proxy": watch.address, "no_proxy": "127.0.0.1,localhost"})
        frame = p.wait_for(r"probe: frame ").split("probe: frame ", 1)[1]
        self.assertEqual(frame, SERVICE + "/api/auth/turnstile-frame")
        # The frame is the service's page: the window lets it load inside the
        # page (nothing refused, nothing handed to the browser) and the
        # engine asks the service's host for it.
        # (the web engine's CONNECT carries the page's Accept-Language; the
        # program's own HTTP engine sends none.)
        driver.wait_until(lambda: any(t.startswith("CONNECT qn.varnolt.example:443 ") and "\r\nAccept-Language:" in t
                                      for t in watch.targets), what="the frame's request")
        self.shot("3-sign-in-dialog")
        # Onto the dialog's title (a click beside the dialog would close it), then F2.
        p.wait_for(r"probe: title at ")
        x, y = p.matching(r"probe: title at ")[-1].rsplit(" ", 2)[1:]
        subprocess.run(["xdotool", "mousemove", "--window", self.window, x, y, "click", "1"], check=True)
        subprocess.run(["xdotool", "key", "F2"], check=True)

        self.assertIn("เข้าสู่ระบบไม่สำเร็จ", p.wait_for(r"probe: refused "))
        p.wait_for(r"probe: welcome$")
        p.wait_for(r"probe: who ploy last password$")
        self.shot("3-welcome", settle=0.8, steady=False)
        line = p.wait_for(r"probe: telemetry .*DESKTOP_SIGN_IN", timeout=90)
        self.assertIn('"type":"DESKTOP_SIGN_IN","meta":{"provider":"password"}', line)
        self.shot("3-signed-in")
        posts = [json.loads(r.body) for r in self.service.requests
                 if r.method == "POST" and r.path == "/api/auth/password"]
        self.assertEqual(posts, [{"email": ACCOUNT["email"], "password": "not it"}, ACCOUNT])
        self.assertEqual(p.matching(r"probe: csp "), [])
        self.assertEqual(p.matching(r"navigation refused"), [])
        self.assertEqual(p.matching(r"^qn-test: loaded "), ["qn-test: loaded qn://localhost/"])


if __name__ == "__main__":
    ARGS = driver.parse_options(optional=[("out", "a folder for pictures of the window")])
    driver.run_tests()
