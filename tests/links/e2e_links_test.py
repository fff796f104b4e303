#!/usr/bin/env python3
"""End-to-end: deep links and second starts of the real program.

The first run of the program holds window "main"; later runs of the same
binary, as a user or the desktop would start them, hand their command line
over and end. A script in the page (QN_TEST_SCRIPT) drains the link queue the
way the web client does: on "qn:desktop-link" and once after each load.
"""

import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None

PROBE = r"""
(function () {
  if (window.__qnLinkProbe) return; window.__qnLinkProbe = true;
  var ipc = window.__QN_IPC__;
  // The client drains the queue too; whichever takes the start link, the
  // page is settled once it is taken (and routed, when the client took it).
  var took = false;
  function drain() {
    ipc.invoke("take_links").then(function (links) { took = took || links.length > 0; },
                                  function (e) { console.log("probe: take_links failed " + e); });
  }
  window.addEventListener("qn:desktop-link", function () { console.log("probe: heard qn:desktop-link"); drain(); });
  drain();
  ["HTTPS://qn.varnolt.example/sign-in?x=1", "file:///etc/passwd", "no address"].forEach(function (url) {
    ipc.invoke("open_in_browser", { url: url }).catch(function () {});
  });
  // Links in the page: a deep link goes nowhere, a mail link to the mail
  // program; the page stays where it is.
  var settled = setInterval(function () {
    if (!took && location.pathname !== "/settings") return;
    clearInterval(settled);
    location.href = "qnvarnolt://open/from-page";
    // Only once the first is decided (the test says so through the fake
    // service): a navigation that starts before that cancels it.
    var next = setInterval(function () {
      fetch("/api/e2e-next", { cache: "no-store" }).then(function (r) {
        if (r.status === 200 && next) { clearInterval(next); next = null; location.href = "mailto:help@varnolt.example"; }
      }, function () {});
    }, 200);
  }, 50);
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


def wait_for_file(path, timeout=90):
    """The text of the file at `path`, once it is there."""
    driver.wait_until(lambda: os.path.exists(path), timeout, what=path, interval=0.05)
    with open(path) as f:
        return f.read()


def taken(link):
    """The report line of a take_links answer that holds `link`, on whichever
    of the client's pages it was taken (its routing may have moved on)."""
    return r"qn-test: ipc take_links from qn://localhost/\S* ok .*%s" % re.escape(json.dumps(link))


class SecondStarts(driver.ProgramCase):
    prefix = "qn-links-e2e-"

    def test_links_reach_the_page_from_every_kind_of_start(self):
        decided = threading.Event()
        service = driver.LocalServer(lambda request: driver.reply(
            200 if request.path == "/api/e2e-next" and decided.is_set() else 404, "{}", "application/json"))
        self.addCleanup(service.close)
        env = self.env(PROBE)
        env["QN_TEST_SERVICE_ORIGIN"] = service.origin
        opened = register_stand_ins(env, self.root)
        # Links to pages the client has, so that its own routing stays inside the document.
        start_link = "qnvarnolt://settings?from=start"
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
        decided.set()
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
        desktop_link = "qnvarnolt://settings?from=desktop-entry"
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
        env = self.env()
        with driver.fake_tray():  # a login start stays hidden only with a tray
            first = self.start(env, ["--autostart"])
            first.wait_for(r"qn-test: window main hidden")
        first.wait_for(r"qn-test: loaded qn://localhost/")
        self.assertEqual(first.windows(), [])
        self.second_start(env)
        first.wait_for(r"second start handled, window main shown")
        driver.wait_until(first.windows, what="the window to show")


