#!/usr/bin/env python3
"""Black-box tests of the tolvar-recorder executable: command line, exit codes, start-up,
logging, list-windows. Run inside the display harness (xclock is the known window):

    scripts/with-display.sh python3 recorder/src/main_test.py build/recorder/tolvar-recorder
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

EXE = None  # set from the command line


def run(args, env_extra=None, stdin_data=b"", timeout=60, cwd=None):
    env = dict(os.environ)
    env.pop("TOLVAR_RECORDER_LOG_DIR", None)
    env.pop("SPDLOG_LEVEL", None)
    env["NO_COLOR"] = "1"
    env.update(env_extra or {})
    return subprocess.run([EXE] + args, input=stdin_data, capture_output=True, env=env,
                          timeout=timeout, cwd=cwd)


def log_lines(log_dir):
    lines = []
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), encoding="utf-8") as f:
            lines += [json.loads(line) for line in f if line.strip()]
    return lines


class CommandLine(unittest.TestCase):
    def test_no_arguments_prints_the_root_help_to_stderr_with_code_2(self):
        result = run([])
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"Tolvar's GPL-isolated headless OBS recorder", result.stderr)

    def test_help_and_version_go_to_stdout_with_code_0(self):
        for args, text in [(["--version"], b"0.2.1"), (["-V"], b"0.2.1"),
                           (["serve", "--help"], b"Blocks reading the session token"),
                           (["help", "record"], b"--window-exe"), (["-h"], b"list-windows")]:
            result = run(args)
            self.assertEqual(result.returncode, 0, args)
            self.assertIn(text, result.stdout, args)
            self.assertEqual(result.stderr, b"", args)

    def test_usage_errors_exit_2_before_any_log_output(self):
        with tempfile.TemporaryDirectory() as logs:
            cases = [
                ["serve"],
                ["bogus"],
                ["serve", "--pipe-name", "p", "-V"],
                ["serve", "--pipe-name", "p", "--idle-timeout-secs", "-1"],
                ["serve", "--pipe-name", "p", "--parent-pid", "4294967296"],
                ["record", "out.mp4", "--window-exe", "x", "--whip", "http://h/whip/livestream"],
                ["record", "--window-exe", "x", "--stream", "rtmp://h/a"],
                ["record", "--window-exe", "x", "--key", "k"],
                ["record", "--window-exe", "x", "--whip-token", "t"],
                ["record", "--window-exe", "x", "--stream", "rtmp://h/a", "--key", "k",
                 "--whip", "http://h/whip/livestream"],
            ]
            for args in cases:
                result = run(args, {"TOLVAR_RECORDER_LOG_DIR": logs})
                self.assertEqual(result.returncode, 2, args)
                self.assertEqual(result.stdout, b"", args)
                self.assertIn(b"error: ", result.stderr, args)
                self.assertNotIn(b"tolvar-recorder starting", result.stderr, args)
            self.assertEqual(os.listdir(logs), [])


class ListWindows(unittest.TestCase):
    def test_lists_the_harness_window_in_the_table_and_logs_the_start(self):
        with tempfile.TemporaryDirectory() as logs:
            result = run(["list-windows"], {"TOLVAR_RECORDER_LOG_DIR": logs})
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.decode().split("\n")
            self.assertEqual(lines[0], "")
            self.assertEqual(lines[1], "title".ljust(40) + " " + "class".ljust(32) + " exe")
            self.assertEqual(lines[2], "-" * 100)
            rows = lines[3:lines.index("", 3)]
            self.assertIn("xclock".ljust(40) + " " + "XClock".ljust(32) + " xclock", rows,
                          result.stdout.decode() + result.stderr.decode())
            self.assertEqual(lines[3 + len(rows) + 1], f"{len(rows)} visible top-level windows")
            self.assertEqual(lines[-4:], [
                "Pass an exe value from the rightmost column to",
                "`tolvar-recorder record --window-exe <EXE>` (matching is by exe",
                "basename; it is stabler than the title across game patches).",
                "",
            ])
            self.assertIn(b"tolvar-recorder starting", result.stderr)
            starting = [l for l in log_lines(logs)
                        if l["fields"]["message"] == "tolvar-recorder starting"]
            self.assertEqual(len(starting), 1)
            self.assertEqual(starting[0]["level"], "INFO")
            self.assertEqual(starting[0]["target"], "tolvar_recorder")
            self.assertIsInstance(starting[0]["fields"]["pid"], int)
            self.assertIsInstance(starting[0]["fields"]["elevated"], bool)

    def test_log_files_go_beside_the_executable_without_the_variable(self):
        logs = os.path.join(os.path.dirname(os.path.abspath(EXE)), "logs")
        before = set(os.listdir(logs)) if os.path.isdir(logs) else set()
        result = run(["list-windows"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.isdir(logs))
        names = set(os.listdir(logs))
        self.assertTrue(any(n.startswith("tolvar-recorder.") and n.endswith(".log")
                            for n in names | before))


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
