#!/usr/bin/env python3
"""End-to-end: the real program where start-up races, hostile local files
and the desktop's own rules meet it.

Each run has its user folders under a temporary root (records, runtime
folder, single-instance socket); the program's "qn-test:" lines and the
page's console are read as one stream (see program_driver.py).
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None

# Drains the link queue the way the web client does.
DRAIN = r"""
(function () {
  if (window.__qnDrain) return; window.__qnDrain = true;
  function drain() { window.__QN_IPC__.invoke("take_links").catch(function () {}); }
  window.addEventListener("qn:desktop-link", drain);
  drain();
})();
"""


def taken_links(program):
    """Every link the page has taken so far, in order."""
    links = []
    for line in program.matching(r"qn-test: ipc take_links from qn://localhost/ ok "):
        links += json.loads(line.split(" ok ", 1)[1])
    return links


def wait_until(check, timeout=20, what="the condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Case(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qn-hard-e2e-")
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, script=""):
        return driver.user_env(self.root, script)

    def start(self, env, args=()):
        p = driver.Program(ARGS.program, env, args)
        self.programs.append(p)
        return p

    def later_start(self, env, args=()):
        """A second start as the desktop makes it; returns the process."""
        return subprocess.Popen([ARGS.program] + list(args), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def assert_handed_over(self, proc, timeout=30):
        out, _ = proc.communicate(timeout=timeout)
        self.assertEqual(proc.returncode, 0, out)
        self.assertNotIn("window main", out)


def instance_socket(env):
    return os.path.join(env["XDG_RUNTIME_DIR"], "com.varnolt.qn.desktop.instance")


def hand_over_early(env, args_list, timeout=10):
    """Second starts that come as early as they can: each hands its command
    line over the moment the first start listens (long before its setup has
    run), as a start of a fast process would. Returns whether each got the
    running program's receipt."""
    path = instance_socket(env)
    deadline = time.time() + timeout
    while not os.path.exists(path):
        if time.time() > deadline:
            raise AssertionError("the first start never listened")
        time.sleep(0.001)
    receipts = []
    for args in args_list:
        fields = ["qn-instance-1", "", "/"] + [ARGS.program] + list(args)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                s.connect(path)
                break
            except (ConnectionRefusedError, FileNotFoundError):
                if time.time() > deadline:
                    raise
                time.sleep(0.001)
        s.sendall(b"".join(f.encode() + b"\0" for f in fields))
        s.shutdown(socket.SHUT_WR)
        s.settimeout(10)
        receipts.append(s.recv(1) == b"k")
        s.close()
    return receipts


class EarlySecondStarts(Case):
    """Second starts that come while the first is still starting up."""

    def test_links_of_early_starts_all_reach_the_page_in_order(self):
        env = self.env(DRAIN)
        callback = "qnvarnolt://auth/callback?code=c0de&state=st4te"
        first = self.start(env, [callback])
        self.assertEqual(hand_over_early(env, [["qnvarnolt://open/second"]]), [True])
        expected = [callback, "qnvarnolt://open/second"]
        wait_until(lambda: taken_links(first) == expected, what="both links; taken: %r" % taken_links(first))
        # And a start made by the desktop a moment later.
        time.sleep(0.05)
        self.assert_handed_over(self.later_start(env, ["qnvarnolt://open/third"]))
        wait_until(lambda: taken_links(first) == expected + ["qnvarnolt://open/third"], what="the third link")

    def test_five_starts_at_once_lose_no_link(self):
        env = self.env(DRAIN)
        first = self.start(env, ["qnvarnolt://open/1"])
        self.assertEqual(hand_over_early(env, [["qnvarnolt://open/%d" % i] for i in range(2, 6)]), [True] * 4)
        expected = ["qnvarnolt://open/%d" % i for i in range(1, 6)]
        wait_until(lambda: taken_links(first) == expected, what="five links; taken: %r" % taken_links(first))

    def test_plain_second_start_during_autostart_shows_the_window(self):
        env = self.env()
        with driver.fake_tray():  # a login start stays hidden only with a tray
            first = self.start(env, ["--autostart"])
            self.assertEqual(hand_over_early(env, [[]]), [True])
            first.wait_for(r"^qn-test: window main hidden$")
            first.wait_for(r"^qn-test: second start handled, window main shown$")


