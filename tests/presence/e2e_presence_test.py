#!/usr/bin/env python3
"""End-to-end test of Discord presence: the real program with its built-in
client and a fake Discord on a Unix socket in the program's runtime folder.
The page reports what plays by itself (the script stands in for the service
and for the user's click on a song); the report reaches Discord as a
SET_ACTIVITY of this program, and presence_status follows. A Discord that
stalls costs the page nothing.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import fake_discord  # noqa: E402
import program_driver as driver  # noqa: E402

ARGS = None
PAGE = re.escape(driver.MAIN_PAGE)

# The service's trending list answered in the page (there is no service
# here), then the user's click on the song. Once the page has reported the
# song, the status is read the way a diagnostics view would.
SCRIPT = driver.user_plays_script([{"id": "e2e-1", "title": "E2E Song", "artist": "E2E Band"}], extra="""
  setInterval(function () {
    if (window.__QN_IPC__) window.__QN_IPC__.invoke("presence_status").catch(function () {});
  }, 500);""")


def status_lines(p):
    return p.ipc_answers("presence_status")


def wait_status(p, pred, timeout=90):
    return driver.wait_until(lambda: next((s for s in status_lines(p) if pred(s)), None), timeout,
                             lambda: "a matching presence_status; seen: %s" % status_lines(p)[-3:])


class DiscordPresence(driver.ProgramCase):
    prefix = "qn-e2e-discord-"

    def run_program(self, stall):
        env = self.env(SCRIPT)
        discord = fake_discord.FakeDiscord(env["XDG_RUNTIME_DIR"], stall=stall)
        self.addCleanup(discord.close)
        return self.start(env), discord

    def test_the_pages_report_reaches_discord_and_the_status(self):
        p, discord = self.run_program(stall=False)
        p.wait_for(r"user: clicked the song", timeout=60)
        p.wait_for(r"^qn-test: ipc presence_set from %s ok null$" % PAGE)
        opcode, hello = discord.next_frame()
        self.assertEqual((opcode, hello), (0, {"v": 1, "client_id": ARGS.discord_id}))
        opcode, command = discord.next_frame()
        self.assertEqual(opcode, 1)
        self.assertEqual(command["cmd"], "SET_ACTIVITY")
        self.assertEqual(command["args"]["pid"], p.proc.pid)
        activity = command["args"]["activity"]
        self.assertEqual(activity["type"], 2)
        self.assertEqual(activity["details"], "E2E Song")
        self.assertTrue(activity["state"].endswith("E2E Band"), activity)
        self.assertEqual(activity["assets"], {"large_image": "qn-varnolt", "large_text": "QN VARNOLT"})

        status = wait_status(p, lambda s: s["showing"] is not None)
        self.assertEqual(status["connected"], True)
        self.assertEqual(status["showing"], "E2E Song")
        self.assertIsNone(status["lastError"])
        self.assertGreater(status["updatedAt"], 0)
        self.assertEqual(p.matching(r"^\[discord\] "), [])

    def test_a_stalling_discord_costs_the_page_nothing(self):
        p, discord = self.run_program(stall=True)
        p.wait_for(r"user: clicked the song", timeout=60)
        p.wait_for(r"^qn-test: ipc presence_set from %s ok null$" % PAGE)
        # The worker gives up on the silent Discord after its reply deadline;
        # the page's calls are answered all along.
        line = p.wait_for(r"^\[discord\] ", timeout=90)
        self.assertEqual(line, "[discord] failed to read to IPC socket")
        status = wait_status(p, lambda s: s["lastError"] is not None)
        self.assertEqual(status, {"connected": False, "showing": None, "lastError": "failed to read to IPC socket",
                                  "updatedAt": status["updatedAt"]})
        answered = len(status_lines(p))
        driver.wait_until(lambda: len(status_lines(p)) > answered, what="the page's next status call answered")
        self.assertEqual(len(p.matching(r"^\[discord\] ")), 1)
        self.assertNotIn("E2E Song", "\n".join(p.matching(r"^\[discord\] ")))
        self.assertIsNone(p.proc.poll(), "the program ended")

    def test_without_discord_one_line_for_repeated_failures(self):
        """No Discord running: the page's reports keep failing the same way,
        and standard error (the user's journal) gets one line, not one per
        report or retry."""
        script = r"""
(async function () {
  if (window.__qnRepeat) return; window.__qnRepeat = true;
  var ipc = window.__QN_IPC__;
  for (var i = 0; i < 3; i++) {
    var sent = Date.now();
    await ipc.invoke("presence_set", {nowPlaying: {title: "Song " + i, artist: "Band", paused: false}});
    // The attempt for this report ends after it was sent.
    for (;;) {
      var status = await ipc.invoke("presence_status");
      if (status.updatedAt >= sent && status.lastError) break;
      await new Promise(function (r) { setTimeout(r, 50); });
    }
  }
  console.log("probe: three reports failed");
})();
"""
        p = self.start(self.env(script))
        p.wait_for(r"probe: three reports failed", timeout=90)
        status = status_lines(p)[-1]
        self.assertEqual(status["lastError"], "Discord is not reachable: failed to find IPC socket")
        self.assertEqual(p.matching(r"^\[discord\] "), ["[discord] Discord is not reachable: failed to find IPC socket"])


if __name__ == "__main__":
    ARGS = driver.parse_options("discord-id")
    driver.run_tests()
