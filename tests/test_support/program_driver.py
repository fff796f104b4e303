"""Drives the real program in end-to-end tests: a private set of user
folders, the program's "qn-test:" report lines (QN_TEST_REPORT) and the
page's console read as one stream, and a display and session bus of its own.
"""

import contextlib
import os
import queue
import re
import subprocess
import sys
import threading
import time


def ensure_display(own=False):
    """Re-runs the calling script under Xvfb and/or a private D-Bus session
    when there is no display or no session bus; with `own`, always under a
    display of its own, so that tests running side by side on a shared
    display neither see nor cover each other's windows."""
    if os.environ.get("QN_E2E_WRAPPED"):
        return
    env = dict(os.environ, QN_E2E_WRAPPED="1")
    cmd = [sys.executable] + sys.argv
    if own or not os.environ.get("DISPLAY"):
        env["QN_E2E_PRIVATE_DISPLAY"] = "1"
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--"] + cmd
    elif not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        cmd = ["dbus-run-session", "--"] + cmd
    else:
        return
    sys.exit(subprocess.call(cmd, env=env))


def user_env(root, script=""):
    """An environment whose user folders all lie under `root`: the program's
    records, its single-instance socket and the desktop's handlers. Only the
    system's settings schemas are shared with the machine."""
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
    # The web engine's sandbox stays on wherever it can work: not as root (its
    # bubblewrap refuses) and not under a private Xvfb (the sandboxed web
    # processes are not let in to its display).
    if os.geteuid() == 0 or os.environ.get("QN_E2E_PRIVATE_DISPLAY"):
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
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


@contextlib.contextmanager
def fake_tray():
    """A desktop tray on the session bus while the block runs: a
    StatusNotifierWatcher (python-dbusmock, from the system's Python) that
    takes every item's registration."""
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "org.kde.StatusNotifierWatcher",
                             "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    add = ["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
           "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Mock.AddMethod",
           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", ""]
    try:
        deadline = time.time() + 30
        while subprocess.call(add, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            if proc.poll() is not None or time.time() > deadline:
                raise AssertionError("the fake tray did not start: %s" % proc.stderr.read().decode(errors="replace"))
            time.sleep(0.1)
        yield
    finally:
        proc.terminate()
        proc.wait()
        proc.stderr.close()


class Program:
    """One run of the program; its output is kept and can be waited on."""

    def __init__(self, program, env, args=()):
        self.lines = []
        self.queue = queue.Queue()
        self.proc = subprocess.Popen([program] + list(args), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            self.queue.put(line)
        self.queue.put(None)

    def wait_for(self, pattern, timeout=30):
        """The first line, seen or coming, that matches; fails after timeout."""
        rx = re.compile(pattern)
        for line in list(self.lines):
            if rx.search(line):
                return line
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.queue.get(timeout=0.2)
            except queue.Empty:
                continue
            if line is None:
                break
            if rx.search(line):
                return line
        raise AssertionError("no line matching %r; output:\n%s" % (pattern, "\n".join(self.lines[-60:])))

    def matching(self, pattern):
        rx = re.compile(pattern)
        return [line for line in self.lines if rx.search(line)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=10)
        self.proc.stdout.close()
