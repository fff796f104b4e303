#!/usr/bin/env python3
"""End-to-end: the real program where start-up races, hostile local files
and the desktop's own rules meet it.

Each run has its user folders under a temporary root (records, runtime
folder, single-instance socket); the program's "qn-test:" lines and the
page's console are read as one stream (see program_driver.py).
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None

DRAIN = driver.DRAIN_LINKS


def taken_links(program):
    """Every link the program's pages have taken so far, in order."""
    return [link for links in program.ipc_answers("take_links", page=None) for link in links]


class Case(driver.ProgramCase):
    prefix = "qn-hard-e2e-"


def instance_socket(env):
    return os.path.join(env["XDG_RUNTIME_DIR"], "com.varnolt.qn.desktop.instance")


def hand_over_early(env, args_list, timeout=60):
    """Second starts that come as early as they can: each hands its command
    line over the moment the first start listens (long before its setup has
    run), as a start of a fast process would. Returns whether each got the
    running program's receipt."""
    path = instance_socket(env)
    deadline = time.monotonic() + timeout
    driver.wait_until(lambda: os.path.exists(path), timeout, what="the first start to listen", interval=0.001)
    receipts = []
    for args in args_list:
        fields = ["qn-instance-1", "", "/"] + [ARGS.program] + list(args)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                s.connect(path)
                break
            except (ConnectionRefusedError, FileNotFoundError):
                if time.monotonic() > deadline:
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
        driver.wait_until(lambda: taken_links(first) == expected, 60,
                          lambda: "both links; taken: %r" % taken_links(first))
        # And a start made by the desktop a moment later.
        time.sleep(0.05)
        self.second_start(env, ["qnvarnolt://open/third"])
        driver.wait_until(lambda: taken_links(first) == expected + ["qnvarnolt://open/third"], 60,
                          "the third link")

    def test_five_starts_at_once_lose_no_link(self):
        env = self.env(DRAIN)
        first = self.start(env, ["qnvarnolt://open/1"])
        self.assertEqual(hand_over_early(env, [["qnvarnolt://open/%d" % i] for i in range(2, 6)]), [True] * 4)
        expected = ["qnvarnolt://open/%d" % i for i in range(1, 6)]
        driver.wait_until(lambda: taken_links(first) == expected, 60,
                          lambda: "five links; taken: %r" % taken_links(first))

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
            self.second_start(env, ["qnvarnolt://open/after-silence"])
            self.assertLess(time.time() - began, 4)
            driver.wait_until(lambda: "qnvarnolt://open/after-silence" in taken_links(first), 20, "the link")
        finally:
            for s in silent:
                s.close()


def taken_over(request):
    """Any local web server."""
    return driver.reply(200, "<!doctype html><title>taken over</title><p>not the program", "text/html")


def serve_bundle(root, page):
    """A downloaded web bundle, newer than the built-in client, whose every
    page is `page` (no content security policy of the client's in the way)."""
    driver.install_bundle(root, str(int(driver.builtin_version(ARGS.www)) + 1000), page, started=True)


class NavigationRules(Case):
    def test_loopback_name_is_not_the_program_and_own_content_frames_load(self):
        server = driver.LocalServer(taken_over)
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


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class HostileRecords(Case):
    def test_fifos_in_place_of_records_do_not_hold_up_the_start(self):
        folder = driver.records_folder(self.root)
        for name in ("settings.json", "install.json", ".window-state.json"):
            os.mkfifo(os.path.join(folder, name))
        p = self.start(self.env())
        p.wait_for(r"^qn-test: window main shown$")
        p.wait_for(r"^qn-test: loaded qn://localhost/$")

    def test_a_huge_install_record_is_unreadable_and_costs_no_memory(self):
        folder = driver.records_folder(self.root)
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


OVER_LIMIT = 419430401  # past every cap: records, login entry, bundle files (sparse)


