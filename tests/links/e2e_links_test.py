#!/usr/bin/env python3
"""End-to-end: deep links and second starts of the real program.

The first run of the program holds window "main"; later runs of the same
binary, as a user or the desktop would start them, hand their command line
over and end. A script in the page (QN_TEST_SCRIPT) drains the link queue the
way the web client does: on "qn:desktop-link" and once after each load.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
from program_driver import Program, ensure_display, user_env  # noqa: E402

ARGS = None

PROBE = r"""
(function () {
  if (window.__qnLinkProbe) return; window.__qnLinkProbe = true;
  var ipc = window.__QN_IPC__;
  function drain() { ipc.invoke("take_links").catch(function (e) { console.log("probe: take_links failed " + e); }); }
  window.addEventListener("qn:desktop-link", function () { console.log("probe: heard qn:desktop-link"); drain(); });
  drain();
  ["HTTPS://qn.varnolt.example/sign-in?x=1", "file:///etc/passwd", "no address"].forEach(function (url) {
    ipc.invoke("open_in_browser", { url: url }).catch(function () {});
  });
  // Links in the page: a deep link goes nowhere, a mail link to the mail
  // program; the page stays where it is.
  setTimeout(function () { location.href = "qnvarnolt://open/from-page"; }, 200);
  // Well after the first: a navigation that starts before the first one is
  // decided cancels it.
  setTimeout(function () { location.href = "mailto:help@varnolt.example"; }, 2000);
})();
"""


def register_stand_ins(env, root):
    """Makes scripts the desktop's browser (http, https) and mail program;
    each writes the address it was given to root/<name>. Returns the paths."""
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    defaults = []
    written = {}
    for name, schemes in (("browser", ["http", "https"]), ("mail", ["mailto"])):
        out = written[name] = os.path.join(root, name + ".opened")
        script = os.path.join(root, name + ".sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s' \"$1\" > '%s.tmp' && mv '%s.tmp' '%s'\n" % (out, out, out))
        os.chmod(script, 0o755)
        with open(os.path.join(apps, "stand-in-%s.desktop" % name), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%u\nMimeType=%s\n"
                    % (name, script, "".join("x-scheme-handler/%s;" % s for s in schemes)))
        defaults += ["x-scheme-handler/%s=stand-in-%s.desktop" % (s, name) for s in schemes]
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "\n".join(defaults) + "\n")
    return written


def wait_for_file(path, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                return f.read()
        time.sleep(0.05)
    raise AssertionError("%s never appeared" % path)


def taken(link):
    """The report line of a take_links answer that holds `link`."""
    return r"qn-test: ipc take_links from qn://localhost/ ok .*%s" % re.escape(json.dumps(link))


class SecondStarts(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qn-links-e2e-")
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, env, args=()):
        p = Program(ARGS.program, env, args)
        self.programs.append(p)
        return p

    def second_start(self, env, args=()):
        """A later start: it must end by itself, at once, with code 0 and
        without making a window of its own."""
        began = time.time()
        run = subprocess.run([ARGS.program] + list(args), env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("window main", run.stdout)
        return time.time() - began

    def test_links_reach_the_page_from_every_kind_of_start(self):
        env = user_env(self.root, PROBE)
        opened = register_stand_ins(env, self.root)
        start_link = "qnvarnolt://open/album/1"
        first = self.start(env, [start_link])
        first.wait_for(r"qn-test: window main shown")
        # The start link waits in the queue until the page drains it.
        first.wait_for(taken(start_link))

        # The page opens web addresses outside and is told why others fail.
        self.assertEqual(wait_for_file(opened["browser"]), "https://qn.varnolt.example/sign-in?x=1")
        first.wait_for(r"ipc open_in_browser .* err Only web addresses open in the browser")
        first.wait_for(r"ipc open_in_browser .* err Invalid address")
        # Its links: the mail link reaches the mail program, the deep link
        # nothing (it is not taken as a link either), and the page stays.
        first.wait_for(r"navigation refused qnvarnolt://open/from-page")
        first.wait_for(r"navigation refused mailto:help@varnolt.example")
        self.assertEqual(wait_for_file(opened["mail"]), "mailto:help@varnolt.example")

        # A later start with a link: queued, announced, taken; window shown.
        link = "QNVARNOLT://auth/callback?code=c0de&state=st4te"
        self.second_start(env, [link])
        first.wait_for(r"probe: heard qn:desktop-link")
        first.wait_for(taken("qnvarnolt://auth/callback?code=c0de&state=st4te"))
        first.wait_for(r"second start handled, window main shown")

        # Links next to other arguments only bring the window back.
        ignored = ["qnvarnolt://open/ignored-1", "qnvarnolt://open/ignored-2"]
        self.second_start(env, ["--autostart", ignored[0]])
        self.second_start(env, ignored)
        self.second_start(env, ["https://qn.varnolt.example/"])
        self.second_start(env, ["qnvarnolt://open/" + "a" * 70000])

        # The desktop's own road: the registered handler of qnvarnolt: links.
        desktop_link = "qnvarnolt://open/track/7"
        subprocess.run([os.path.join(ARGS.root, "scripts", "install-desktop-entry.sh"), ARGS.program],
                       env=env, check=True, timeout=60, capture_output=True)
        subprocess.run(["gio", "open", desktop_link], env=env, check=True, timeout=30)
        first.wait_for(taken(desktop_link))
        self.assertEqual(len(first.matching(r"second start handled, window main shown")), 6)
        for link in ignored + ["qnvarnolt://open/from-page"]:
            self.assertEqual(first.matching(r"ipc take_links .*" + re.escape(link)), [])
        self.assertEqual(first.matching(r"qn-test: loaded "), ["qn-test: loaded qn://localhost/"])
        self.assertEqual(first.matching(r"ipc take_links .*ok .*aaaaaaaa"), [])
        self.assertIsNone(first.proc.poll())

    def test_second_start_without_link_shows_the_hidden_window(self):
        env = user_env(self.root)
        first = self.start(env, ["--autostart"])
        first.wait_for(r"qn-test: window main hidden")
        first.wait_for(r"qn-test: loaded qn://localhost/")
        self.assertEqual(visible_windows(first), [])
        self.second_start(env)
        first.wait_for(r"second start handled, window main shown")
        deadline = time.time() + 10
        while not visible_windows(first) and time.time() < deadline:
            time.sleep(0.1)
        self.assertNotEqual(visible_windows(first), [])


def visible_windows(program):
    """The program's mapped windows on the display (other tests may share it)."""
    run = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(program.proc.pid), "--name",
                          "^QN VARNOLT$"], capture_output=True, text=True)
    return run.stdout.split()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--root", required=True, help="the source tree (for the run command's scripts)")
    ARGS, rest = parser.parse_known_args()
    ensure_display(own=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
