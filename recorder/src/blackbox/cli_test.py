#!/usr/bin/env python3
"""The command line and start-up: help, version and usage errors, list-windows and where
logs go, no display, serve's token and module folder problems.
"""
import json
import os
import subprocess
import tempfile
import unittest

import common
from common import (log_lines, run)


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

    def test_an_empty_log_dir_variable_means_the_current_folder(self):
        with tempfile.TemporaryDirectory() as work:
            result = run(["list-windows"], {"TOLVAR_RECORDER_LOG_DIR": ""}, cwd=work)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(any(n.startswith("tolvar-recorder.") for n in os.listdir(work)))

    def test_log_files_go_beside_the_executable_without_the_variable(self):
        logs = os.path.join(os.path.dirname(os.path.abspath(common.EXE)), "logs")

        def day_file_sizes():
            if not os.path.isdir(logs):
                return {}
            return {n: os.path.getsize(os.path.join(logs, n)) for n in os.listdir(logs)
                    if n.startswith("tolvar-recorder.") and n.endswith(".log")}

        # Earlier runs leave their day files, and any other run of this executable without a
        # log folder writes there too: only what this run appended counts, and only its lines.
        before = day_file_sizes()
        env = {k: v for k, v in os.environ.items()
               if k not in ("TOLVAR_RECORDER_LOG_DIR", "SPDLOG_LEVEL")}
        with subprocess.Popen([common.EXE, "list-windows"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as process:
            _, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, stderr)
        after = day_file_sizes()
        appended = []
        for name, size in after.items():
            if size > before.get(name, 0):
                with open(os.path.join(logs, name), "rb") as f:
                    f.seek(before.get(name, 0))
                    appended += [json.loads(l) for l in f.read().splitlines() if l.strip()]
        self.assertIn(("tolvar-recorder starting", process.pid),
                      [(l["fields"]["message"], l["fields"].get("pid")) for l in appended],
                      (before, after))


class NoDisplay(unittest.TestCase):
    def test_list_windows_without_a_reachable_display_fails_with_the_display_error(self):
        cases = [
            ({"DISPLAY": ":9876"}, "Error: failed to enumerate windows\n\nCaused by:\n"
                                   "    0: XOpenDisplay failed\n"
                                   "    1: cannot open X display \":9876\"\n"),
            ({"DISPLAY": ""}, "Error: failed to enumerate windows\n\nCaused by:\n"
                              "    0: XOpenDisplay failed\n    1: DISPLAY is not set\n"),
        ]
        for env, report in cases:
            with tempfile.TemporaryDirectory() as logs:
                result = run(["list-windows"], {"TOLVAR_RECORDER_LOG_DIR": logs, **env})
                self.assertEqual(result.returncode, 1, env)
                self.assertEqual(result.stdout, b"", env)
                self.assertTrue(result.stderr.decode().endswith(report), result.stderr)


class ServeStartUp(unittest.TestCase):
    def test_token_problems_exit_1_with_the_report(self):
        cases = [
            (b"", "Error: stdin closed before a session token arrived; the supervisor must "
                  "write the token as the first line of the recorder's stdin\n"),
            (b"\r\n", "Error: the session token on stdin is empty\n"),
            (b"\xff\n", "Error: failed to read the session token from stdin\n\nCaused by:\n"
                         "    stream did not contain valid UTF-8\n"),
        ]
        for stdin_data, report in cases:
            with tempfile.TemporaryDirectory() as work:
                result = run(["serve", "--pipe-name", os.path.join(work, "s"), "--log-dir",
                              os.path.join(work, "logs")], stdin_data=stdin_data)
                self.assertEqual(result.returncode, 1, stdin_data)
                self.assertTrue(result.stderr.decode().endswith(report), result.stderr)
                # The start-up event is logged before the token is read.
                self.assertIn(b"tolvar-recorder starting", result.stderr)
                self.assertEqual(result.stdout, b"")
                # --log-dir names the folder of the JSON log files.
                messages = [l["fields"]["message"] for l in log_lines(os.path.join(work, "logs"))]
                self.assertIn("tolvar-recorder starting", messages)

    def test_module_config_dir_that_cannot_be_created_exits_1(self):
        with tempfile.TemporaryDirectory() as work:
            blocker = os.path.join(work, "file")
            open(blocker, "w").close()
            result = run(["serve", "--pipe-name", os.path.join(work, "s"),
                          "--module-config-dir", os.path.join(blocker, "cfg")],
                         stdin_data=b"t\n", env_extra={"TOLVAR_RECORDER_LOG_DIR": work})
            self.assertEqual(result.returncode, 1)
            self.assertIn(f"Error: failed to create {blocker}/cfg\n\nCaused by:\n    ".encode(),
                          result.stderr)


if __name__ == "__main__":
    common.main()