def put_hostile(path, kind, outside):
    """`kind` in place of the file at `path`: a FIFO, a file over every cap,
    a symbolic link to a file outside the user's folders, or a folder."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "over-limit":
        with open(path, "w") as f:
            f.write("{")
            f.truncate(OVER_LIMIT)
    elif kind == "link":
        target = os.path.join(outside, os.path.basename(path) + "-target")
        with open(target, "w") as f:
            f.write("outside")
        os.symlink(target, path)
    else:
        os.makedirs(path)


class HostileFiles(Case):
    """Every file the program reads or writes in the user's folders, with
    something else in its place: the window shows, and nothing outside the
    folders is written. A link in place of a record is the user's own (a
    record kept elsewhere): the record is written where it points."""

    KINDS = ("fifo", "over-limit", "link", "folder")
    RECORDS = ("settings.json", "install.json", ".window-state.json")

    def outside(self, kind):
        folder = os.path.join(self.root, "outside-" + kind)
        os.makedirs(folder)
        return folder

    def assert_outside_untouched(self, folder, names):
        for name in names:
            with open(os.path.join(folder, name + "-target")) as f:
                self.assertEqual(f.read(), "outside", name)

    def test_records_login_entry_and_bundle_state(self):
        for kind in self.KINDS:
            with self.subTest(kind=kind):
                root = os.path.join(self.root, "records-" + kind)
                env = self.env(under="records-" + kind)
                outside = self.outside(kind)
                records = driver.records_folder(root)
                web = driver.data_folder(root, "web")
                for name in self.RECORDS:
                    put_hostile(os.path.join(records, name), kind, outside)
                put_hostile(os.path.join(root, "config", "autostart", "com.varnolt.qn.desktop.desktop"), kind, outside)
                put_hostile(os.path.join(web, "state.json"), kind, outside)
                p = self.start(env)
                p.wait_for(r"^qn-test: window main shown$")
                p.wait_for(r"^qn-test: loaded qn://localhost/$")
                p.proc.send_signal(signal.SIGTERM)
                self.assertEqual(p.proc.wait(timeout=20), 0)
                if kind == "link":
                    self.assert_outside_untouched(outside, ["com.varnolt.qn.desktop.desktop", "state.json"])
                    self.assertTrue(os.path.islink(os.path.join(records, "install.json")))
                    with open(os.path.join(outside, "install.json-target")) as f:
                        self.assertRegex(json.load(f)["installId"], r"^pc-[0-9a-f]{32}$")

    def test_bundle_state_temporary_file_and_bundle_files(self):
        page = r"""<!doctype html><title>bundle</title><script>
fetch("/hostile.txt").then(function (r) { return r.text().then(function (t) {
  console.log("probe: hostile " + r.status + " " + (t === "outside" ? "outside" : "not outside")); }); },
  function (e) { console.log("probe: hostile failed " + e); });
</script>"""
        for kind in self.KINDS:
            with self.subTest(kind=kind):
                root = os.path.join(self.root, "bundle-" + kind)
                env = self.env(under="bundle-" + kind)
                outside = self.outside(kind)
                version = str(int(driver.builtin_version(ARGS.www)) + 1000)
                # Not started yet: the page load is counted, so the state is written.
                driver.install_bundle(root, version, page, started=False)
                web = driver.data_folder(root, "web")
                put_hostile(os.path.join(web, version, "hostile.txt"), kind, outside)
                put_hostile(os.path.join(web, "state.json.tmp"), kind, outside)
                p = self.start(env)
                p.wait_for(r"^qn-test: window main shown$")
                line = p.wait_for(r"probe: hostile ")
                self.assertIn("not outside", line)
                p.proc.send_signal(signal.SIGTERM)
                self.assertEqual(p.proc.wait(timeout=20), 0)
                if kind == "link":
                    self.assert_outside_untouched(outside, ["hostile.txt", "state.json.tmp"])
                if kind != "folder":  # a folder there cannot be replaced: the count is not kept
                    with open(os.path.join(web, "state.json")) as f:
                        self.assertEqual(json.load(f)["loads"], 1)


class RecordsThatCannotBeSaved(Case):
    """A record that cannot be written: the change the page asked for fails
    with the reason and the program shows what holds; the start says once
    that the install record was not kept, and counts no first run."""

    def test_switch_refused_and_install_record_said_once(self):
        records = driver.records_folder(self.root)
        for name in ("settings.json", "install.json"):
            os.makedirs(os.path.join(records, name, "in-the-way"))
        script = r"""
