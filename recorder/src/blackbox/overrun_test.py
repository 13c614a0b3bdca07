#!/usr/bin/env python3
"""A black-box test file that runs past its bound stops itself before ctest's limit and says
where its time went: the time each row took, the line it waited on and every thread of the
recorder it runs. OverrunIsReported runs the classes below that hang on purpose, each as a
test file of its own under a short limit. Run inside the display harness:

    scripts/with-display.sh python3 recorder/src/blackbox/overrun_test.py build/recorder/tolvar-recorder OverrunIsReported
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import common
from common import alive, Server, wait_until

# The limit the hanging files run under: their bound (a minute before it) is past the 120 s
# that the start of serve may take, so that the held row has begun its wait by then.
LIMIT_S = 180
WAIT_LINE = "os.waitpid(server.pid, 0)  # waits for ever"


class HangsOnPurpose(unittest.TestCase):
    """A row that passes, then a row that waits with no bound for a serve that never ends
    (it does not end when no client comes)."""

    def test_a_row_waits_for_ever(self):
        for row in ("quick", "held"):
            with self.subTest(row=row):
                if row == "held":
                    server = Server(tempfile.mkdtemp(), watch_stderr=True,
                                    extra=("--idle-timeout-secs", "0"))
                    self.addCleanup(server.kill)
                    server.wait_listening()
                    print(f"serve pid {server.pid}", file=sys.stderr, flush=True)
                    os.waitpid(server.pid, 0)  # waits for ever


class CleanUpHangsToo(HangsOnPurpose):
    """As HangsOnPurpose, with a clean-up that waits for ever too."""

    def setUp(self):
        self.addCleanup(threading.Event().wait)


def run_hanging(name):
    """Runs the class `name` as a test file of its own under LIMIT_S, in a scratch folder of
    its own; returns (exit code, seconds it took, standard error, what it left there)."""
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, TOLVAR_TEST_LIMIT_S=str(LIMIT_S), TMPDIR=scratch)
        started = time.monotonic()
        ran = subprocess.run([sys.executable, os.path.abspath(__file__), common.EXE, name],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=LIMIT_S + 60)
        took = time.monotonic() - started
        left = os.listdir(scratch)
    return ran.returncode, took, ran.stderr.decode(errors="replace"), left


class OverrunIsReported(unittest.TestCase):
    maxDiff = None

    def test_a_test_that_waits_past_its_bound_says_where_and_ends_before_its_limit(self):
        # (class, whether its clean-ups end: otherwise the file is cut short)
        rows = [("HangsOnPurpose", True), ("CleanUpHangsToo", False)]
        results = {}

        def run_row(name):
            results[name] = run_hanging(name)
        # Side by side: each waits out its bound.
        runners = [threading.Thread(target=run_row, args=(name,)) for name, _ in rows]
        for runner in runners:
            runner.start()
        for runner in runners:
            runner.join(LIMIT_S + 90)
        for name, cleaned_up in rows:
            with self.subTest(hanging=name):
                self.assertIn(name, results, "the run did not end")
                code, took, err, left = results[name]
                self.assertEqual(code, 1, err[-3000:])
                self.assertLess(took, LIMIT_S, err[-3000:])
                self.assertIn("OVERRUN: the test ran past its bound of 120 s", err)
                # Each row's time, the one that hangs as still running.
                self.assertRegex(err, rf"{name}.test_a_row_waits_for_ever \(row='quick'\): "
                                      r"\d+\.\d s, passed")
                self.assertRegex(err, rf"{name}.test_a_row_waits_for_ever \(row='held'\): "
                                      r"running for \d+\.\d s")
                # The line it waited on, in the main thread's stack.
                self.assertRegex(err, r'overrun_test.py", line \d+, in test_a_row_waits_for_ever'
                                      r'\n\s+' + re.escape(WAIT_LINE))
                # The recorder's threads, each with its state and kernel wait: serve's own
                # OBS thread among them.
                serve = int(re.search(r"serve pid (\d+)", err).group(1))
                process = re.search(rf"^  {serve} tolvar-recorder \w\n((?:    .*\n)+)", err,
                                    re.MULTILINE)
                self.assertIsNotNone(process, err[-6000:])
                self.assertRegex(process.group(1), r"    \d+ lumbra-obs-runt [A-Za-z] \S+")
                # Killed with the file's other processes; it ends a moment later.
                wait_until(lambda: not alive(serve), 30, f"the end of serve {serve}, killed "
                           f"with the test's processes")
                self.assertEqual(left, [], "the file's folders were left")
                if cleaned_up:
                    self.assertIn("Overran: the test ran past its bound of 120 s", err)
                    self.assertIn("FAILED (errors=1)", err)
                else:
                    self.assertIn("OVERRUN: the test's clean-ups did not end in time; killing "
                                  "its processes", err)


if __name__ == "__main__":
    common.main()