class StalledPeers(Case):
    def test_silent_local_connections_do_not_fail_a_second_start(self):
        env = self.env(DRAIN)
        first = self.start(env)
        first.wait_for(r"^qn-test: loaded qn://localhost/$")
        path = instance_socket(env)
        silent = []
        for _ in range(4):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            silent.append(s)
        try:
            began = time.time()
            self.assert_handed_over(self.later_start(env, ["qnvarnolt://open/after-silence"]))
            self.assertLess(time.time() - began, 4)
            wait_until(lambda: "qnvarnolt://open/after-silence" in taken_links(first), what="the link")
        finally:
            for s in silent:
                s.close()


class LoopbackServer:
    """Any local web server; it notes the paths asked of it."""

    def __init__(self):
        self.paths = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.paths.append(self.path)
                body = b"<!doctype html><title>taken over</title><p>not the program"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


def serve_bundle(root, page):
    """A downloaded web bundle, newer than the built-in client, whose every
    page is `page` (no content security policy of the client's in the way)."""
    with open(os.path.join(ARGS.www, "_app", "version.json")) as f:
        version = str(int(json.load(f)["version"]) + 1000)
    web = os.path.join(root, "data", "com.varnolt.qn.desktop", "web")
    bundle = os.path.join(web, version)
    os.makedirs(os.path.join(bundle, "_app"))
    for name in ("index.html", "200.html"):
        with open(os.path.join(bundle, name), "w") as f:
            f.write(page)
    with open(os.path.join(bundle, "_app", "version.json"), "w") as f:
        json.dump({"version": version}, f)
    with open(os.path.join(web, "state.json"), "w") as f:
        json.dump({"active": version, "previous": None, "started": True, "loads": 0, "bad": []}, f)


class NavigationRules(Case):
    def test_loopback_name_is_not_the_program_and_own_content_frames_load(self):
        server = LoopbackServer()
        self.addCleanup(server.close)
        takeover = "http://qn.localhost:%d/takeover" % server.port
        page = r"""<!doctype html><title>frames</title><body><script>
window.addEventListener("message", function (e) { console.log("probe: frame " + e.data); });
function frame(set) { var f = document.createElement("iframe"); set(f); document.body.appendChild(f); }
function say(what) { return "<script>parent.postMessage('" + what + "', '*')<\/script>"; }
frame(function (f) { f.src = "data:text/html," + encodeURIComponent(say("data")); });
frame(function (f) { f.srcdoc = say("srcdoc"); });
frame(function (f) { f.src = URL.createObjectURL(new Blob([say("blob")], { type: "text/html" })); });
setTimeout(function () { location.href = "TAKEOVER"; }, 1500);
setTimeout(function () { location.href = "data:text/html,<title>top</title>"; }, 2500);
</script>""".replace("TAKEOVER", takeover)
        serve_bundle(self.root, page)
        p = self.start(self.env())
        for what in ("data", "srcdoc", "blob"):
            p.wait_for(r"probe: frame %s$" % what)
        p.wait_for(r"^qn-test: navigation refused %s$" % re.escape(takeover))
        p.wait_for(r"^qn-test: open external %s$" % re.escape(takeover))
        p.wait_for(r"^qn-test: navigation refused data:text/html")
        time.sleep(1.0)
        self.assertEqual(p.matching(r"^qn-test: loaded (http|data)"), [])
        self.assertEqual(p.matching(r"^qn-test: (navigation refused|open external) (blob|about)"), [])


def records_folder(root):
    folder = os.path.join(root, "config", "com.varnolt.qn.desktop")
    os.makedirs(folder, exist_ok=True)
    return folder


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class HostileRecords(Case):
    def test_fifos_in_place_of_records_do_not_hold_up_the_start(self):
        folder = records_folder(self.root)
        for name in ("settings.json", "install.json", ".window-state.json"):
            os.mkfifo(os.path.join(folder, name))
        p = self.start(self.env())
        p.wait_for(r"^qn-test: window main shown$")
        p.wait_for(r"^qn-test: loaded qn://localhost/$")

    def test_a_huge_install_record_is_unreadable_and_costs_no_memory(self):
        folder = records_folder(self.root)
        path = os.path.join(folder, "install.json")
        with open(path, "w") as f:
            f.write('{"installId": "pc-00000000000000000000000000000001", "version": "0.0.1"')
            f.truncate(500 * 1024 * 1024)
        p = self.start(self.env())
        p.wait_for(r"^qn-test: loaded qn://localhost/$")
        self.assertLess(peak_memory_kib(p.proc.pid), 400 * 1024)
        # Unreadable: a new install id, written in place of the huge file.
        with open(path) as f:
            record = json.load(f)
        self.assertRegex(record["installId"], r"^pc-[0-9a-f]{32}$")
        self.assertNotEqual(record["installId"], "pc-00000000000000000000000000000001")


