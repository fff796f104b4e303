"""The end-to-end harness: what every test of the real program shares.

- parse_options() reads the script's command line; run_tests() runs its
  test cases under a display and a session bus of their own (Xvfb picks a
  free display itself and names it through -displayfd).
- ProgramCase is a test case with a private root folder; user_env() gives
  the program user folders under it; Program is one run of the program, its
  "qn-test:" report lines (QN_TEST_REPORT) and the page's console read as
  one stream. ProgramCase.start_audio_server() gives the page's sound a
  server to play into.
- LocalServer and reply() stand in for the web servers the program talks to
  (with TLS from make_test_ca()).
- wait_until() waits for a condition with a deadline; free_port(),
  screenshot(), fake_tray(), gdbus_call() and the folder helpers round it off.
"""

import argparse
import collections
import contextlib
import ctypes
import http.server
import json
import os
import queue
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

APP_ID = "com.varnolt.qn.desktop"
WINDOW_TITLE = "QN VARNOLT"
MAIN_PAGE = "qn://localhost/"

# The options the script was started with (parse_options) and the rest of
# its command line, which goes to unittest.
OPTIONS = None
_REST = []


def parse_options(*options, optional=()):
    """Reads --program and the script's own options from the command line.
    Each option is a name ("www" for --www) or a (name, help) pair; those in
    `optional` may be left out (then they are ""). An option "out" names a
    folder, made here when given."""
    global OPTIONS, _REST
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="the program under test")
    for option in list(options) + list(optional):
        name, text = (option, None) if isinstance(option, str) else option
        if option in optional:
            parser.add_argument("--" + name, default="", help=text)
        else:
            parser.add_argument("--" + name, required=True, help=text)
    OPTIONS, _REST = parser.parse_known_args()
    if getattr(OPTIONS, "out", None):
        os.makedirs(OPTIONS.out, exist_ok=True)
    return OPTIONS


def run_tests():
    """Runs the calling script's test cases under a private display and bus;
    exits with unittest's status. Ended by a signal (a test runner's
    timeout), it still stops what it started."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    with private_desktop():
        unittest.main(module="__main__", argv=[sys.argv[0]] + _REST, verbosity=2)


def wait_until(predicate, timeout=90, what="the condition", interval=0.1):
    """Calls `predicate` until it returns something true, and returns that;
    fails after `timeout` seconds. `what` may be a function, called for the
    failure's text."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % (what() if callable(what) else what))
        time.sleep(interval)


def free_port(host="127.0.0.1"):
    """A TCP port nobody listens on just now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


_prctl = ctypes.CDLL(None).prctl  # looked up here: the child between fork and exec only calls it


def _end_with_us():
    """For a child process: ends it when this process ends, however that
    happens, so that no display, bus or program of a test outlives it."""
    _prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _read_line(fd, timeout, what):
    """One line from a pipe a starting server writes to, within `timeout`."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("%s did not start in %d s" % (what, timeout))
        chunk = os.read(fd, 256)
        if not chunk:
            raise AssertionError("%s ended as it started" % what)
        data += chunk
    return data.decode().strip()


