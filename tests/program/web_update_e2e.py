#!/usr/bin/env python3
"""End to end: the real program (a copy built with a signing key made at test
time) finds a web bundle published on a loopback channel, downloads,
verifies and unpacks it, tells the page, and serves it at the next page load.
A second bundle that tries to write outside its folder is refused while the
program keeps serving the first.
"""

import base64
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None
CHANNEL_PATH = "/desktop/web/channel-v1.json"


def sign(key, data, version, tmp):
    path = os.path.join(tmp, "archive-%s" % version)
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", path + ".sig",
                    "-t", "timestamp:0\tfile:%s.tar.gz\tversion:%s" % (version, version)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path + ".sig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def channel_for(key, data, version, tmp):
    return {"version": version, "url": "bundles/%s.tar.gz" % version, "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(), "signature": sign(key, data, version, tmp),
            "minDesktop": "0.2.5"}


class Publisher:
    """The media host: one channel record and the archives it names. After
    the first archive has been fetched, the channel names the next one."""

    def __init__(self, channels, archives):
        self.channels = list(channels)
        self.archives = archives
        self.server = driver.LocalServer(self.answer)
        self.channel_url = self.server.origin + CHANNEL_PATH

    def answer(self, request):
        if request.path == CHANNEL_PATH:
            return driver.reply(200, json.dumps(self.channels[0]))
        body = None
        if request.path.startswith("/desktop/web/bundles/"):
            body = self.archives.get(request.path.rsplit("/", 1)[1])
            if len(self.channels) > 1:
                self.channels.pop(0)
        return driver.reply(404) if body is None else driver.reply(200, body)

    def requests(self):
        return [(r.path, r.headers.get("Cache-Control")) for r in self.server.requests]

    def close(self):
        self.server.close()


def bundle_archive(www, version):
    """The built client as a new bundle: its version.json names `version`
    and its pages carry a marker the test script reads."""
    out = io.BytesIO()
    marker = '<meta name="qn-e2e-bundle" content="%s">' % version
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for folder, _, files in os.walk(www):
            for name in sorted(files):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, www)
                if rel == ".build-stamp":
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if rel == os.path.join("_app", "version.json"):
                    data = json.dumps({"version": version}).encode()
                elif rel in ("index.html", "200.html"):
                    data = data.replace(b"<head>", b"<head>" + marker.encode(), 1)
                info = tarfile.TarInfo("./" + rel)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def evil_archive(version):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for name, data in (("index.html", b"<p>evil"), ("200.html", b"<p>evil"),
                           ("_app/version.json", json.dumps({"version": version}).encode()),
                           ("../../../escaped.txt", b"outside")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


SCRIPT = """
(function () {
  if (window.__qnProbe) return; window.__qnProbe = true;
  var ipc = window.__QN_IPC__;
  var marker = document.querySelector('meta[name="qn-e2e-bundle"]');
  var served = marker ? marker.content : "builtin";
  console.log("probe: served " + served);
  window.addEventListener("qn:desktop-web-update", function (e) {
    console.log("probe: event " + JSON.stringify(e.detail));
    ipc.invoke("web_status").then(function (s) {
      console.log("probe: status " + JSON.stringify(s));
      location.reload();
    });
  });
  if (served !== "builtin") {
    setTimeout(function () {
      ipc.invoke("web_check").then(function (s) { console.log("probe: check ok " + JSON.stringify(s)); },
                                   function (e) { console.log("probe: check failed " + e); });
    }, 500);
  }
})();
"""


class WebUpdate(driver.ProgramCase):
    prefix = "qn-e2e-web-"

    def test_bundle_found_verified_served_and_a_bad_one_refused(self):
        builtin = driver.builtin_version(ARGS.www)
        good, bad = str(int(builtin) + 1000), str(int(builtin) + 2000)
        good_tgz, bad_tgz = bundle_archive(ARGS.www, good), evil_archive(bad)
        publisher = Publisher([channel_for(ARGS.key, good_tgz, good, self.root),
                               channel_for(ARGS.key, bad_tgz, bad, self.root)],
                              {good + ".tar.gz": good_tgz, bad + ".tar.gz": bad_tgz})
        self.addCleanup(publisher.close)
        env = self.env(SCRIPT)
        env["QN_DESKTOP_WEB_CHANNEL"] = publisher.channel_url
        web = driver.data_folder(self.root, "web")
        p = self.start(env)
        p.wait_for(r"probe: served builtin")
        # The periodic check runs 10 s after the start.
        event = p.wait_value("probe: event ", timeout=90)
        self.assertEqual(event, {"stage": "ready", "version": good})
        status = p.wait_value("probe: status ")
        self.assertEqual(status["next"], good)
        self.assertFalse(status["updated"])
        self.assertIn((CHANNEL_PATH, "no-cache"), publisher.requests())

        # The next page load comes from the new bundle.
        p.wait_for(r"probe: served %s" % good, timeout=90)
        self.assertTrue(os.path.isfile(os.path.join(web, good, "_app", "version.json")))

        # The channel now names an archive with a name that climbs out of
        # its folder: refused, nothing written, the first bundle stays.
        failed = p.wait_for(r"probe: check (ok|failed)", timeout=60)
        self.assertIn("probe: check failed bundle %s refused: unsafe name ../../../escaped.txt" % bad, failed)
        self.assertEqual(sorted(n for n in os.listdir(web) if not n.startswith("state.json")), [good])
        for folder, _, files in os.walk(self.root):
            self.assertNotIn("escaped.txt", files, folder)
        with open(os.path.join(web, "state.json")) as f:
            saved = json.load(f)
        self.assertEqual(saved["active"], good)
        self.assertIn(bad, saved["bad"])
        self.assertIsNone(p.proc.poll(), "the program ended")


if __name__ == "__main__":
    ARGS = driver.parse_options("www", "key", "out")
    driver.run_tests()
