#!/usr/bin/env python3
"""End-to-end test of the mixer names: a PulseAudio daemon with a null sink
in the program's private runtime folder, the real program whose page plays a
generated tone after the user's click, and the audio server's list of
playback streams: the stream of the web engine's process carries the
product name and the program's icon. Before the server is there, the
program's check of the names writes that to its media log, once.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test_support"))
import program_driver as driver  # noqa: E402

ARGS = None

# A click is a user gesture: only then may the page start sound.
SCRIPT = r"""
(function () {
  if (window.__qnTone) return; window.__qnTone = true;
  document.addEventListener("click", function () {
    if (window.__qnCtx) return;
    var ctx = new AudioContext(); window.__qnCtx = ctx;
    var osc = ctx.createOscillator(); var gain = ctx.createGain();
    gain.gain.value = 0.05; osc.frequency.value = 440;
    osc.connect(gain); gain.connect(ctx.destination); osc.start();
    console.log("tone: started, state " + ctx.state);
  }, true);
})();
"""


def sink_inputs(env):
    """The playback streams as a list of property dictionaries."""
    out = subprocess.run(["pactl", "list", "sink-inputs"], env=env, capture_output=True, text=True).stdout
    streams, current = [], None
    for line in out.splitlines():
        if line.startswith("Sink Input #"):
            current = {}
            streams.append(current)
            continue
        m = re.match(r"\s+([\w.]+) = \"(.*)\"$", line)
        if m and current is not None:
            current[m.group(1)] = m.group(2)
    return streams


class MixerNames(unittest.TestCase):
    def test_the_engines_stream_carries_the_product_name_and_icon(self):
        tmp = tempfile.mkdtemp(prefix="qn-e2e-mixer-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = driver.user_env(tmp, SCRIPT)
        env.pop("PULSE_SERVER", None)
        env.pop("PULSE_PROP_OVERRIDE", None)
        # Started before there is an audio server: its check of the mixer
        # names says so in the media log, once.
        log = os.path.join(tmp, "data", "com.varnolt.qn.desktop", "logs", "media.log")
        p = driver.Program(ARGS.program, env)
        self.addCleanup(p.stop)
        p.wait_for(r"^qn-test: window main shown")
        deadline = time.time() + 30
        while not (os.path.exists(log) and "volume mixer: no audio server" in open(log).read()):
            self.assertLess(time.time(), deadline, "no line in the media log")
            time.sleep(0.2)

        daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
             "--log-target=stderr", "--log-level=error", "-L", "module-native-protocol-unix",
             "-L", "module-null-sink sink_name=qn_null", "-L", "module-always-sink"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(daemon.wait, 10)
        self.addCleanup(daemon.terminate)
        deadline = time.time() + 15
        while subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode != 0:
            self.assertLess(time.time(), deadline, "no audio server: %s" % (daemon.poll(),))
            time.sleep(0.2)

        p.wait_for(r"^qn-test: loaded qn://localhost/")
        streams = []
        deadline = time.time() + 60
        while time.time() < deadline:
            wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.proc.pid), "--name",
                                   "^QN VARNOLT$"], capture_output=True, text=True).stdout.split()
            if wins:
                subprocess.run(["xdotool", "mousemove", "--window", wins[0], "200", "200", "click", "1"])
            streams = [s for s in sink_inputs(env) if s.get("application.process.id")]
            if streams:
                break
            time.sleep(1)
        self.assertTrue(streams, "no playback stream; output:\n%s" % "\n".join(p.lines[-30:]))
        for s in streams:
            self.assertNotEqual(s["application.process.id"], str(p.proc.pid))
            self.assertIn("WebKit", s.get("application.process.binary", ""))
            self.assertEqual(s.get("application.name"), "QN VARNOLT")
            self.assertEqual(s.get("application.icon_name"), "com.varnolt.qn.desktop")
        lines = [l for l in open(log).read().splitlines() if "volume mixer:" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("volume mixer: no audio server: ", lines[0])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    driver.ensure_display(own=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