def _end(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def private_desktop(screen="1600x1000x24"):
    """An X display (Xvfb) and a D-Bus session bus of this process's own
    while the block runs, set in os.environ for everything started in it: no
    test running beside it sees or covers its windows or takes its bus
    names."""
    started = []
    try:
        read, write = os.pipe()
        try:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset"], pass_fds=(write,), preexec_fn=_end_with_us,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append(xvfb)
            os.close(write)
            write = None
            display = ":" + _read_line(read, 60, "Xvfb")
        finally:
            os.close(read)
            if write is not None:
                os.close(write)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               preexec_fn=_end_with_us, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        started.append(bus)
        address = _read_line(bus.stdout.fileno(), 60, "the session bus")
        os.environ.update({"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address})
        for name in ("WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_PID"):
            os.environ.pop(name, None)
        yield display
    finally:
        for proc in reversed(started):
            _end(proc)
            if proc.stdout:
                proc.stdout.close()


BUBBLEWRAP_CHECK = ["bwrap", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--unshare-all",
                    "--die-with-parent", "true"]


def sandbox_works():
    """Whether the web engine's sandbox can start here (the program's own
    check: bubblewrap run the way the engine runs it) and nothing in the
    environment turns it off."""
    if os.environ.get("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "0") != "0":
        return False
    try:
        return subprocess.run(BUBBLEWRAP_CHECK, capture_output=True, timeout=60).returncode == 0
    except OSError:
        return False


def descendants(pid):
    """The processes below process `pid`, each as (pid, name)."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children[parent].append((int(entry), name))
    found, todo = [], [pid]
    while todo:
        for child in children[todo.pop()]:
            found.append(child)
            todo.append(child[0])
    return found


def web_processes(pid):
    """The web engine's web processes below process `pid` (through
    bubblewrap or not)."""
    return [child for child, name in descendants(pid) if name.startswith("WebKitWebProces")]


def user_env(root, script=""):
    """An environment whose user folders all lie under `root`: the program's
    records, its single-instance socket and the desktop's handlers. Only the
    system's settings schemas are shared with the machine. `script` runs in
    the page after every load (QN_TEST_SCRIPT)."""
    env = dict(os.environ)
    env.update({
        "QN_TEST_REPORT": "1",
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_DATA_DIRS": os.path.join(root, "share"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "LIBGL_ALWAYS_SOFTWARE": "1",
    })
    for name in ("LOCALAPPDATA", "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"):
        env.pop(name, None)
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"):
        os.makedirs(env[name], exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    schemas = os.path.join(env["XDG_DATA_DIRS"], "glib-2.0")
    if not os.path.exists(schemas):
        os.symlink("/usr/share/glib-2.0", schemas)
    if script:
        path = os.path.join(root, "script-%d.js" % time.monotonic_ns())
        with open(path, "w") as f:
            f.write(script)
        env["QN_TEST_SCRIPT"] = path
    return env


# A page script that drains the link queue the way the web client does.
DRAIN_LINKS = r"""
(function () {
  if (window.__qnDrain) return; window.__qnDrain = true;
  function drain() { window.__QN_IPC__.invoke("take_links").catch(function () {}); }
  window.addEventListener("qn:desktop-link", drain);
  drain();
})();
"""


def user_plays_script(tracks, extra=""):
    """The page script of the tests where the built-in client reports what the
    user plays by itself: the service's trending list (`tracks`, dicts in the
    service's form) answered in the page, since there is no service on this
    machine, then the user's click on the song "E2E Song" (a retry button is
    clicked if the list failed first). `extra` runs once beside it. The
    script calls nothing of the program."""
    return r"""
(function () {
  if (window.__qnUser) return; window.__qnUser = true;
  var own = window.fetch;
  window.fetch = function (input) {
    var url = typeof input === "string" ? input : (input && (input.href || input.url)) || "";
    if (/\/api\/tracks\/trending$/.test(url)) {
      var body = JSON.stringify({ tracks: %TRACKS% });
      return Promise.resolve(new Response(body, { status: 200, headers: { "Content-Type": "application/json" } }));
    }
    return own.apply(this, arguments);
  };
  var started = Date.now();
  var poll = setInterval(function () {
    var song = document.querySelector('button[aria-label$="E2E Song"]');
    if (song) { clearInterval(poll); song.click(); console.log("user: clicked the song"); return; }
    var retry = document.querySelector(".note button");
    if (retry && !retry.dataset.clicked) { retry.dataset.clicked = "1"; retry.click(); }
    if (Date.now() - started > 60000) clearInterval(poll);
  }, 100);
  %EXTRA%
})();
""".replace("%TRACKS%", json.dumps(tracks)).replace("%EXTRA%", extra)


def records_folder(root):
    """The program's records (settings, window state, install record) for
    user folders under `root`; made if missing."""
    folder = os.path.join(root, "config", APP_ID)
    os.makedirs(folder, exist_ok=True)
    return folder


def data_folder(root, *parts):
    """A path in the program's data folder (web bundles, logs, downloaded
    updates) for user folders under `root`."""
    return os.path.join(root, "data", APP_ID, *parts)


def read_text(path):
    """The text of the file at `path`; empty while there is none."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def builtin_version(www):
    """The version of the built-in client made into `www`."""
    with open(os.path.join(www, "_app", "version.json")) as f:
        return json.load(f)["version"]


def install_bundle(root, version, page, started):
    """A downloaded web bundle `version`, active, whose every page is `page`
    (no content security policy of the client's in the way). Returns the
    path of the bundle state file."""
    web = data_folder(root, "web")
    bundle = os.path.join(web, version)
    os.makedirs(os.path.join(bundle, "_app"))
    for name in ("index.html", "200.html"):
        with open(os.path.join(bundle, name), "w") as f:
            f.write(page)
    with open(os.path.join(bundle, "_app", "version.json"), "w") as f:
        json.dump({"version": version}, f)
    state = os.path.join(web, "state.json")
    with open(state, "w") as f:
        json.dump({"active": version, "previous": None, "started": started, "loads": 0, "bad": []}, f)
    return state


def gdbus_call(dest, object_path, method, *args, timeout=30):
    """A method call on the session bus; returns the finished process."""
    return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", object_path,
                           "--method", method, "--"] + list(args), capture_output=True, text=True, timeout=timeout)


