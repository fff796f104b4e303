#!/usr/bin/env python3
"""End-to-end program update of the real program.

A build of the program whose update endpoint is a loopback address and whose
signing key was made for the tests is installed by its real installer (made
by packaging/linux from the program itself) into private user folders. A
release server on that address offers version 0.2.6. The page checks and
installs; the program ends with code 0, the installer runs with its fixed
arguments, replaces the program in its folder and starts it again.

Around that: a copy the installer did not set up downloads nothing; a folder
that turned read-only (a read-only bind mount in a private mount namespace,
since these tests run as root, whom file modes do not stop) is refused before
anything quits; an install that fails after the program ended reaches the
page of the program started again; and install, update and --uninstall leave
the user's folders as they were, but for the program's own data.
"""

import base64
import hashlib
import os
import re
import signal
import subprocess
import sys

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
    """The update endpoint: a manifest for 0.2.6 whose signature is each of
    `signatures` in turn, one per package served; once the last package has
    gone out, it answers 204 (nothing newer)."""

    def __init__(self, address, package, *signatures, on_package=None):
        self.package = package
        self.signatures = list(signatures)
        self.done = False
        self.on_package = on_package
        self.server = driver.LocalServer(self.answer, address=address)
        self.origin = self.server.origin

    def answer(self, request):
        if request.path == MANIFEST_PATH:
            return driver.reply(204) if self.done else driver.reply(200, self.manifest(), "application/json")
        if not request.path.startswith(PACKAGE_PATH + "?"):
            return driver.reply(404)
        if self.on_package:
            self.on_package()
        if len(self.signatures) > 1:
            self.signatures.pop(0)
        else:
            self.done = True
        return driver.reply(200, self.package, "application/octet-stream")

    def served(self):
        return self.server.paths()

    def manifest(self):
        entry = '{"url":"%s%s?token=secret-%d","signature":"%s"}' % (
            self.origin, PACKAGE_PATH, len(self.signatures), self.signatures[0])
        return ('{"version":"v0.2.6","notes":"Faster start","pub_date":"2026-11-02T10:00:00Z",'
                '"platforms":{"windows-x86_64-nsis":%s,"linux-x86_64-run":%s,"linux-aarch64-run":%s}}'
                % (entry, entry, entry))

    def close(self):
        self.server.close()


USER_FOLDERS = ("home", "data", "config", "cache")
# What the program keeps of its own: settings, data, web view caches. The
# uninstaller leaves them (the README says how to remove them).
OWN_DATA = re.compile(r"^(data|config|cache)/(com\.varnolt\.qn\.desktop|qn-varnolt-desktop)(/|$)|^cache/(webkitgtk|fontconfig|mesa_shader_cache)(/|$)")


def snapshot(root):
    """Every path under the user's folders with its kind, mode and content
    digest, but for the program's own data."""
    seen = {}
    for top in USER_FOLDERS:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                if OWN_DATA.search(rel) and not rel.startswith("data/qn-varnolt-desktop"):
                    continue
                st = os.lstat(path)
                digest = ""
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                seen[rel] = (oct(st.st_mode), digest)
    return seen


def event_stages(run):
    events = [m.group(1) for m in (re.search(r"qn-e2e event (\{.*\})", l) for l in run.lines) if m]
    return events, [re.search(r'"stage":"(\w+)"', e).group(1) + ("/" + re.search(r'"reason":"(\w+)"', e).group(1)
                                                              if '"reason":"' in e else "") for e in events]