class OrderlyEnd(Case):
    def test_kill_interrupt_and_hang_up_end_like_the_trays_quit(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            root = os.path.join(self.root, sig.name)
            p = driver.Program(ARGS.program, driver.user_env(root))
            self.programs.append(p)
            p.wait_for(r"^qn-test: loaded qn://localhost/$")
            if sig == signal.SIGTERM:
                # A change the window has not written yet is written on the way out.
                ids = subprocess.run(["xdotool", "search", "--all", "--pid", str(p.proc.pid), "--name", "^QN VARNOLT$"],
                                     capture_output=True, text=True).stdout.split()
                self.assertTrue(ids)
                subprocess.run(["xdotool", "windowsize", "--sync", ids[0], "1111", "777"], check=True, timeout=10)
                time.sleep(0.3)  # the window hears of it, and waits a moment longer before it writes
            p.proc.send_signal(sig)
            self.assertEqual(p.proc.wait(timeout=20), 0, sig.name)
        with open(os.path.join(records_folder(os.path.join(self.root, "SIGTERM")), ".window-state.json")) as f:
            saved = json.load(f)
        self.assertEqual((saved["width"], saved["height"]), (1111, 777))


class FakeService:
    """The service behind the API proxy: a cacheable answer that counts how
    often it was asked."""

    def __init__(self):
        self.asked = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                service.asked.append((self.path, self.headers.get("Cache-Control"), self.headers.get("Pragma")))
                body = json.dumps({"answer": len(service.asked)}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Cache-Control", "max-age=600")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


class CacheModes(Case):
    def test_reads_that_ask_for_a_fresh_answer_reach_the_service(self):
        service = FakeService()
        self.addCleanup(service.close)
        script = r"""
(function () {
  if (window.__qnProbe) return; window.__qnProbe = true;
  var url = "/api/e2e-cache";
  var steps = [
    function () { return fetch(url); },
    function () { return fetch(url); },
    function () { return fetch(url, { cache: "no-store" }); },
    function () { return fetch(url, { cache: "reload" }); },
    function () { return fetch(url, { cache: "no-cache" }); },
    function () { return fetch(new Request(url, { cache: "no-store" })); },
    function () { return fetch(url, { cache: "no-store", headers: { "Cache-Control": "max-age=5" } }); },
    function () { return fetch(url, { cache: "force-cache" }); }
  ];
  var marks = [];
  steps.reduce(function (done, step) {
    return done.then(step).then(function (r) { marks.push(r.headers.get("X-QN-Cache") || "-"); });
  }, Promise.resolve()).then(function () { console.log("probe: cache " + marks.join(" ")); },
                             function (e) { console.log("probe: cache failed " + e); });
})();
"""
        env = self.env(script)
        env["QN_TEST_SERVICE_ORIGIN"] = service.origin
        p = self.start(env)
        marks = p.wait_for(r"probe: cache ").split("probe: cache ", 1)[1].split()
        # The first read fills the cache, the plain second one is a hit;
        # every fresh read is forwarded, with the headers of its mode.
        self.assertEqual(marks[1], "hit", marks)
        asked = [a for a in service.asked if a[0] == "/api/e2e-cache"]
        self.assertEqual([(cc, pragma) for _, cc, pragma in asked[1:]],
                         [("no-cache", "no-cache"), ("no-cache", "no-cache"), ("max-age=0", None),
                          ("no-cache", "no-cache"), ("max-age=5", "no-cache")], asked)
        self.assertEqual(len(marks), 8)
        self.assertEqual(marks[-1], "hit")


class OddInput(Case):
    def test_lone_surrogate_and_oversized_link_get_their_own_refusals(self):
        script = r"""
(function () {
  if (window.__qnProbe) return; window.__qnProbe = true;
  window.__QN_IPC__.invoke("open_in_browser", { url: "https://example.com/\ud800" }).then(
    function () { console.log("probe: lone answered"); }, function (e) { console.log("probe: lone " + e); });
})();
"""
        env = self.env(script)
        first = self.start(env)
        line = first.wait_for(r"probe: lone")
        self.assertIn("probe: lone invalid args `url` for command `open_in_browser`: the text is not valid Unicode", line)
        # A link over the limit: the start says why nothing came of it.
        later = self.later_start(env, ["qnvarnolt://open/" + "a" * 9000])
        out, _ = later.communicate(timeout=30)
        self.assertEqual(later.returncode, 0, out)
        self.assertIn("links longer than 8192 bytes are not taken", out)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--www", required=True, help="the folder the built-in client was made from")
    ARGS, rest = parser.parse_known_args()
    driver.ensure_display(own=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