# The page as the user meets it: the client's own routing and sign-in. The
# program's service origin is compiled in and out of reach here, so the
# service's three sign-in answers are played inside the page, in front of
# fetch; everything else (the link queue, second starts, open_in_browser,
# the desktop's browser) is the program's own.
CLIENT_PROBE = r"""
(function () {
  if (window.__qnClientProbe) return; window.__qnClientProbe = true;
  var CODE = "c0ffee".repeat(10) + "beef";
  var TOKEN = "e2e-session-token-0123456789abcdef0123";
  var issued = {};
  function log(text) { console.log("probe: " + text); }
  function reply(status, body) {
    return Promise.resolve(new Response(JSON.stringify(body), { status: status, headers: { "Content-Type": "application/json" } }));
  }
  function b64url(buffer) {
    return btoa(String.fromCharCode.apply(null, new Uint8Array(buffer))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }
  var realFetch = window.fetch;
  window.fetch = function (input, init) {
    var url = new URL(typeof input === "string" ? input : input.url, location.href);
    var body = init && typeof init.body === "string" ? JSON.parse(init.body) : null;
    if (url.pathname === "/api/auth/desktop/start") {
      log("service start " + Object.keys(body).join(","));
      issued[body.state] = body.codeChallenge;
      return reply(200, { launchUrl: "https://accounts.varnolt.example/login?state=" + encodeURIComponent(body.state) });
    }
    if (url.pathname === "/api/auth/desktop/exchange") {
      log("service exchange " + Object.keys(body).join(","));
      return crypto.subtle.digest("SHA-256", new TextEncoder().encode(body.codeVerifier)).then(function (d) {
        var ok = body.code === CODE && issued[body.state] === b64url(d);
        log("service exchange " + (ok ? "accepted" : "refused"));
        return ok ? reply(200, { success: true, sessionToken: TOKEN }) : reply(400, { success: false });
      });
    }
    if (url.pathname === "/api/auth/me") {
      var auth = new Headers(init && init.headers).get("Authorization");
      return auth === "Bearer " + TOKEN ? reply(200, { success: true, user: { id: 4711, username: "ploy" } })
                                        : reply(401, { error: "Not signed in" });
    }
    return realFetch.apply(this, arguments);
  };
  window.addEventListener("qn:desktop-welcome", function () { log("welcome"); });
  var at = "", who = "", asked = false;
  setInterval(function () {
    var here = location.pathname + location.search + location.hash;
    if (here !== at) { at = here; log("at " + here); }
    var name = document.querySelector(".who");
    if (name && name.textContent !== who) { who = name.textContent; log("who " + who); }
    // Once a link has brought the user to the settings, they sign in with Google.
    if (here === "/settings" && !asked) {
      var open = document.querySelector("button.sign-in");
      if (open) { asked = true; open.click(); }
    }
    var google = Array.prototype.find.call(document.querySelectorAll("[role=dialog] button"),
                                           function (b) { return /Google/.test(b.textContent) && !b.disabled; });
    if (google && !window.__qnPressed) { window.__qnPressed = true; google.click(); }
  }, 100);
})();
"""

E2E_CODE = "c0ffee" * 10 + "beef"


class ClientRoutesAndSignsIn(driver.ProgramCase):
    prefix = "qn-links-client-"

    def test_a_second_start_routes_the_page_and_the_callback_signs_in(self):
        env = self.env(CLIENT_PROBE)
        opened = register_stand_ins(env, self.root)
        p = self.start(env)
        p.wait_for(r"qn-test: window main shown")
        p.wait_for(r"probe: at /$")

        # The link of a second start opens its page, inside the document.
        self.second_start(env, ["qnvarnolt://settings"])
        p.wait_for(r"probe: at /settings$")

        # The probe, as the user, pressed "Sign in" and Google there: the
        # program hands the provider's login to the desktop's browser.
        launch = wait_for_file(opened["browser"])
        self.assertTrue(launch.startswith("https://accounts.varnolt.example/login?state="), launch)
        p.wait_for(r"probe: service start provider,state,codeChallenge,codeChallengeMethod,redirectUri")
        state = urllib.parse.parse_qs(urllib.parse.urlparse(launch).query)["state"][0]
        self.assertRegex(state, r"^[A-Za-z0-9_-]{43}$")

        # A stale callback is ignored; the browser's callback link completes the sign-in.
        self.second_start(env, ["qnvarnolt://auth/callback?code=%s&state=stale" % E2E_CODE])
        p.wait_for(r"ipc take_links from qn://localhost/settings ok .*state=stale")
        self.second_start(env, ["qnvarnolt://auth/callback?code=%s&state=%s" % (E2E_CODE, state)])
        p.wait_for(r"probe: service exchange accepted")
        p.wait_for(r"probe: welcome")
        p.wait_for(r"probe: who ploy")
        self.assertEqual(len(p.matching(r"probe: service exchange code,state,codeVerifier,redirectUri")), 1)

        # The callback never moved the page, which never reloaded.
        time.sleep(0.5)
        self.assertEqual([line.split("probe: ", 1)[1] for line in p.matching(r"probe: at ")], ["at /", "at /settings"])
        self.assertEqual(p.matching(r"qn-test: loaded "), ["qn-test: loaded qn://localhost/"])
        self.assertIsNone(p.proc.poll())


if __name__ == "__main__":
    ARGS = driver.parse_options(("root", "the source tree (for the run command's scripts)"))
    driver.run_tests()
