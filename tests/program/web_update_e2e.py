#!/usr/bin/env python3
"""End to end: the real program (a copy built with a signing key made at test
time) finds a web bundle published on a loopback channel, downloads,
verifies and unpacks it, tells the page, and serves it at the next page load.
A second bundle that tries to write outside its folder is refused while the
program keeps serving the first.
"""

import argparse
import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest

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
        self.requests = []
        publisher = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                publisher.requests.append((self.path, self.headers.get("Cache-Control")))
                if self.path == CHANNEL_PATH:
                    body = json.dumps(publisher.channels[0]).encode()
                elif self.path.startswith("/desktop/web/bundles/"):
                    body = publisher.archives.get(self.path.rsplit("/", 1)[1])
                    if len(publisher.channels) > 1:
                        publisher.channels.pop(0)
                else:
                    body = None
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.channel_url = "http://127.0.0.1:%d%s" % (self.server.server_address[1], CHANNEL_PATH)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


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


class WebUpdate(unittest.TestCase):
    def test_bundle_found_verified_served_and_a_bad_one_refused(self):
        tmp = tempfile.mkdtemp(prefix="qn-e2e-web-")
        with open(os.path.join(ARGS.www, "_app", "version.json")) as f:
            builtin = json.load(f)["version"]
        good, bad = str(int(builtin) + 1000), str(int(builtin) + 2000)
        good_tgz, bad_tgz = bundle_archive(ARGS.www, good), evil_archive(bad)
        publisher = Publisher([channel_for(ARGS.key, good_tgz, good, tmp), channel_for(ARGS.key, bad_tgz, bad, tmp)],
                              {good + ".tar.gz": good_tgz, bad + ".tar.gz": bad_tgz})
        env = driver.user_env(tmp, SCRIPT)
        env["QN_DESKTOP_WEB_CHANNEL"] = publisher.channel_url
        web = os.path.join(tmp, "data", "com.varnolt.qn.desktop", "web")
        p = driver.Program(ARGS.program, env)
        try:
            p.wait_for(r"probe: served builtin")
            # The periodic check runs 10 s after the start.
            event = json.loads(p.wait_for(r"probe: event ", timeout=90).split("probe: event ", 1)[1])
            self.assertEqual(event, {"stage": "ready", "version": good})
            status = json.loads(p.wait_for(r"probe: status ").split("probe: status ", 1)[1])
            self.assertEqual(status["next"], good)
            self.assertFalse(status["updated"])
            self.assertIn((CHANNEL_PATH, "no-cache"), publisher.requests)

            # The next page load comes from the new bundle.
            p.wait_for(r"probe: served %s" % good, timeout=30)
            self.assertTrue(os.path.isfile(os.path.join(web, good, "_app", "version.json")))

            # The channel now names an archive with a name that climbs out of
            # its folder: refused, nothing written, the first bundle stays.
            failed = p.wait_for(r"probe: check (ok|failed)", timeout=60)
            self.assertIn("probe: check failed bundle %s refused: unsafe name ../../../escaped.txt" % bad, failed)
            self.assertEqual(sorted(n for n in os.listdir(web) if not n.startswith("state.json")), [good])
            for folder, _, files in os.walk(tmp):
                self.assertNotIn("escaped.txt", files, folder)
            with open(os.path.join(web, "state.json")) as f:
                saved = json.load(f)
            self.assertEqual(saved["active"], good)
            self.assertIn(bad, saved["bad"])
            self.assertIsNone(p.proc.poll(), "the program ended")
        finally:
            p.stop()
            publisher.close()
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--www", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    driver.ensure_display(own=True)
    os.makedirs(ARGS.out, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