(function () {
  if (window.__qnRecords) return; window.__qnRecords = true;
  var ipc = window.__QN_IPC__;
  ipc.invoke("desktop_close_to_tray", { enabled: false }).then(
    function (v) { console.log("probe: switch answered " + v); },
    function (e) { console.log("probe: switch refused " + e); }
  ).then(function () { return ipc.invoke("desktop_info"); }).then(
    function (i) { console.log("probe: info " + JSON.stringify(i)); });
})();
"""
        p = self.start(self.env(script))
        refused = p.wait_for(r"probe: switch (answered|refused)")
        self.assertIn("probe: switch refused", refused)
        self.assertIn("settings.json", refused)
        info = p.wait_value("probe: info ")
        self.assertTrue(info["closeToTray"])
        self.assertFalse(info["firstRun"])
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.proc.wait(timeout=20), 0)
        self.assertEqual(len(p.matching(r"the install record was not saved")), 1, "\n".join(p.lines[-40:]))
        self.assertEqual(os.listdir(os.path.join(records, "settings.json")), ["in-the-way"])


class RestoredWindow(Case):
    def test_a_saved_window_larger_than_the_screen_opens_within_its_work_area(self):
        with open(os.path.join(driver.records_folder(self.root), ".window-state.json"), "w") as f:
            json.dump({"x": 1500, "y": 900, "width": 30000, "height": 30000, "maximized": False,
                       "fullscreen": False, "decorated": True}, f)
        script = ('console.log("probe: window " + JSON.stringify([window.screenX, window.screenY,'
                  ' window.outerWidth, window.outerHeight, screen.availWidth, screen.availHeight]));')
        p = self.start(self.env(script))
        x, y, width, height, screen_width, screen_height = p.wait_value("probe: window ")
        self.assertGreater(width, 0)
        self.assertLessEqual(x + width, screen_width)
        self.assertLessEqual(y + height, screen_height)
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.proc.wait(timeout=20), 0)


class LockInTheWay(Case):
    def test_a_lock_that_is_no_file_of_the_users_refuses_the_start(self):
        # A second program beside the first would share its records: the
        # start refuses to run and says what to remove.
        for kind in ("folder", "link"):
            with self.subTest(kind=kind):
                env = self.env(under=kind)
                lock = os.path.join(env["XDG_RUNTIME_DIR"], driver.APP_ID + ".lock")
                if kind == "folder":
                    os.makedirs(lock)
                else:
                    target = os.path.join(self.root, kind, "elsewhere")
                    with open(target, "w"):
                        pass
                    os.symlink(target, lock)
                run = subprocess.run([ARGS.program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace", timeout=90)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn("remove it to start", run.stdout)
                self.assertNotIn("window main", run.stdout)
                self.assertFalse(os.path.exists(instance_socket(env)))


class OrderlyEnd(Case):
    def test_kill_interrupt_and_hang_up_end_like_the_trays_quit(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            script = ('window.addEventListener("resize", function () {'
                      ' console.log("probe: size " + window.innerWidth + "x" + window.innerHeight); });')
            p = self.start(self.env(script, under=sig.name))
            p.wait_for(r"^qn-test: loaded qn://localhost/$")
            if sig == signal.SIGTERM:
                # A change the window has not written yet is written on the way out.
                ids = p.windows(visible=False)
                self.assertTrue(ids)
                subprocess.run(["xdotool", "windowsize", "--sync", ids[0], "1111", "777"], check=True, timeout=60)
                # The window has heard of it once its page has (it waits a
                # moment longer before it writes).
                p.wait_for(r"probe: size 1111x777$")
            p.proc.send_signal(sig)
            self.assertEqual(p.proc.wait(timeout=20), 0, sig.name)
        with open(os.path.join(driver.records_folder(os.path.join(self.root, "SIGTERM")), ".window-state.json")) as f:
            saved = json.load(f)
        self.assertEqual((saved["width"], saved["height"]), (1111, 777))


class EndWhileStuck(Case):
    def test_a_stuck_file_read_does_not_keep_the_program_or_its_place(self):
        fifo = os.path.join(self.root, "stuck")
        os.mkfifo(fifo)
        env = self.env()
        env["QN_TEST_STUCK_FILE"] = fifo
        p = self.start(env)
        p.wait_for(r"^qn-test: blocking job waits on ")
        p.wait_for(r"^qn-test: loaded qn://localhost/$")
        began = time.time()
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.proc.wait(timeout=20), 0)
        # About a second on a quiet machine (the stuck job's grace); the bound
        # is wide for a busy one and still tells the grace from a join that
        # waits for ever.
        self.assertLess(time.time() - began, 10.0)
        # The next start is the program itself, with its link.
        env = self.env(DRAIN)
        after = self.start(env, ["qnvarnolt://open/after-the-end"])
        after.wait_for(r"^qn-test: window main shown$")
        driver.wait_until(lambda: taken_links(after) == ["qnvarnolt://open/after-the-end"], 20,
                          "the link of the next start")


class CacheModes(Case):
    def test_reads_that_ask_for_a_fresh_answer_reach_the_service(self):
        # The service behind the API proxy: a cacheable answer that counts
        # how often it was asked. Any write through the proxy empties its
        # cache (before it is forwarded and again once answered), so the
        # page's own start-of-visit report must not fall between the reads:
        # the reads start once the service has that write, and its answer
        # is held until they are done. "/api/e2e-writes" tells the page how
        # many writes have come.
        writes = []
        reads_done = threading.Event()
        self.addCleanup(reads_done.set)

        def handle(request):
            if request.path == "/api/e2e-writes":
                return driver.reply(200, json.dumps({"received": len(writes)}), "application/json")
            if request.method not in ("GET", "HEAD"):
                writes.append(request.path)
                reads_done.wait(120)
            return driver.reply(200, json.dumps({"answer": len(service.requests)}), "application/json",
                                [("Cache-Control", "max-age=600")])
        service = driver.LocalServer(handle)
        self.addCleanup(service.close)
        script = r"""