@contextlib.contextmanager
def fake_tray():
    """A desktop tray on the session bus while the block runs: a
    StatusNotifierWatcher (python-dbusmock, from the system's Python) that
    takes every item's registration."""
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "org.kde.StatusNotifierWatcher",
                             "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def registered():
        if proc.poll() is not None:
            raise AssertionError("the fake tray ended: %s" % proc.stderr.read().decode(errors="replace"))
        return gdbus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                          "org.freedesktop.DBus.Mock.AddMethod", "org.kde.StatusNotifierWatcher",
                          "RegisterStatusNotifierItem", "s", "", "").returncode == 0
    try:
        wait_until(registered, what="the fake tray")
        yield
    finally:
        _end(proc)
        proc.stderr.close()


def screenshot(path, colours_at_least, timeout=90):
    """Takes screenshots of the display until one shows at least that many
    colours (a busy machine may paint late); returns the count of the last.
    Each picture is made in a file of its own and then moved to `path`, so
    no reader (nor another run writing there) sees half a picture."""
    deadline = time.monotonic() + timeout
    folder = os.path.dirname(os.path.abspath(path))
    while True:
        fd, part = tempfile.mkstemp(prefix=".shot-", suffix=".png", dir=folder)
        os.close(fd)
        os.chmod(part, 0o644)
        try:
            subprocess.run(["import", "-window", "root", part], check=True, timeout=60)
            colours = int(subprocess.run(["convert", part, "-format", "%k", "info:"], capture_output=True,
                                         text=True, check=True, timeout=60).stdout.strip())
            os.replace(part, path)
        finally:
            if os.path.exists(part):
                os.unlink(part)
        if colours >= colours_at_least or time.monotonic() > deadline:
            return colours
        time.sleep(0.5)


_IPC = re.compile(r"^qn-test: ipc (\S+) from (\S+) (ok|err) (.*)$")


