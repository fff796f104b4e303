#!/usr/bin/env python3
"""How long each way of ending the real program takes: from the request to
end (the tray's quit, the page's desktop_quit, a close of the window, SIGTERM,
SIGINT, SIGHUP) to the process gone, with the page leaving first (a pagehide
and an unload report to a stand-in service on loopback). Also two ends where
something is stuck: a service that answers the page's reports in 800 ms, and
a page that spins in its pagehide while a job is stuck on the blocking pool.

    python3 bench/program/end_times.py --program build/qn-varnolt-desktop [--runs 5]

Runs under an Xvfb and a D-Bus session of its own; prints the median and the
largest time of each way, in milliseconds.
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "test_support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "program"))
import program_driver as driver  # noqa: E402
import e2e_end_test as ends  # noqa: E402


def one_end(root, way, page, delay=0.0, stuck_job=False):
    service = ends.StandIn(delay)
    try:
        env = driver.user_env(root, page)
        env["QN_TEST_SERVICE_ORIGIN"] = service.server.origin
        if stuck_job:
            fifo = os.path.join(root, "stuck")
            os.mkfifo(fifo)
            env["QN_TEST_STUCK_FILE"] = fifo
        p = driver.Program(driver.OPTIONS.program, env)
        try:
            p.wait_for(r"probe: listening")
            began = ends.end_program(way, p)
            code = p.proc.wait(timeout=60)
            gone = time.monotonic()
            if code != 0:
                raise AssertionError("%s: exit code %d" % (way, code))
            return (gone - began) * 1000
        finally:
            p.stop()
    finally:
        service.close()


def main():
    driver.parse_options(optional=[("runs", "runs of each way (default 5)")])
    runs = int(driver.OPTIONS.runs or 5)
    leaving = ends.LEAVING_PAGE
    cases = [(way, way, leaving.replace("QUIT", "true" if way == "desktop_quit" else "false"), 0.0, False)
             for way in ends.WAYS]
    cases.append(("SIGTERM, service answers in 800 ms", "SIGTERM", leaving.replace("QUIT", "false"), 0.8, False))
    cases.append(("SIGTERM, page spins in pagehide, job stuck", "SIGTERM", ends.STUCK_PAGE, 0.0, True))
    with driver.private_desktop():
        import shutil
        import tempfile
        for name, way, page, delay, stuck in cases:
            times = []
            for _ in range(runs):
                root = tempfile.mkdtemp(prefix="qn-end-bench-")
                try:
                    times.append(one_end(root, way, page, delay, stuck))
                finally:
                    shutil.rmtree(root, True)
            print("%-45s median %5d ms   max %5d ms   (%d runs)" % (name, statistics.median(times), max(times), runs))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