class ProgramUpdate(driver.ProgramCase):
    prefix = "update-e2e-"

    def setUp(self):
        self.folder = ARGS.out
        super().setUp()
        self.started = []
        self.user_env = driver.user_env(self.root, PAGE_SCRIPT)
        self.target = os.path.join(self.root, "data", "qn-varnolt-desktop")
        self.program = os.path.join(self.target, "qn-varnolt-desktop")
        self.release = os.path.join(self.root, "release")
        os.makedirs(self.release)

    def tearDown(self):
        # Before the programs' output is closed: these hold it open too.
        for pid in self.started:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def make_installer(self, version, name):
        path = os.path.join(self.release, name)
        subprocess.run([ARGS.make_installer, "--program", ARGS.program, "--version", version, "--out", path],
                       check=True)
        return path

    def install_old(self):
        """The program as a user installs it: its installer, version 0.2.5,
        into the default folder."""
        installer = self.make_installer("0.2.5", "old.run")
        subprocess.run(["sh", installer, "--passive"], env=self.user_env, check=True, stderr=subprocess.DEVNULL)
        self.assertTrue(os.path.isfile(os.path.join(self.target, ".qn-varnolt-install")))

    def package(self, cut=0):
        installer = self.make_installer("0.2.6", "installer.run")
        with open(installer, "rb") as f:
            package = f.read()
        if cut:
            package = package[:-cut]
            with open(installer, "wb") as f:
                f.write(package)
        good = sign(ARGS.key, installer, "timestamp:1700000000\tfile:installer.run\tversion:0.2.6")
        return installer, package, good

    def other_signature(self, installer):
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        subprocess.run(["minisign", "-G", "-W", "-p", other + "/pub", "-s", other + "/key"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        return sign(other + "/key", installer, "timestamp:1700000000\tfile:installer.run")

    def started_again(self, run):
        line = run.wait_for(r"qn-installer: started .*qn-varnolt-desktop \(pid \d+\)", timeout=60)
        pid = int(re.search(r"\(pid (\d+)\)", line).group(1))
        self.started.append(pid)
        return pid

    def stop_pid(self, pid):
        os.kill(pid, signal.SIGTERM)

        def ended():
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
        driver.wait_until(ended, 60, "process %d to end" % pid, interval=0.05)

    def test_install_update_and_uninstall(self):
        before = snapshot(self.root)
        installer, package, good = self.package()
        server = ReleaseServer(ARGS.address, package, self.other_signature(installer), good)
        self.addCleanup(server.close)

        # A copy the installer did not set up (this build) downloads nothing.
        build = self.start(self.user_env)
        build.wait_for(r"ipc update_check from \S+ err QN VARNOLT 0\.2\.6 is available, but this copy cannot "
                       r"update itself: %s was not set up by the QN VARNOLT installer" %
                       re.escape(os.path.dirname(ARGS.program)), timeout=90)
        build.stop()
        self.assertEqual([p for p in server.served() if p.startswith(PACKAGE_PATH)], [])

        self.install_old()
        run = self.start(self.user_env, program=self.program)

        # A package signed by another key: found, failed, and the program goes on.
        run.wait_for(r"ipc update_check from \S+ err download failed: The signature was created with a "
                     r"different key than the one provided", timeout=90)
        # The right package: found, ready, installing, and the program ends.
        run.wait_for(r'ipc update_check from \S+ ok \{"version":"0\.2\.6","notes":"Faster start"\}', timeout=60)
        run.wait_for(r"qn-e2e bar .*QN VARNOLT 0\.2\.6")
        self.assertEqual(run.proc.wait(timeout=60), 0, "\n".join(run.lines[-40:]))
        events, stages = event_stages(run)
        self.assertEqual(stages[:4], ["found", "failed/download", "found", "ready"])
        # "installing" reaches the page unless the program ends first.
        self.assertLessEqual(set(stages[4:]), {"installing"})
        self.assertIn('{"notes":"Faster start","reason":null,"stage":"ready","version":"0.2.6"}', events)

        # The installer replaces the program in its folder and starts it.
        run.wait_for(r"qn-installer: installed QN VARNOLT 0\.2\.6 into " + re.escape(self.target), timeout=60)
        pid = self.started_again(run)
        self.assertEqual(run.matching(r"qn-installer: started with"), [])

        # The program it installed starts and runs: its page checks again
        # and finds nothing newer.
        run.wait_for(r"ipc update_check from \S+ ok null", timeout=90)
        self.assertEqual(len(run.matching(r"qn-test: window main shown")), 2)
        # The same program, packaged as 0.2.6: the record names the version.
        with open(os.path.join(self.target, ".qn-varnolt-install")) as f:
            self.assertIn("version 0.2.6\n", f.read())
        with open(os.path.join(self.root, "data", "applications", "com.varnolt.qn.desktop.desktop")) as f:
            # (a path of plain characters stays bare: xdg-open's generic mode reads no quotes)
            self.assertIn('Exec=%s %%u' % self.program, f.read())
        self.assertEqual(sorted(os.listdir(self.target)), [".qn-varnolt-install", "qn-varnolt-desktop"])
        updates_dir = os.path.join(self.root, "data", "com.varnolt.qn.desktop", "updates")
        self.assertEqual(os.listdir(updates_dir), [])
        # No address with its query reached any output.
        self.assertEqual([l for l in run.lines if "token=" in l], [])

        # --uninstall: the user's folders as they were before the install.
        self.stop_pid(pid)
        subprocess.run(["sh", installer, "--uninstall"], env=self.user_env, check=True, stderr=subprocess.DEVNULL)
        after = snapshot(self.root)
        self.assertEqual({k: v for k, v in after.items() if k not in before},
                         {}, "left behind")
        self.assertEqual({k: v for k, v in before.items() if after.get(k) != v}, {}, "changed or removed")

    def test_a_folder_that_turned_read_only_is_refused_before_anything_quits(self):
        if subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no private mount namespace on this machine")
        self.install_old()
        installer, package, good = self.package()
        holder = {}

        # The folder turns read-only for the program while its package
        # downloads, after the check found the copy able to update.
        def read_only():
            subprocess.run(["nsenter", "-t", str(holder["run"].proc.pid), "-U", "-m", "--preserve-credentials",
                            "mount", "-o", "remount,bind,ro", self.target], check=True)

        server = ReleaseServer(ARGS.address, package, good, on_package=read_only)
        self.addCleanup(server.close)
        # The program in a mount namespace of its own, its folder a bind mount
        # there: read-only for it alone.
        run = self.start(self.user_env, ["-rm", "sh", "-c", 'mount --bind "$1" "$1" && exec "$1/qn-varnolt-desktop"', "sh",
                                    self.target], program="unshare")
        holder["run"] = run
        run.wait_for(r"ipc update_install from \S+ err this copy cannot update itself: the folder %s cannot be "
                     r"written: Read-only file system" % re.escape(self.target), timeout=120)
        run.wait_for(r'qn-e2e event \{"message":"this copy cannot update itself: .*Read-only file system",'
                     r'"notes":"Faster start","reason":"install","stage":"failed","version":"0\.2\.6"\}')
        # Nothing quit and no installer ran.
        self.assertIsNone(run.proc.poll())
        self.assertEqual(run.matching(r"qn-installer:"), [])
        _, stages = event_stages(run)
        self.assertEqual(stages, ["found", "ready", "installing", "failed/install"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "data", "com.varnolt.qn.desktop", "updates")))

    def test_an_install_that_fails_after_the_end_reaches_the_restarted_page(self):
        self.install_old()
        # A package cut short, yet signed as it is: it passes the program's
        # checks, and the installer finds it damaged once the program has ended.
        _, package, good = self.package(cut=300)
        server = ReleaseServer(ARGS.address, package, good)
        self.addCleanup(server.close)
        run = self.start(self.user_env, program=self.program)
        self.assertEqual(run.proc.wait(timeout=120), 0, "\n".join(run.lines[-40:]))
        run.wait_for(r"qn-installer: the install failed: the package is damaged ", timeout=60)
        self.started_again(run)
        line = run.wait_for(r'qn-e2e event \{"message":"the update to 0\.2\.6 could not be installed: '
                            r'the package is damaged \(its archive does not match its checksum\): download it again",'
                            r'"notes":null,"reason":"install","stage":"failed","version":"0\.2\.6"\}', timeout=90)
        self.assertTrue(line)
        # Told once: the note is gone, and the page checks again.
        run.wait_for(r"ipc update_check from \S+ ok null", timeout=90)
        self.assertEqual(os.listdir(os.path.join(self.root, "data", "com.varnolt.qn.desktop", "updates")), [])
        self.assertEqual(len(run.matching(r'"reason":"install","stage":"failed"')), 1)


if __name__ == "__main__":
    ARGS = driver.parse_options("make-installer", "key", "address", "out")
    driver.run_tests()
