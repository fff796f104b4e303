#!/usr/bin/env python3
"""End-to-end: the real program's way out, as a user and the desktop end it.

Whatever ends it (the tray's quit, the page's desktop_quit, closing the
window, a kill, Ctrl-C, a hang-up), the page leaves first: what it sends on
pagehide and unload (keepalive POSTs under /api) reaches a stand-in service
through the program's proxy and is answered before the program is gone, and
nothing stuck holds the end up. Odd sessions neither hang nor stop it: logs
that are FIFOs, no session bus or one that goes away, a second start that
hands over its link while the program ends.

The time from each request to end to the process gone is printed ("end by
...: N ms") for the record; the tests only bound it widely (a busy machine).
"""

import ctypes
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None

# The page's side: reports on its way out, as a client's visit end and its
# queued facts do. `QUIT` is replaced: true makes the page end the program
# itself once it listens.
LEAVING_PAGE = r"""
(function () {
  if (window.__qnProbe || location.href.indexOf("qn://localhost/") !== 0) return;
  window.__qnProbe = true;
  function report(path, body) {
    fetch(path, { method: "POST", keepalive: true, headers: { "Content-Type": "application/json" },
                  body: JSON.stringify(body) });
  }
  window.addEventListener("pagehide", function (e) { report("/api/probe/pagehide", { persisted: e.persisted }); });
  window.addEventListener("unload", function () { report("/api/probe/unload", {}); });
  console.log("probe: listening");
  if (QUIT) window.__QN_IPC__.invoke("desktop_quit").catch(function () {});
})();
"""

# A page that never finishes leaving: its report goes to a service that
# never answers, then its pagehide spins for ever.
STUCK_PAGE = r"""
(function () {
  if (window.__qnProbe || location.href.indexOf("qn://localhost/") !== 0) return;
  window.__qnProbe = true;
  window.addEventListener("pagehide", function () {
    fetch("/api/probe/hang", { method: "POST", keepalive: true, body: "{}" });
    for (;;) {}
  });
  console.log("probe: listening");
})();
"""

DRAIN = driver.DRAIN_LINKS


class StandIn:
    """The service behind the proxy: takes the probes (answering each after
    `delay` seconds, and "/api/probe/hang" never) and notes when each answer
    went out; everything else is a 404."""

    def __init__(self, delay=0.0):
        self.answered = {}
        self.release = threading.Event()
        self.delay = delay
        self.server = driver.LocalServer(self.handle)

    def handle(self, request):
        path, _ = driver.query(request)
        if path == "/api/probe/hang":
            self.release.wait(120)
        if path.startswith("/api/probe/"):
            time.sleep(self.delay)
            self.answered[path] = time.monotonic()
            return driver.reply(204)
        return driver.reply(404, "{}", "application/json")

    def seen(self, path):
        return [r for r in self.server.requests if r.method == "POST" and r.path == path]

    def close(self):
        self.release.set()
        self.server.close()


def close_window(window_id):
    """Asks the window to close as a window manager's close button does
    (WM_DELETE_WINDOW): the display has no window manager of its own."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the display")
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window_id)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(display, int(window_id), 0, 0, ctypes.byref(event)):
            raise AssertionError("the close request was not sent")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def gone_within(program, timeout=30):
    """The exit code and the moment the process was gone."""
    code = program.proc.wait(timeout=timeout)
    return code, time.monotonic()


class Case(driver.ProgramCase):
    prefix = "qn-end-e2e-"

    def stand_in(self, delay=0.0):
        service = StandIn(delay)
        self.addCleanup(service.close)
        return service

    def program_env(self, service, script, under=""):
        env = self.env(script, under=under)
        env["QN_TEST_SERVICE_ORIGIN"] = service.server.origin
        return env


WAYS = ["tray quit", "desktop_quit", "window close", "SIGTERM", "SIGINT", "SIGHUP"]


def end_program(way, p):
    """Asks the program `p` to end the way named; returns the moment of the
    request. For "desktop_quit" the page asks by itself (a LEAVING_PAGE with
    QUIT true) and the moment is the program's report that it is ending."""
    if way in ("SIGTERM", "SIGINT", "SIGHUP"):
        began = time.monotonic()
        p.proc.send_signal(getattr(signal, way))
        return began
    if way == "tray quit":
        item = "org.kde.StatusNotifierItem-%d-1" % p.proc.pid
        # The item is on the bus once the setup has made it.
        driver.wait_until(lambda: driver.gdbus_call(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                                                    "0", "-1", "[]").returncode == 0, what="the tray item")
        began = time.monotonic()
        driver.gdbus_call(item, "/MenuBar", "com.canonical.dbusmenu.Event", "10", "clicked", "<0>", "0")
        return began
    if way == "window close":
        ids = driver.wait_until(p.windows, what="the window")
        began = time.monotonic()
        close_window(ids[0])
        return began
    if way == "desktop_quit":
        p.wait_for(r"^qn-test: ending$")
        return time.monotonic()
    raise AssertionError(way)