class Program:
    """One run of the program; its output is kept and can be waited on."""

    def __init__(self, program, env, args=()):
        self.lines = []
        self.queue = queue.Queue()
        self.proc = subprocess.Popen([program] + list(args), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace", preexec_fn=_end_with_us)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            self.queue.put(line)
        self.queue.put(None)

    def wait_for(self, pattern, timeout=90):
        """The first line, seen or coming, that matches; fails after timeout."""
        rx = re.compile(pattern)
        for line in list(self.lines):
            if rx.search(line):
                return line
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.queue.get(timeout=0.2)
            except queue.Empty:
                continue
            if line is None:
                break
            if rx.search(line):
                return line
        raise AssertionError("no line matching %r; output:\n%s" % (pattern, "\n".join(self.lines[-60:])))

    def wait_value(self, prefix, timeout=90):
        """The JSON value after `prefix` on the first line that holds it."""
        return json.loads(self.wait_for(re.escape(prefix), timeout).split(prefix, 1)[1])

    def matching(self, pattern):
        rx = re.compile(pattern)
        return [line for line in self.lines if rx.search(line)]

    def ipc_answers(self, command, page=MAIN_PAGE):
        """The values of the answered calls of `command` from `page` so far,
        in order (from the "qn-test: ipc" report lines). With page=None, from
        every page of the program's own origin: the client opens the page a
        link names, so a later link may be taken by that page."""
        values = []
        for line in self.lines:
            m = _IPC.match(line)
            if not m or m.group(1) != command or m.group(3) != "ok":
                continue
            if m.group(2) == page or (page is None and m.group(2).startswith(MAIN_PAGE)):
                values.append(json.loads(m.group(4)))
        return values

    def windows(self, visible=True):
        """The program's windows named like its main window."""
        run = subprocess.run(["xdotool", "search", "--all"] + (["--onlyvisible"] if visible else []) +
                             ["--pid", str(self.proc.pid), "--name", "^%s$" % re.escape(WINDOW_TITLE)],
                             capture_output=True, text=True, timeout=30)
        return run.stdout.split()

    def stop(self):
        _end(self.proc)
        self.reader.join(timeout=10)
        # A process the program started may still hold the output open; the
        # reader then keeps the pipe, and closing it under the reader would
        # wait for it.
        if not self.reader.is_alive():
            self.proc.stdout.close()


class ProgramCase(unittest.TestCase):
    """A test case with a private root folder for user folders; programs
    started through it are stopped, and the folder removed, at its end."""

    prefix = "qn-e2e-"
    folder = None  # where the root folders are made; the system's temp folder if None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix=self.prefix, dir=self.folder)
        self.addCleanup(shutil.rmtree, self.root, True)

    def env(self, script="", under=""):
        """user_env() for folders under the root (or its sub-folder `under`)."""
        return user_env(os.path.join(self.root, under), script)

    def start_audio_server(self, env):
        """A PulseAudio server with a null sink for the user folders of `env`
        (the program started with `env` plays into it) until the test ends.
        Where PulseAudio's daemon is missing (a machine whose sound runs on
        PipeWire, where the set-up scripts add none), the running server."""
        if shutil.which("pulseaudio") is None:
            running = os.environ.get("PULSE_SERVER") or "unix:%s/pulse/native" % os.environ.get(
                "XDG_RUNTIME_DIR", "/run/user/%d" % os.getuid())
            env["PULSE_SERVER"] = running
            if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode != 0:
                self.skipTest("no PulseAudio daemon and no running audio server")
            return
        env.pop("PULSE_SERVER", None)
        daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
             "--log-target=stderr", "--log-level=error", "-L", "module-native-protocol-unix",
             "-L", "module-null-sink sink_name=qn_null", "-L", "module-always-sink"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=_end_with_us)
        self.addCleanup(daemon.wait, 10)
        self.addCleanup(daemon.terminate)
        wait_until(lambda: subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0,
                   what="the audio server")

    def start(self, env=None, args=(), program=None):
        """The program (by default the one under test) started in the
        background with `env` (by default self.env())."""
        p = Program(program or OPTIONS.program, self.env() if env is None else env, args)
        self.addCleanup(p.stop)
        return p

    def second_start(self, env, args=(), timeout=90):
        """A later start of the program as a user or the desktop makes it: it
        hands its command line to the running one and ends, with code 0 and
        no window of its own. Returns its output."""
        run = subprocess.run([OPTIONS.program] + list(args), env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace", timeout=timeout)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertNotIn("window main", run.stdout)
        return run.stdout


Request = collections.namedtuple("Request", "method path headers body")


def reply(status=200, body=b"", kind=None, headers=()):
    """A LocalServer handler's answer; `body` may be text."""
    if isinstance(body, str):
        body = body.encode()
    return status, ([("Content-Type", kind)] if kind else []) + list(headers), body


def query(request):
    """The query of a request's address as a dictionary of single values."""
    url = urllib.parse.urlparse(request.path)
    return url.path, {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}


class LocalServer:
    """A small web server on the loopback address: every request is kept in
    `requests` and answered with what handle(request) returns (see reply()).
    It listens on a free port unless `address` ("host:port") says where; with
    `tls` (a TestCa) it speaks HTTPS."""

    def __init__(self, handle, address="127.0.0.1:0", tls=None):
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                request = Request(self.command, self.path, self.headers, self.rfile.read(length) if length else b"")
                server.requests.append(request)
                status, headers, body = handle(request)
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                if status not in (204, 304):
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if body and self.command != "HEAD":
                    self.wfile.write(body)

            do_GET = do_POST = do_HEAD = answer

        host, port = address.rsplit(":", 1)
        self.httpd = http.server.ThreadingHTTPServer((host, int(port)), Handler)
        if tls:
            self.httpd.socket = tls.server_context().wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.origin = "%s://%s:%d" % ("https" if tls else "http", host, self.port)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def paths(self):
        return [r.path for r in self.requests]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class TestCa:
    """A certificate authority made for one run and a certificate for
    127.0.0.1 it signed: `ca_file` goes to the program (QN_TEST_CA_FILE), the
    server's context to a LocalServer."""

    def __init__(self, folder):
        self.ca_file = os.path.join(folder, "ca.pem")
        self.cert_file = os.path.join(folder, "server.pem")
        self.key_file = os.path.join(folder, "server.key")

    def server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert_file, self.key_file)
        return context


def make_test_ca(folder, name="QN Test CA"):
    """Makes a TestCa in `folder`."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True, timeout=60)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return TestCa(folder)
