#!/usr/bin/env python3
"""End-to-end test of the mixer names: a PulseAudio daemon with a null sink
in the program's private runtime folder, the real program whose page plays a
generated tone after the user's click, and the audio server's list of
playback streams: the stream of the web engine's process carries the
product name and the program's icon. Before the server is there, the
program's check of the names writes that to its media log, once.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_support"))
import program_driver as driver  # noqa: E402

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


class MixerNames(driver.ProgramCase):
    prefix = "qn-e2e-mixer-"

    def test_the_engines_stream_carries_the_product_name_and_icon(self):
        env = self.env(SCRIPT)
        env.pop("PULSE_SERVER", None)
        env.pop("PULSE_PROP_OVERRIDE", None)
        # Started before there is an audio server: its check of the mixer
        # names says so in the media log, once.
        log = driver.data_folder(self.root, "logs", "media.log")
        p = self.start(env)
        p.wait_for(r"^qn-test: window main shown")
        driver.wait_until(lambda: "volume mixer: no audio server" in driver.read_text(log),
                          what="the line in the media log")

        self.start_audio_server(env)

        p.wait_for(r"^qn-test: loaded qn://localhost/")

        def click_and_look():
            wins = p.windows()
            if wins:
                subprocess.run(["xdotool", "mousemove", "--window", wins[0], "200", "200", "click", "1"])
            return [s for s in sink_inputs(env) if s.get("application.process.id")]
        streams = driver.wait_until(click_and_look, 60, interval=1,
                                    what=lambda: "a playback stream; output:\n%s" % "\n".join(p.lines[-30:]))
        for s in streams:
            self.assertNotEqual(s["application.process.id"], str(p.proc.pid))
            self.assertIn("WebKit", s.get("application.process.binary", ""))
            self.assertEqual(s.get("application.name"), "QN VARNOLT")
            self.assertEqual(s.get("application.icon_name"), "com.varnolt.qn.desktop")
        lines = [l for l in driver.read_text(log).splitlines() if "volume mixer:" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("volume mixer: no audio server: ", lines[0])


if __name__ == "__main__":
    driver.parse_options()
    driver.run_tests()