class PageLeavesFirst(Case):
    def test_every_way_of_ending_lets_the_page_send_its_reports(self):
        times = {}
        for way in WAYS:
            with self.subTest(way=way):
                service = self.stand_in()
                script = LEAVING_PAGE.replace("QUIT", "true" if way == "desktop_quit" else "false")
                p = self.start(self.program_env(service, script, under=way.replace(" ", "-")))
                p.wait_for(r"^qn-test: window main shown$")
                p.wait_for(r"probe: listening")
                began = end_program(way, p)
                code, gone = gone_within(p)
                self.assertEqual(code, 0, "\n".join(p.lines[-30:]))
                self.assertEqual(len(service.seen("/api/probe/pagehide")), 1, way)
                self.assertEqual(len(service.seen("/api/probe/unload")), 1, way)
                # The answers went out while the program still waited for them.
                for path in ("/api/probe/pagehide", "/api/probe/unload"):
                    self.assertIn(path, service.answered, way)
                    self.assertLess(service.answered[path], gone, way)
                self.assertEqual(json.loads(service.seen("/api/probe/pagehide")[0].body), {"persisted": False})
                times[way] = (gone - began) * 1000
                self.assertLess(gone - began, 15, way)
        for way, ms in times.items():
            print("end by %s: %d ms" % (way, ms), file=sys.stderr)

    def test_the_program_waits_for_the_answers_of_a_slow_service(self):
        service = self.stand_in(delay=0.8)
        p = self.start(self.program_env(service, LEAVING_PAGE.replace("QUIT", "false")))
        p.wait_for(r"probe: listening")
        began = end_program("SIGTERM", p)
        code, gone = gone_within(p)
        self.assertEqual(code, 0)
        self.assertLess(service.answered["/api/probe/pagehide"], gone)
        self.assertGreater(gone - began, 0.8)
        print("end by SIGTERM with a service that answers in 800 ms: %d ms" % ((gone - began) * 1000),
              file=sys.stderr)

    def test_a_page_that_never_finishes_leaving_does_not_hold_the_end(self):
        service = self.stand_in()
        fifo = os.path.join(self.root, "stuck")
        os.mkfifo(fifo)
        env = self.program_env(service, STUCK_PAGE)
        env["QN_TEST_STUCK_FILE"] = fifo  # and a job stuck on the blocking pool
        p = self.start(env)
        p.wait_for(r"^qn-test: blocking job waits on ")
        p.wait_for(r"probe: listening")
        began = end_program("SIGTERM", p)
        code, gone = gone_within(p)
        self.assertEqual(code, 0)
        print("end by SIGTERM with a page stuck in its pagehide and a stuck job: %d ms" % ((gone - began) * 1000),
              file=sys.stderr)
        self.assertLess(gone - began, 15)