(function () {
  if (window.__qnProbe) return; window.__qnProbe = true;
  var url = "/api/e2e-cache";
  function writeCame() {
    return fetch("/api/e2e-writes", { cache: "no-store" }).then(function (r) { return r.json(); })
      .then(function (w) {
        if (w.received > 0) return null;
        return new Promise(function (ok) { setTimeout(ok, 50); }).then(writeCame);
      });
  }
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
  }, writeCame()).then(function () { console.log("probe: cache " + marks.join(" ")); },
                       function (e) { console.log("probe: cache failed " + e); });
})();
"""
        env = self.env(script)
        env["QN_TEST_SERVICE_ORIGIN"] = service.origin
        p = self.start(env)
        marks = p.wait_for(r"probe: cache ", timeout=120).split("probe: cache ", 1)[1].split()
        reads_done.set()
        seen = [(r.method, r.path) for r in service.requests]
        # No other write of the page's came while the reads ran.
        reads = [i for i, (_, path) in enumerate(seen) if path == "/api/e2e-cache"]
        self.assertFalse([m for m, _ in seen[reads[0]:reads[-1]] if m not in ("GET", "HEAD")], seen)
        # The first read fills the cache, the plain second one is a hit;
        # every fresh read is forwarded, with the headers of its mode.
        self.assertEqual(marks[1], "hit", (marks, seen))
        asked = [(r.path, r.headers.get("Cache-Control"), r.headers.get("Pragma")) for r in service.requests
                 if r.path == "/api/e2e-cache"]
        self.assertEqual([(cc, pragma) for _, cc, pragma in asked[1:]],
                         [("no-cache", "no-cache"), ("no-cache", "no-cache"), ("max-age=0", None),
                          ("no-cache", "no-cache"), ("max-age=5", "no-cache")], asked)
        self.assertEqual(len(marks), 8)
        self.assertEqual(marks[-1], "hit")


class StalledService:
    """A service behind the API proxy whose /api/e2e-stall never answers: it
    notes when the request came and when the program let go of its
    connection. /api/e2e-seen says how many stalled requests have come.
    Plain HTTP/1.1, one request per connection."""

    def __init__(self):
        self.reached = threading.Event()
        self.stalls = 0
        self.closed_at = None
        self.closed = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.origin = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(4096)
                if not data:
                    return
                head += data
            path = head.split(b" ", 2)[1].decode()
            if path == "/api/e2e-stall":
                self.stalls += 1
                self.reached.set()
                while conn.recv(4096):
                    pass
                self.closed_at = time.monotonic()
                self.closed.set()
                return
            body = json.dumps({"stalls": self.stalls}).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    def close(self):
        self.sock.close()


class AbandonedRequests(Case):
    def test_a_reload_lets_go_of_the_request_the_page_was_waiting_for(self):
        # The page asks for an answer that never comes, then reloads once the
        # service has the request (as a user does with a page that hangs).
        # WebKit stops waiting for it; the program must let go of the
        # service's connection then, not after its 600 s time-out.
        service = StalledService()
        self.addCleanup(service.close)
        script = r"""
(function () {
  if (window.__qnStall) return; window.__qnStall = true;
  function stalls() {
    return fetch("/api/e2e-seen", { cache: "no-store" }).then(function (r) { return r.json(); })
      .then(function (s) { return s.stalls; });
  }
  stalls().then(function (n) {
    if (n > 0) { console.log("probe: reloaded"); return; }
    fetch("/api/e2e-stall").catch(function () {});
    (function wait() {
      stalls().then(function (m) {
        if (m > 0) { console.log("probe: reloading"); location.reload(); } else { setTimeout(wait, 50); }
      });
    })();
  });
})();
"""
        env = self.env(script)
        env["QN_TEST_SERVICE_ORIGIN"] = service.origin
        p = self.start(env)
        p.wait_for(r"probe: reloading", timeout=120)
        reload_seen = time.monotonic()
        p.wait_for(r"probe: reloaded", timeout=120)
        self.assertTrue(service.closed.wait(30), "the program still holds the abandoned request's connection")
        # Well before any time-out of the program's (15 s to connect, 600 s
        # for the exchange); the page's reload itself takes part of it.
        self.assertLess(service.closed_at - reload_seen, 10)
        self.assertEqual(service.stalls, 1)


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
        out = self.second_start(env, ["qnvarnolt://open/" + "a" * 9000])
        self.assertIn("links longer than 8192 bytes are not taken", out)
        # So does a link that is not UTF-8 (as a desktop may pass it on).
        out = self.second_start(env, [b"qnvarnolt://open/caf\xe9"])
        self.assertIn("a link that is not valid UTF-8 is refused", out)


if __name__ == "__main__":
    ARGS = driver.parse_options(("www", "the folder the built-in client was made from"))
    driver.run_tests()
