#!/usr/bin/env python3
"""End-to-end program update of the real program.

A build of the program whose update endpoint is a loopback address and whose
signing key was made for the tests runs from a folder of its own. A release
server on that address offers version 0.2.6: first with a package signed by
another key, then with the real installer (made by packaging/linux from the
program itself) signed at test time. The page checks twice and installs; the
program ends with code 0, the installer runs with its fixed arguments,
replaces the program in its folder and starts it again.
"""

import argparse
import base64
import hashlib
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None
MANIFEST_PATH = "/desktop/releases/channel-v1.json"
PACKAGE_PATH = "/pkg/installer.run"

# Runs in the page after every load: checks for an update (again after a
# failure) and, once the client's update bar shows what the check found,
# presses its restart button.
PAGE_SCRIPT = r"""
(async function () {
  if (window.__qnUpdateTest) return;
  window.__qnUpdateTest = true;
  window.addEventListener("qn:desktop-update", function (e) {
    console.log("qn-e2e event " + JSON.stringify(e.detail));
  });
  const ipc = window.__QN_IPC__;
  async function call(name) {
    try { return [true, await ipc.invoke(name, {})]; } catch (e) { return [false, e]; }
  }
  let [ok, found] = await call("update_check");
  if (!ok) [ok, found] = await call("update_check");
  if (!ok || !found) return;
  // The client's update bar offers the restart; the user presses it.
  for (let i = 0; i < 200; i++) {
    const bar = document.querySelector(".desktop-update");
    const button = bar && bar.querySelector("button.du-restart");
    if (button) {
      console.log("qn-e2e bar " + bar.textContent.replace(/\s+/g, " ").trim());
      button.click();
      return;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  console.log("qn-e2e no update bar");
})();
"""


def sign(key, path, comment):
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", path + ".minisig", "-t", comment],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


class ReleaseServer:
    """The update endpoint: a manifest for 0.2.6 whose signature is first
    another key's, then the right one; once the good package has gone out,
    it answers 204 (nothing newer)."""

    def __init__(self, address, package, bad_signature, good_signature):
        self.package = package
        self.signatures = [bad_signature, good_signature]
        self.served = []
        self.done = False
        host, port = address.rsplit(":", 1)
        self.origin = "http://" + address
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.served.append(self.path)
                if self.path == MANIFEST_PATH:
                    if server.done:
                        self.send_response(204)
                        self.end_headers()
                        return
                    body = server.manifest().encode()
                    kind = "application/json"
                elif self.path.startswith(PACKAGE_PATH + "?"):
                    body = server.package
                    kind = "application/octet-stream"
                    if len(server.signatures) > 1:
                        server.signatures.pop(0)
                    else:
                        server.done = True
                else:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def manifest(self):
        entry = '{"url":"%s%s?token=secret-%d","signature":"%s"}' % (
            self.origin, PACKAGE_PATH, len(self.signatures), self.signatures[0])
        return ('{"version":"v0.2.6","notes":"Faster start","pub_date":"2026-11-02T10:00:00Z",'
                '"platforms":{"windows-x86_64-nsis":%s,"linux-x86_64-run":%s,"linux-aarch64-run":%s}}'
                % (entry, entry, entry))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ProgramUpdate(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="update-e2e-", dir=ARGS.out)
        self.started = []

    def tearDown(self):
        for pid in self.started:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def test_update_installs_and_starts_the_new_program(self):
        app_dir = os.path.join(self.root, "QN VARNOLT")
        os.makedirs(app_dir)
        program = os.path.join(app_dir, "qn-varnolt-desktop")
        shutil.copy2(ARGS.program, program)
        with open(program, "rb") as f:
            old_digest = hashlib.sha256(f.read()).hexdigest()

        # The release: the real installer of the program, signed now.
        release = os.path.join(self.root, "release")
        os.makedirs(release)
        installer = os.path.join(release, "installer.run")
        subprocess.run([ARGS.make_installer, "--program", ARGS.program, "--version", "0.2.6", "--out", installer],
                       check=True)
        with open(installer, "rb") as f:
            package = f.read()
        good = sign(ARGS.key, installer, "timestamp:1700000000\tfile:installer.run\tversion:0.2.6")
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        subprocess.run(["minisign", "-G", "-W", "-p", other + "/pub", "-s", other + "/key"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        bad = sign(other + "/key", installer, "timestamp:1700000000\tfile:installer.run")

        server = ReleaseServer(ARGS.address, package, bad, good)
        self.addCleanup(server.close)
        env = driver.user_env(self.root, PAGE_SCRIPT)
        run = driver.Program(program, env)
        self.addCleanup(run.stop)

        # A package signed by another key: found, failed, and the program goes on.
        run.wait_for(r"ipc update_check from \S+ err download failed: The signature was created with a "
                     r"different key than the one provided", timeout=90)
        # The right package: found, ready, installing, and the program ends.
        run.wait_for(r'ipc update_check from \S+ ok \{"version":"0\.2\.6","notes":"Faster start"\}', timeout=60)
        run.wait_for(r"qn-e2e bar .*QN VARNOLT 0\.2\.6")
        self.assertEqual(run.proc.wait(timeout=60), 0, "\n".join(run.lines[-40:]))
        events = [m.group(1) for m in (re.search(r"qn-e2e event (\{.*\})", l) for l in run.lines) if m]
        stages = [re.search(r'"stage":"(\w+)"', e).group(1) + ("/" + re.search(r'"reason":"(\w+)"', e).group(1)
                                                              if '"reason":"' in e else "") for e in events]
        self.assertEqual(stages[:4], ["found", "failed/download", "found", "ready"])
        # "installing" reaches the page unless the program ends first.
        self.assertLessEqual(set(stages[4:]), {"installing"})
        self.assertIn('{"notes":"Faster start","reason":null,"stage":"ready","version":"0.2.6"}', events)

        # The installer: fixed arguments, the program's own folder, this process.
        args = run.wait_for(r"qn-installer: started with: ", timeout=30)
        self.assertTrue(args.endswith("started with: --passive --target %s --wait-pid %d --start --remove-installer"
                                      % (app_dir, run.proc.pid)), args)
        run.wait_for(r"qn-installer: installed QN VARNOLT 0\.2\.6 into " + re.escape(app_dir), timeout=60)
        line = run.wait_for(r"qn-installer: started .*qn-varnolt-desktop \(pid \d+\)", timeout=30)
        self.started.append(int(re.search(r"\(pid (\d+)\)", line).group(1)))

        # The program it installed starts and runs: its page checks again
        # and finds nothing newer.
        shown = len(run.matching(r"qn-test: window main shown"))
        self.assertGreaterEqual(shown, 1)
        run_new = run.wait_for(r"ipc update_check from \S+ ok null", timeout=90)
        self.assertTrue(run_new)
        self.assertEqual(len(run.matching(r"qn-test: window main shown")), 2)
        with open(program, "rb") as f:
            self.assertNotEqual(hashlib.sha256(f.read()).hexdigest(), old_digest)
        with open(os.path.join(self.root, "data", "applications", "com.varnolt.qn.desktop.desktop")) as f:
            self.assertIn('Exec="%s" %%u' % program, f.read())
        updates_dir = os.path.join(self.root, "data", "com.varnolt.qn.desktop", "updates")
        self.assertEqual(os.listdir(updates_dir), [])
        # No address with its query reached any output.
        self.assertEqual([l for l in run.lines if "token=" in l], [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--make-installer", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    driver.ensure_display(own=True)
    os.makedirs(ARGS.out, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