class OddSessions(Case):
    def test_fifo_logs_neither_hang_the_end_nor_get_written(self):
        local = os.path.join(self.root, "local")
        logs = os.path.join(local, driver.APP_ID, "logs")
        os.makedirs(logs)
        for name in ("media.log", "crash.log"):
            os.mkfifo(os.path.join(logs, name))
        env = self.env()
        env["LOCALAPPDATA"] = local
        env["PULSE_SERVER"] = "unix:" + os.path.join(self.root, "no-audio-server")  # the mixer check fails, and logs it
        p = self.start(env)
        p.wait_for(r"^qn-test: window main shown$")
        p.wait_for(r"media\.log is not a regular file: the media log drops its lines$", timeout=120)
        began = time.monotonic()
        p.proc.send_signal(signal.SIGTERM)
        code, gone = gone_within(p)
        self.assertEqual(code, 0)
        self.assertLess(gone - began, 15)
        self.assertEqual(len(p.matching(r"is not a regular file")), 1)
        for name in ("media.log", "crash.log"):
            self.assertTrue(os.path.exists(os.path.join(logs, name)))

    def test_without_a_session_bus_the_window_comes_and_the_rest_says_it_is_absent(self):
        env = self.env()
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        env["LOCALAPPDATA"] = os.path.join(self.root, "local")
        p = self.start(env)
        p.wait_for(r"^qn-test: window main shown$")
        p.wait_for(r"^qn-test: loaded qn://localhost/$")
        for piece in ("no tray icon", "no desktop notices", "no media session"):
            self.assertEqual(len(p.matching(r"^%s: session bus: " % piece)), 1, "\n".join(p.lines))
        self.assertEqual(p.matching(r"setup hook|fatal error"), [])
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.proc.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(os.path.join(self.root, "local", driver.APP_ID, "logs", "crash.log")))

    def test_a_bus_that_goes_away_leaves_the_program_running(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (bus.poll() is None and bus.kill(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().decode().strip()
        env = self.env(DRAIN)
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        p = self.start(env)
        p.wait_for(r"^qn-test: loaded qn://localhost/$")
        bus.terminate()
        bus.wait(timeout=30)
        for piece in ("no tray icon", "no desktop notices", "no media session"):
            p.wait_for(r"^%s from now on: the session bus went away$" % piece)
        # Still the running program: a second start's link reaches its page.
        self.second_start(env, ["qnvarnolt://open/after-the-bus"])
        driver.wait_until(lambda: ["qnvarnolt://open/after-the-bus"] in p.ipc_answers("take_links", page=None), 60,
                          "the link after the bus went away")
        self.assertIsNone(p.proc.poll())
        for piece in ("no tray icon", "no desktop notices", "no media session"):
            self.assertEqual(len(p.matching(r"^%s from now on" % piece)), 1)
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.proc.wait(timeout=30), 0)


class HandOverWhileEnding(Case):
    def test_a_link_handed_over_as_the_program_ends_is_never_lost(self):
        rng = random.Random(37)
        outcomes = []
        for round_ in range(8):
            with self.subTest(round=round_):
                env = self.env(DRAIN, under="round-%d" % round_)
                link = "qnvarnolt://open/round-%d" % round_
                first = self.start(env)
                first.wait_for(r"^qn-test: loaded qn://localhost/$")
                offset = rng.uniform(-0.6, 0.05)
                if offset < 0:
                    second = self.start(env, [link])
                    time.sleep(-offset)  # the race's spread, not a wait for an event
                    first.proc.send_signal(signal.SIGTERM)
                else:
                    first.proc.send_signal(signal.SIGTERM)
                    time.sleep(offset)  # the race's spread, not a wait for an event
                    second = self.start(env, [link])
                self.assertEqual(first.proc.wait(timeout=30), 0)
                # The second start was taken by the first, or runs in its place
                # and takes its own link, or says that its link was not taken.
                driver.wait_until(lambda: second.proc.poll() is not None or second.matching(r"window main shown"),
                                  60, "the second start to hand over or to run")
                if second.proc.poll() is not None:
                    second.reader.join(timeout=10)
                    if second.proc.returncode == 0:
                        self.assertTrue(first.matching(r"^qn-test: second start handled"),
                                        "a receipt for a start nobody took:\n" + "\n".join(first.lines[-30:]))
                        outcomes.append("taken")
                    else:
                        self.assertTrue(second.matching(r"was not taken"), "\n".join(second.lines))
                        outcomes.append("said")
                else:
                    self.assertFalse(first.matching(r"^qn-test: second start handled"))
                    driver.wait_until(lambda: [link] in second.ipc_answers("take_links", page=None), 60, "its own link")
                    second.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(second.proc.wait(timeout=30), 0)
                    outcomes.append("in its place")
        print("hand-overs while ending: %r" % outcomes, file=sys.stderr)


if __name__ == "__main__":
    ARGS = driver.parse_options()
    driver.run_tests()
