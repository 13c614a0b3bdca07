#!/usr/bin/env python3
"""Black-box tests of the tolvar-recorder executable: command line, exit codes, start-up,
logging, list-windows. Run inside the display harness (xclock is the known window):

    scripts/with-display.sh python3 recorder/src/main_test.py build/recorder/tolvar-recorder
"""
import base64
import ctypes
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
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


def recording_settings(path, exe="xclock", file_format="mp4"):
    """Window capture of `exe` with desktop audio, recorded as `file_format` to `path`."""
    return {
        "target": {"kind": "window", "source_name": "window-capture",
                   "window": {"title": "", "class": "", "exe": exe}, "method": "auto",
                   "priority": "exe", "capture_cursor": True, "compatibility": False,
                   "client_area": True, "force_sdr": False, "capture_audio": False},
        "video": {"base_resolution": {"mode": "source"}, "output_resolution": {"mode": "source"},
                  "fps": {"mode": "value", "numerator": 30, "denominator": 1},
                  "adapter": {"mode": "auto"}},
        "audio": {"sources": [{"id": "desktop",
                               "input": {"kind": "desktop_output", "device": {"mode": "auto"},
                                         "use_device_timing": True},
                               "volume_percent": 100, "muted": False}],
                  "sample_rate": {"mode": "hz", "hz": 48000}, "channel_layout": {"mode": "auto"}},
        "output": {"kind": "file", "path": path, "format": file_format},
        "encoders": {"video": {"selection": {"mode": "auto"}, "rate_control": {"mode": "auto"},
                               "keyframe_interval_seconds": {"mode": "value", "value": 2}},
                     "audio": {"selection": {"mode": "auto"},
                               "bitrate_kbps": {"mode": "value", "value": 160}}},
    }


class Client:
    """One connection to the recorder's socket: newline-delimited JSON both ways."""

    def __init__(self, path, timeout=120):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1
        self.events = []

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def read_message(self):
        """The next message, or None at the end of the stream."""
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, command):
        """Sends one request; returns its response body, keeping events seen meanwhile."""
        request_id = self.next_id
        self.next_id += 1
        self.send({"request": {"id": request_id, "command": command}})
        while True:
            message = self.read_message()
            if message is None:
                raise AssertionError(f"connection closed before the response to {command}")
            if "response" in message and message["response"]["id"] == request_id:
                return message["response"]["body"]
            self.events.append(message)

    def wait_event(self, kind, deadline_s=60):
        """The first event of `kind` (seen before or arriving within the deadline)."""
        end = time.monotonic() + deadline_s
        while True:
            for message in self.events:
                if "event" in message and kind in message["event"]["event"]:
                    return message["event"]
            if time.monotonic() > end:
                raise AssertionError(f"no {kind} event; saw {self.events}")
            message = self.read_message()
            if message is None:
                raise AssertionError(f"connection closed waiting for {kind}")
            self.events.append(message)

    def close(self):
        self.sock.close()


class Server:
    """`tolvar-recorder serve` on a socket in a temporary folder, the token on its stdin."""

    def __init__(self, workdir, token=b"s3cret-token\n", extra=(), env_extra=None,
                 watch_stderr=False, cwd=None):
        self.socket_path = os.path.join(workdir, "rec.sock")
        self.logs = os.path.join(workdir, "logs")
        env = dict(os.environ)
        env.pop("SPDLOG_LEVEL", None)
        env["NO_COLOR"] = "1"
        env["TOLVAR_RECORDER_LOG_DIR"] = self.logs
        env.update(env_extra or {})
        self.process = subprocess.Popen(
            [EXE, "serve", "--pipe-name", self.socket_path, "--module-config-dir",
             os.path.join(workdir, "obs-config"), *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            cwd=cwd)
        self.clients = []
        # Standard error read as it comes (a pipe that nobody reads would stall the server).
        self.err = b""
        self.err_changed = threading.Condition()
        self.err_reader = None
        if watch_stderr:
            self.err_reader = threading.Thread(target=self._read_stderr, daemon=True)
            self.err_reader.start()
        if token is not None:
            self.process.stdin.write(token)
            self.process.stdin.flush()

    def _read_stderr(self):
        for line in iter(self.process.stderr.readline, b""):
            with self.err_changed:
                self.err += line
                self.err_changed.notify_all()

    def wait_stderr(self, text, timeout_s=60):
        """Waits until standard error shows `text` (watch_stderr servers only)."""
        with self.err_changed:
            if not self.err_changed.wait_for(lambda: text in self.err, timeout_s):
                raise AssertionError(f"no {text!r} on stderr: {self.err[-2000:]!r}")

    def wait_listening(self, timeout_s=120):
        end = time.monotonic() + timeout_s
        while not os.path.exists(self.socket_path):
            if self.process.poll() is not None:
                raise AssertionError(f"serve ended early: {self.process.stderr.read()}")
            if time.monotonic() > end:
                raise AssertionError("serve did not start listening")
            time.sleep(0.05)

    def connect(self, token="s3cret-token"):
        client = Client(self.socket_path)
        self.clients.append(client)
        hello = client.read_message()
        assert hello == {"hello": {"protocol_version": 1, "server_version": "0.2.1"}}, hello
        if token is not None:
            client.send({"authenticate": {"token": token}})
        return client

    def finish(self, timeout_s=120):
        if self.err_reader is None:
            out, err = self.process.communicate(timeout=timeout_s)
            return self.process.returncode, out, err
        self.process.wait(timeout=timeout_s)
        self.err_reader.join(timeout_s)
        return self.process.returncode, self.process.stdout.read(), self.err

    def kill(self):
        for client in self.clients:
            client.close()
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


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
        logs = os.path.join(os.path.dirname(os.path.abspath(EXE)), "logs")

        def day_file_sizes():
            if not os.path.isdir(logs):
                return {}
            return {n: os.path.getsize(os.path.join(logs, n)) for n in os.listdir(logs)
                    if n.startswith("tolvar-recorder.") and n.endswith(".log")}

        # Earlier runs leave their day files: only what this run appended counts.
        before = day_file_sizes()
        result = run(["list-windows"])
        self.assertEqual(result.returncode, 0, result.stderr)
        after = day_file_sizes()
        appended = []
        for name, size in after.items():
            if size > before.get(name, 0):
                with open(os.path.join(logs, name), "rb") as f:
                    f.seek(before.get(name, 0))
                    appended += [json.loads(l) for l in f.read().splitlines() if l.strip()]
        self.assertIn("tolvar-recorder starting", [l["fields"]["message"] for l in appended],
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


class Serve(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.server = Server(self.work.name)
        self.addCleanup(self.server.kill)
        self.server.wait_listening()

    def test_protocol_session_ends_with_shutdown_and_code_0(self):
        client = self.server.connect()
        self.assertEqual(client.request("ping"), "pong")
        self.assertIn("version", client.request("get_version"))
        caps = client.request({"get_recorder_capabilities": {"refresh": False}})
        self.assertIn("capabilities", caps)
        settings = recording_settings(os.path.join(self.work.name, "clip.mp4"))
        stored = client.request({"set_recorder_settings": {"expected_revision": 0,
                                                           "settings": settings}})
        self.assertEqual(stored["settings"]["revision"], 1)
        self.assertEqual(stored["settings"]["settings"], settings)
        changed = client.wait_event("settings_changed")
        self.assertEqual(changed["revision"], 1)
        self.assertEqual(changed["event"]["settings_changed"]["revision"], 1)
        conflict = client.request({"set_recorder_settings": {"expected_revision": 0,
                                                             "settings": settings}})
        self.assertEqual(conflict["error"]["code"], "conflict")
        snapshot = client.request("get_recorder_snapshot")["recorder_state"]["snapshot"]
        self.assertEqual(snapshot["epoch"], changed["epoch"])
        self.assertRegex(snapshot["epoch"], "^[0-9a-f]{32}$")
        self.assertEqual(snapshot["settings_revision"], 1)
        self.assertEqual(client.request("shutdown"), "ack")
        self.assertIsNone(client.read_message())
        code, out, err = self.server.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"")
        self.assertIn(b"ipc: listening", err)
        lines = log_lines(self.server.logs)
        self.assertTrue(all("level" in l and "target" in l for l in lines))
        self.assertTrue(any(l["fields"]["message"] == "ipc: listening" and
                            l["fields"]["endpoint"] == self.server.socket_path for l in lines))
        for name in os.listdir(self.server.logs):
            with open(os.path.join(self.server.logs, name), "rb") as f:
                self.assertNotIn(b"s3cret-token", f.read())
        self.assertNotIn(b"s3cret-token", err)

    def test_a_refused_line_leaves_the_token_and_the_stream_key_out_of_every_log(self):
        # A client that sends its secrets in a malformed line is dropped; the log says why
        # without quoting them, on standard error and in the file.
        key = "live_7f3a9c-stream-key"
        lines = [
            {"authenticate": "s3cret-token"},
            {"request": {"id": 1, "command": {"validate_recorder_settings": {"patch": {
                "output": {"kind": "stream", "url": "rtmp://127.0.0.1/live", "key": [key]}}}}}},
            {"request": {"id": 2, "command": {"validate_recorder_settings": {"patch": {
                "output": {"kind": key}}}}}},
        ]
        for line in lines:
            client = self.server.connect(token=None if "authenticate" in line else "s3cret-token")
            client.send(line)
            self.assertIsNone(client.read_message())
        client = self.server.connect()
        self.assertEqual(client.request("shutdown"), "ack")
        code, _, err = self.server.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(err.count(b"session ended with error; continuing to accept"), 3, err)
        self.assertIn(b"withheld", err)
        for name in os.listdir(self.server.logs):
            with open(os.path.join(self.server.logs, name), "rb") as f:
                text = f.read()
                self.assertIn(b"withheld", text)
                self.assertNotIn(b"s3cret-token", text)
                self.assertNotIn(key.encode(), text)
        self.assertNotIn(b"s3cret-token", err)
        self.assertNotIn(key.encode(), err)

    def test_wrong_token_is_closed_without_a_reply_and_serving_goes_on(self):
        client = self.server.connect(token="wrong")
        self.assertIsNone(client.read_message())
        client = self.server.connect()
        self.assertEqual(client.request("ping"), "pong")
        self.assertEqual(client.request("shutdown"), "ack")
        code, _, err = self.server.finish()
        self.assertEqual(code, 0)
        self.assertIn(b"rejected connection: authentication token mismatch", err)

    def test_second_serve_on_the_same_socket_exits_1(self):
        second = run(["serve", "--pipe-name", self.server.socket_path, "--module-config-dir",
                      os.path.join(self.work.name, "obs-config")],
                     stdin_data=b"t\n",
                     env_extra={"TOLVAR_RECORDER_LOG_DIR": os.path.join(self.work.name, "l2")},
                     timeout=120)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(b"Error: failed to bind named pipe listener\n\nCaused by:\n",
                      second.stderr)
        # The first instance is untouched.
        client = self.server.connect()
        self.assertEqual(client.request("shutdown"), "ack")
        self.assertEqual(self.server.finish()[0], 0)


class ServeEnds(unittest.TestCase):
    def test_parent_exit_ends_serve_with_code_0(self):
        with tempfile.TemporaryDirectory() as work:
            parent = subprocess.Popen(["sleep", "600"])
            server = Server(work, extra=["--parent-pid", str(parent.pid)])
            self.addCleanup(server.kill)
            server.wait_listening()
            # A connected, authenticated client does not keep the service alive.
            client = server.connect()
            self.assertEqual(client.request("ping"), "pong")
            parent.kill()
            parent.wait()
            code, _, err = server.finish()
            self.assertEqual(code, 0, err)
            self.assertIn(b"parent process exited; stopping", err)
            self.assertIn(f"parent_pid={parent.pid}".encode(), err)

    def test_idle_timeout_ends_serve_with_code_0(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, extra=["--idle-timeout-secs", "1"])
            self.addCleanup(server.kill)
            code, _, err = server.finish()
            self.assertEqual(code, 0, err)
            self.assertIn(b"no client connected within the idle timeout; stopping", err)


def probe(path):
    """ffprobe's view of a recording: stream kinds and the duration in seconds."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type:format=duration",
         "-of", "json", path], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    return [s["codec_type"] for s in info["streams"]], float(info["format"]["duration"])


class Recording(unittest.TestCase):
    def test_record_utility_writes_a_playable_file(self):
        with tempfile.TemporaryDirectory() as work:
            result = run(["record", "clips/clip.mp4", "--window-exe", "xclock", "--seconds", "3"],
                         env_extra={"TOLVAR_RECORDER_LOG_DIR": work}, cwd=work, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            path = os.path.join(work, "clips", "clip.mp4")
            self.assertEqual(result.stdout.decode(),
                             f"record: 3 seconds → file:{path} (window exe: \"xclock\", "
                             f"method: WGC)\nrecording saved to {path}\n")
            kinds, duration = probe(path)
            self.assertIn("video", kinds)
            self.assertIn("audio", kinds)
            # The seconds run after the output started; the stop may come late on a busy
            # machine, never early.
            self.assertGreaterEqual(duration, 2.5)
            self.assertLess(duration, 4.5)

    def test_record_writes_its_two_lines_and_only_log_lines_besides(self):
        # Everything on standard error is a line of the logger (and so passes its filter):
        # no encoder banner, no GLib message printed past it. Lines no library lets us route
        # are named here, each with the reason.
        log_line = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +"
                              r"(ERROR|WARN|INFO|DEBUG|TRACE) [\w:]+: ")
        unroutable = [
            # Printed by the DeckLink module's SDK loader with fprintf when the (proprietary)
            # DeckLink driver library is absent, before libobs's logging sees it.
            "libDeckLinkAPI.so: cannot open shared object file: No such file or directory",
        ]
        with tempfile.TemporaryDirectory() as work:
            result = run(["record", "clip.mp4", "--window-exe", "xclock", "--seconds", "1"],
                         env_extra={"TOLVAR_RECORDER_LOG_DIR": work}, cwd=work, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            out = result.stdout.decode().split("\n")
            self.assertEqual(len(out), 3, result.stdout)
            self.assertTrue(out[0].startswith("record: 1 seconds → "), out)
            self.assertTrue(out[1].startswith("recording saved to "), out)
            raw = [line for line in result.stderr.decode(errors="replace").splitlines()
                   if not log_line.match(line) and line not in unroutable]
            self.assertEqual(raw, [], result.stderr.decode(errors="replace"))
            self.assertNotIn(b"Svt[info]", result.stderr)
            # GLib's messages, when there are any, are log lines with target glib.
            self.assertNotIn(b"-CRITICAL **", result.stderr)
            self.assertNotIn(b"-WARNING **", result.stderr)

    def test_record_onto_a_full_file_system_fails_instead_of_saying_saved(self):
        with tempfile.TemporaryDirectory() as work:
            full = os.path.join(work, "full")
            os.mkdir(full)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full],
                                     capture_output=True)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a tmpfs here (needs root)")
            try:
                filler = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT)
                try:
                    while os.write(filler, b"x" * 1024) > 0:
                        pass
                except OSError:
                    pass
                os.close(filler)
                result = run(["record", os.path.join(full, "clip.mp4"), "--window-exe",
                              "xclock", "--seconds", "2"],
                             env_extra={"TOLVAR_RECORDER_LOG_DIR": work}, cwd=work, timeout=300)
            finally:
                subprocess.run(["umount", "-l", full])
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertNotIn(b"recording saved to", result.stdout)
            self.assertIn(b"recording failed: output stopped with error: No Space", result.stderr)

    def frame_pixels(self, frame, fmt, width, height):
        """The captured frame's pixels as rows of 4-byte tuples, in the order they lie,
        after checking its size, format and stride against the bytes sent."""
        summary = {k: v for k, v in frame.items() if k != "data"}
        self.assertEqual((frame["format"], frame["width"], frame["height"]), (fmt, width, height),
                         summary)
        stride = frame["stride"]
        self.assertGreaterEqual(stride, width * 4, summary)
        data = base64.b64decode(frame["data"])
        self.assertEqual(len(data), stride * height, summary)
        return [[tuple(data[y * stride + x * 4:y * stride + x * 4 + 4]) for x in range(width)]
                for y in range(height)]

    def check_xclock_frame(self, frame):
        """A 64x36 BGRA picture of xclock, opaque: the square window fitted into the 16:9
        canvas (columns 14 to 49) shows a mostly white face with black marks and hands;
        black at the sides."""
        rows = self.frame_pixels(frame, "bgra", 64, 36)
        self.assertTrue(all(pixel[3] == 0xFF for row in rows for pixel in row),
                        "every pixel opaque")
        self.assertTrue(all(max(row[0][:3]) < 0x20 for row in rows), [row[0] for row in rows])
        clock = [pixel[:3] for row in rows for pixel in row[16:48]]
        white = sum(1 for pixel in clock if min(pixel) >= 0xF0)
        self.assertGreater(white, len(clock) // 2, clock)
        self.assertLess(min(max(pixel) for pixel in clock), 0x80, "the clock's marks show")

    def test_captured_frames_show_a_painted_window_in_the_byte_order_asked(self):
        with tempfile.TemporaryDirectory() as work:
            painted = PaintedWindows()
            self.addCleanup(painted.close)
            painted.create("tolvar painted frame", pixel_value(ORANGE))
            server = Server(work)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = server.connect()
            settings = recording_settings(os.path.join(work, "unused.mp4"))
            settings["target"] = window_target("window", "tolvar painted frame")
            prepared = client.request({"prepare_scene": {"settings": settings}})
            self.assertIn("scene_prepared", prepared, prepared)
            r, g, b = ORANGE
            for fmt, colour in [("bgra", (b, g, r, 0xFF)), ("rgba", (r, g, b, 0xFF))]:
                # The window shows a frame or more after the preparation.
                end = time.monotonic() + 30
                while True:
                    reply = client.request({"capture_frame": {"request": {
                        "format": fmt, "scale": {"width": 64, "height": 36},
                        "timeout_ms": 5000}}})
                    self.assertIn("frame", reply, reply)
                    rows = self.frame_pixels(reply["frame"]["frame"], fmt, 64, 36)
                    if near(rows[18][32], colour) or time.monotonic() > end:
                        break
                    time.sleep(0.1)
                # 160x120 fitted into the 16:9 canvas and centred: black at the sides.
                self.assertTrue(near(rows[18][32], colour), (fmt, rows[18][32]))
                self.assertTrue(near(rows[35][32], colour), (fmt, "last row", rows[35][32]))
                self.assertLess(sum(rows[0][0][:3]), 3 * 40, (fmt, rows[0][0]))
            self.assertEqual(client.request("shutdown"), "ack")
            self.assertEqual(server.finish()[0], 0)

    def test_serve_records_through_the_whole_protocol(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = server.connect()
            path = os.path.join(work, "proto.mp4")
            settings = recording_settings(path)
            self.assertIn("capabilities",
                          client.request({"get_recorder_capabilities": {"refresh": True}}))
            client.request({"set_recorder_settings": {"expected_revision": 0,
                                                      "settings": settings}})
            prepared = client.request({"prepare_scene": {"settings": settings}})
            self.assertIn("scene_prepared", prepared, prepared)
            started = client.request({"start_recording": {"recording": "r1"}})
            self.assertIn("recorder_state", started, started)
            self.assertEqual(client.wait_event("recording_started")["event"]
                             ["recording_started"]["recording"], "r1")
            first = client.wait_event("recording_first_packet")["event"]["recording_first_packet"]
            self.assertEqual(first["packet"]["kind"], "video")
            stats = client.wait_event("recording_stats", deadline_s=30)
            self.assertEqual(stats["event"]["recording_stats"]["recording"], "r1")
            frame = client.request({"capture_frame": {"request": {
                "format": "bgra", "scale": {"width": 64, "height": 36}, "timeout_ms": 5000}}})
            self.check_xclock_frame(frame["frame"]["frame"])
            self.assertIn("version", client.request("get_version"))
            stopped = client.request({"stop_recording": {"recording": "r1"}})
            self.assertIn("recorder_state", stopped, stopped)
            ended = client.wait_event("recording_stopped", deadline_s=120)["event"]
            ended = ended["recording_stopped"]
            self.assertEqual(ended["recording"], "r1", ended)
            self.assertEqual(ended["output_path"], "file:" + path, ended)
            self.assertFalse(ended["forced"], ended)
            snapshot = client.request("get_recorder_snapshot")["recorder_state"]["snapshot"]
            completed = snapshot["last_completed"]
            self.assertEqual(completed["recording"], "r1", completed)
            self.assertEqual(completed["completion"],
                             {"stopped": {"duration_ms": ended["duration_ms"], "forced": False}})
            self.assertEqual(client.request("shutdown"), "ack")
            code, _, err = server.finish()
            self.assertEqual(code, 0, err)
            kinds, duration = probe(path)
            self.assertIn("video", kinds)
            self.assertGreater(duration, 3.0)
            self.assertAlmostEqual(duration, ended["duration_ms"] / 1000, delta=0.5)


class RecordSettingsWarnings(unittest.TestCase):
    def test_each_settings_warning_is_logged_with_its_path_and_the_recording_still_runs(self):
        # The utility asks for the source's size, which a window target cannot tell before
        # it is captured: those two warnings come with every run.
        unknown_size = "source resolution is unknown; using default video resolution"
        no_window = ("requested window is not currently visible; the source attaches when it "
                     "appears")
        sizes = {("video.base_resolution", unknown_size),
                 ("video.output_resolution", unknown_size)}
        for exe, expected in [("xclock", sizes),
                              ("nosuchapp", sizes | {("target.window", no_window)})]:
            with self.subTest(exe=exe), tempfile.TemporaryDirectory() as work:
                logs = os.path.join(work, "logs")
                result = run(["record", "clip.mp4", "--window-exe", exe, "--seconds", "1"],
                             env_extra={"TOLVAR_RECORDER_LOG_DIR": logs}, cwd=work,
                             timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)
                path = os.path.join(work, "clip.mp4")
                self.assertTrue(result.stdout.decode().endswith(f"recording saved to {path}\n"),
                                result.stdout)
                warned = {(l["fields"]["path"], l["fields"]["message"]) for l in log_lines(logs)
                          if l["level"] == "WARN" and "path" in l["fields"]}
                self.assertEqual(warned, expected)
                err = result.stderr.decode()
                for warning_path, text in expected:
                    self.assertRegex(err, rf"WARN tolvar_recorder: {re.escape(text)} "
                                          rf"path={re.escape(warning_path)}\n")


# --- Window pictures: what window recordings show ------------------------------------------

class PaintedWindows:
    """Windows of one solid colour (the X server paints their background), made through
    libX11 with ctypes as another client would; destroyed with the helper."""

    class _ClassHint(ctypes.Structure):
        _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        p, w = ctypes.c_void_p, ctypes.c_ulong
        for name, result, args in [
                ("XOpenDisplay", p, [ctypes.c_char_p]), ("XDefaultRootWindow", w, [p]),
                ("XCreateSimpleWindow", w, [p, w, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                            ctypes.c_uint, ctypes.c_uint, w, w]),
                ("XStoreName", ctypes.c_int, [p, w, ctypes.c_char_p]),
                ("XSetClassHint", ctypes.c_int, [p, w, ctypes.c_void_p]),
                ("XMapWindow", ctypes.c_int, [p, w]),
                ("XResizeWindow", ctypes.c_int, [p, w, ctypes.c_uint, ctypes.c_uint]),
                ("XWarpPointer", ctypes.c_int, [p, w, w, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_uint, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_int]),
                ("XDestroyWindow", ctypes.c_int, [p, w]), ("XSync", ctypes.c_int, [p, ctypes.c_int]),
                ("XCloseDisplay", ctypes.c_int, [p])]:
            getattr(x, name).restype = result
            getattr(x, name).argtypes = args
        self.x = x
        self.display = x.XOpenDisplay(None)
        assert self.display, "tests need DISPLAY (run in the harness)"
        self.windows = []

    def create(self, title, rgb, width=160, height=120):
        window = self.x.XCreateSimpleWindow(self.display, self.x.XDefaultRootWindow(self.display),
                                            300, 200, width, height, 0, 0, rgb)
        self.x.XStoreName(self.display, window, title.encode())
        hint = self._ClassHint(b"tolvar-painted", b"TolvarPainted")
        self.x.XSetClassHint(self.display, window, ctypes.byref(hint))
        self.x.XMapWindow(self.display, window)
        self.x.XSync(self.display, 0)
        self.windows.append(window)
        return window

    def resize(self, window, width, height):
        self.x.XResizeWindow(self.display, window, width, height)
        self.x.XSync(self.display, 0)

    def point_at(self, window, x, y):
        self.x.XWarpPointer(self.display, 0, window, 0, 0, 0, 0, x, y)
        self.x.XSync(self.display, 0)

    def destroy(self, window):
        self.x.XDestroyWindow(self.display, window)
        self.x.XSync(self.display, 0)
        self.windows.remove(window)

    def close(self):
        for window in list(self.windows):
            self.destroy(window)
        self.x.XCloseDisplay(self.display)


BLUE = (0x30, 0x80, 0xc0)
ORANGE = (0xe0, 0x70, 0x20)


def pixel_value(rgb):
    return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]


def frame_lumas(path):
    """The mean luma (YAVG, 16 is black) of every frame of a recording."""
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-vf",
         "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"],
        capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return [float(line.split("=")[1]) for line in result.stdout.decode().splitlines()
            if "lavfi.signalstats.YAVG=" in line]


def screen_luma():
    """The mean luma of the harness screen now, read by ffmpeg on its own."""
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "x11grab", "-i", os.environ["DISPLAY"], "-frames:v",
         "1", "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f",
         "null", "-"], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return float(result.stdout.decode().split("lavfi.signalstats.YAVG=")[1].split()[0])


def frame_thumbnails(path, width=32, height=18):
    """Every frame of a recording shrunk to width x height, as rows of (r, g, b)."""
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-vf", f"scale={width}:{height}:flags=area",
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr
    size = width * height * 3
    frames = []
    for start in range(0, len(result.stdout) - size + 1, size):
        data = result.stdout[start:start + size]
        frames.append([[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3])
                        for x in range(width)] for y in range(height)])
    return frames


def near(rgb, expected, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, expected))


def window_target(kind, title, capture_cursor=False):
    """A window or game-window target that matches the window titled `title`."""
    window = {"title": title, "class": "TolvarPainted", "exe": ""}
    if kind == "window":
        return {"kind": "window", "source_name": "painted", "window": window, "method": "auto",
                "priority": "title", "capture_cursor": capture_cursor, "compatibility": False,
                "client_area": True, "force_sdr": False, "capture_audio": False}
    return {"kind": "game", "source_name": "painted", "mode": "window", "window": window,
            "priority": "title", "sli_compatibility": False, "capture_cursor": capture_cursor,
            "allow_transparency": False, "premultiplied_alpha": False, "limit_framerate": False,
            "capture_overlays": False, "anti_cheat_hook": False, "hook_rate": "normal",
            "rgb10a2_space": "srgb", "capture_audio": False}


class WindowPictures(unittest.TestCase):
    """Window recordings show the window: xclock's white face, a window of a known colour."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.painted = PaintedWindows()
        self.addCleanup(self.painted.close)

    def serve(self, env_extra=None):
        server = Server(self.work.name, env_extra=env_extra)
        self.addCleanup(server.kill)
        server.wait_listening()
        return server, server.connect()

    def record_through(self, client, target, name, during=None, seconds=2.0):
        """Prepares `target`, records it to an MP4 file and returns the file and the scene's
        capture source status. `during` runs while recording."""
        path = os.path.join(self.work.name, name)
        settings = recording_settings(path)
        settings["target"] = target
        client.events.clear()  # the events of an earlier recording
        prepared = client.request({"prepare_scene": {"settings": settings}})
        self.assertIn("scene_prepared", prepared, prepared)
        client.request({"start_recording": {"recording": name}})
        client.wait_event("recording_first_packet")
        if during:
            during()
        else:
            time.sleep(seconds)
        client.request({"stop_recording": {"recording": name}})
        stopped = client.wait_event("recording_stopped", deadline_s=120)
        self.assertEqual(stopped["event"]["recording_stopped"]["recording"], name)
        status = prepared["scene_prepared"]["prepared"]["status"]["sources"][0]
        return path, status

    def test_the_main_job_records_the_clock_far_brighter_than_black_and_the_screen(self):
        result = run(["record", "clip.mp4", "--window-exe", "xclock", "--seconds", "3"],
                     env_extra={"TOLVAR_RECORDER_LOG_DIR": self.work.name}, cwd=self.work.name,
                     timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        lumas = frame_lumas(os.path.join(self.work.name, "clip.mp4"))
        self.assertGreater(len(lumas), 30)
        # The first frames may come before the clock's first picture.
        shown = lumas[len(lumas) // 4:]
        screen = screen_luma()
        self.assertGreater(min(shown), 60, lumas[:10])
        self.assertGreater(min(shown), screen + 15, (screen, lumas[:10]))
        self.assertIn(b"window capture uses the CPU window source", result.stderr)
        self.assertIn(b"EGL_KHR_image_pixmap", result.stderr)

    def test_forcing_a_window_capture_path_is_logged_and_a_black_one_warned(self):
        for forced, expected in [
                ("cpu", b"INFO tolvar_recorder::platform: window capture uses the CPU window "
                        b"source"),
                ("xcomposite", b"WARN tolvar_recorder::platform: window capture uses "
                               b"xcomposite_input, which cannot import window pixmaps on this "
                               b"display: window recordings will be black")]:
            result = run(["record", "clip.mp4", "--window-exe", "xclock", "--seconds", "1"],
                         env_extra={"TOLVAR_RECORDER_LOG_DIR": self.work.name,
                                    "TOLVAR_RECORDER_WINDOW_CAPTURE": forced},
                         cwd=self.work.name, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(expected, result.stderr, forced)
            self.assertIn(b"forced by TOLVAR_RECORDER_WINDOW_CAPTURE", result.stderr, forced)

    def test_serve_shows_a_painted_window_as_window_and_as_game_target(self):
        self.painted.create("tolvar painted target", pixel_value(BLUE))
        server, client = self.serve()
        for kind in ["window", "game"]:
            path, status = self.record_through(
                client, window_target(kind, "tolvar painted target"), f"{kind}.mp4")
            self.assertEqual(status["kind"], "tolvar_window_capture", status)
            settings = status["settings"]
            # The keys the Windows source takes and the Linux keys written beside them.
            for key in ["window", "priority", "capture_window", "show_cursor",
                        "include_border"]:
                self.assertIn(key, settings, (kind, settings))
            frames = frame_thumbnails(path)
            # 160x120 fitted into 1280x720 and centred: 960x720, columns 4 to 27 of 32.
            last = frames[-1]
            self.assertTrue(near(last[9][16], BLUE), (kind, last[9][16]))
            self.assertLess(sum(last[9][31]), 3 * 40, (kind, "beside the window is black"))
        self.assertEqual(client.request("shutdown"), "ack")
        self.assertEqual(server.finish()[0], 0)

    def test_a_resized_window_keeps_filling_the_canvas_at_its_new_size(self):
        window = self.painted.create("tolvar painted resize", pixel_value(ORANGE), 160, 120)
        server, client = self.serve()

        def resize():
            time.sleep(1.5)
            self.painted.resize(window, 320, 120)  # 4:3 becomes 8:3
            time.sleep(2.5)

        path, _ = self.record_through(client, window_target("window", "tolvar painted resize"),
                                      "resize.mp4", during=resize)
        frames = frame_thumbnails(path)
        first, last = frames[len(frames) // 8], frames[-1]
        # Centred in the 32x18 thumbnail: 160x120 fills 960x720 (columns 4 to 27), 320x120
        # fills 1280x480 (rows 3 to 14).
        self.assertTrue(near(first[9][16], ORANGE), first[9][16])
        self.assertLess(sum(first[9][30]), 3 * 40, first[9][30])
        self.assertTrue(near(last[9][30], ORANGE), last[9][30])
        self.assertLess(sum(last[1][16]), 3 * 40, last[1][16])
        client.request("shutdown")

    def test_a_window_closed_and_reopened_while_recording_shows_again(self):
        first = self.painted.create("tolvar painted reopen", pixel_value(BLUE))
        server, client = self.serve()

        def close_and_reopen():
            time.sleep(1.5)
            self.painted.destroy(first)
            time.sleep(2.5)
            self.painted.create("tolvar painted reopen", pixel_value(ORANGE))
            time.sleep(3.5)

        path, _ = self.record_through(client, window_target("window", "tolvar painted reopen"),
                                      "reopen.mp4", during=close_and_reopen)
        middles = [frame[9][16] for frame in frame_thumbnails(path)]
        kinds = ["blue" if near(m, BLUE) else "orange" if near(m, ORANGE) else
                 "dark" if sum(m) < 3 * 40 else "other" for m in middles]
        seen = [k for k in kinds if k != "other"]
        order = [k for i, k in enumerate(seen) if i == 0 or seen[i - 1] != k]
        # The recording goes on throughout: the window, nothing while it is gone, the new one.
        self.assertEqual(order, ["blue", "dark", "orange"], kinds)
        self.assertGreater(probe(path)[1], 6.0)
        client.request("shutdown")

    def test_the_cursor_is_drawn_only_when_the_target_asks_for_it(self):
        window = self.painted.create("tolvar painted cursor", pixel_value(BLUE))
        server, client = self.serve()
        off_blue = {}
        for cursor in [False, True]:
            def point():
                for _ in range(20):
                    self.painted.point_at(window, 80, 60)
                    time.sleep(0.1)

            path, _ = self.record_through(
                client, window_target("window", "tolvar painted cursor", cursor),
                f"cursor-{cursor}.mp4", during=point)
            last = frame_thumbnails(path, 128, 72)[-1]
            # The window fills columns 16 to 111 of the 128x72 thumbnail.
            off_blue[cursor] = sum(1 for row in last[1:-1] for rgb in row[18:110]
                                   if not near(rgb, BLUE))
        self.assertEqual(off_blue[False], 0)
        self.assertGreater(off_blue[True], 0)
        client.request("shutdown")


def start_recording(test, server, path, file_format="mp4", exe="xclock"):
    """Connects, prepares a recording to `path` and starts it; returns the client once the
    first packet has come."""
    client = server.connect()
    settings = recording_settings(path, exe=exe, file_format=file_format)
    stored = client.request({"set_recorder_settings": {"expected_revision": 0,
                                                       "settings": settings}})
    test.assertIn("settings", stored, stored)
    prepared = client.request({"prepare_scene": {"settings": settings}})
    test.assertIn("scene_prepared", prepared, prepared)
    started = client.request({"start_recording": {"recording": "r1"}})
    test.assertIn("recorder_state", started, started)
    client.wait_event("recording_first_packet", deadline_s=120)
    return client


def frames_and_duration(path):
    """The number of video frames ffprobe decodes and the file's duration in seconds."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames:format=duration", "-of", "json", path],
        capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    return int(info["streams"][0]["nb_read_frames"]), float(info["format"]["duration"])


class StopSignals(unittest.TestCase):
    def test_sigterm_mid_recording_saves_a_whole_file_and_tells_the_client(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, watch_stderr=True)
            self.addCleanup(server.kill)
            server.wait_listening()
            path = os.path.join(work, "signalled.mp4")
            client = start_recording(self, server, path)
            recorded_from = time.monotonic()
            time.sleep(3)
            server.process.send_signal(signal.SIGTERM)
            stopped = client.wait_event("recording_stopped", deadline_s=120)
            recorded_s = time.monotonic() - recorded_from
            self.assertEqual(stopped["event"]["recording_stopped"]["recording"], "r1")
            self.assertIsNone(client.read_message())
            code, _, err = server.finish()
            self.assertEqual(code, 0, err)
            self.assertIn(b"signal received; stopping", err)
            self.assertIn(b"SIGTERM", err)
            self.assertFalse(os.path.exists(server.socket_path))
            # Everything up to the signal is in a file that plays to its end (an MP4 cut off
            # before its index is written does not open at all).
            kinds, duration = probe(path)
            self.assertEqual(set(kinds), {"audio", "video"})
            frames, _ = frames_and_duration(path)
            self.assertGreater(duration, 2.5)
            self.assertLess(duration, recorded_s + 2)
            self.assertGreater(frames, 2.5 * 30 * 0.8)
            # The completion is in the log too.
            lines = log_lines(server.logs)
            self.assertTrue(any(l["fields"]["message"] == "signal received; stopping" and
                                l["fields"]["signal"] == "SIGTERM" and l["level"] == "INFO"
                                for l in lines))

    def test_each_stop_signal_ends_an_idle_serve_with_code_0_and_removes_the_socket(self):
        for number, name in [(signal.SIGINT, b"SIGINT"), (signal.SIGHUP, b"SIGHUP"),
                             (signal.SIGTERM, b"SIGTERM")]:
            with tempfile.TemporaryDirectory() as work:
                server = Server(work, watch_stderr=True)
                self.addCleanup(server.kill)
                server.wait_listening()
                server.process.send_signal(number)
                code, _, err = server.finish()
                self.assertEqual(code, 0, err)
                self.assertIn(b"signal received; stopping", err, name)
                self.assertIn(name, err)
                self.assertFalse(os.path.exists(server.socket_path), name)

    def test_a_signal_before_the_token_ends_serve_with_code_0(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, token=None, watch_stderr=True)
            self.addCleanup(server.kill)
            server.wait_stderr(b"tolvar-recorder starting")
            server.process.send_signal(signal.SIGTERM)
            code, _, err = server.finish(timeout_s=60)
            self.assertEqual(code, 0, err)
            self.assertIn(b"signal received; stopping", err)

    def test_a_second_signal_during_the_drain_ends_the_process_at_once(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, watch_stderr=True)
            self.addCleanup(server.kill)
            server.wait_listening()
            start_recording(self, server, os.path.join(work, "twice.mp4"))
            server.process.send_signal(signal.SIGTERM)
            server.wait_stderr(b"signal received; stopping")
            server.process.send_signal(signal.SIGTERM)
            code, _, err = server.finish()
            self.assertEqual(code, -signal.SIGTERM, err)

    def test_a_killed_instance_leaves_a_socket_the_next_one_takes_over(self):
        with tempfile.TemporaryDirectory() as work:
            first = Server(work)
            self.addCleanup(first.kill)
            first.wait_listening()
            first.process.kill()
            first.process.wait()
            self.assertTrue(os.path.exists(first.socket_path))
            second = Server(work, watch_stderr=True)
            self.addCleanup(second.kill)
            second.wait_stderr(b"ipc: listening", timeout_s=120)
            client = second.connect()
            self.assertEqual(client.request("shutdown"), "ack")
            code, _, err = second.finish()
            self.assertEqual(code, 0, err)
            self.assertIn(b"removed a stale socket file that no instance listens on", err)

    def test_record_interrupted_from_the_terminal_saves_what_it_has(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "interrupted.mp4")
            env = dict(os.environ, NO_COLOR="1", TOLVAR_RECORDER_LOG_DIR=work)
            # A terminal's Ctrl-C goes to the whole process group, the muxer process libobs
            # starts included.
            process = subprocess.Popen(
                [EXE, "record", path, "--window-exe", "xclock", "--seconds", "600"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=work,
                start_new_session=True)
            self.addCleanup(lambda: process.poll() is None and process.kill())
            announcement = process.stdout.readline()
            self.assertTrue(announcement.startswith(b"record: 600 seconds"), announcement)
            started = time.monotonic()
            while not os.path.exists(path) or os.path.getsize(path) < 50000:
                self.assertLess(time.monotonic() - started, 120, "nothing recorded")
                time.sleep(0.1)
            time.sleep(2)
            os.killpg(process.pid, signal.SIGINT)
            out, err = process.communicate(timeout=120)
            self.assertEqual(process.returncode, 0, err)
            self.assertEqual(out.decode(), f"recording saved to {path}\n")
            self.assertIn(b"SIGINT", err)
            kinds, duration = probe(path)
            self.assertEqual(set(kinds), {"audio", "video"})
            self.assertGreater(duration, 1.5)
            self.assertLess(duration, 120)


class ShutdownDuringRecording(unittest.TestCase):
    """`shutdown` while a recording runs: the client gets the recording's completion, then
    the ack. TOLVAR_SHUTDOWN_TRIES runs each row that many times (1 by default) and prints
    the figures."""

    def shutdown_after(self, delay_s):
        """Starts a recording, sends `shutdown` `delay_s` later and returns every message
        that followed, up to the end of the stream."""
        with tempfile.TemporaryDirectory() as work:
            server = Server(work)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = server.connect()
            settings = recording_settings(os.path.join(work, "clip.mp4"))
            stored = client.request({"set_recorder_settings": {"expected_revision": 0,
                                                               "settings": settings}})
            self.assertIn("settings", stored, stored)
            prepared = client.request({"prepare_scene": {"settings": settings}})
            self.assertIn("scene_prepared", prepared, prepared)
            started = client.request({"start_recording": {"recording": "r1"}})
            self.assertIn("recorder_state", started, started)
            time.sleep(delay_s)
            client.send({"request": {"id": 99, "command": "shutdown"}})
            messages = []
            for message in iter(client.read_message, None):
                messages.append(message)
            code, _, err = server.finish()
            self.assertEqual(code, 0, err)
            return messages

    def test_the_completion_comes_before_the_ack_however_soon_after_the_start(self):
        tries = int(os.environ.get("TOLVAR_SHUTDOWN_TRIES", "1"))

        def is_completion(message):
            event = message.get("event", {}).get("event", {})
            ended = event.get("recording_stopped") or event.get("encoder_error") or {}
            return ended.get("recording") == "r1"

        figures = []
        for delay_s in [0, 0.1, 0.5, 3]:
            good = 0
            for attempt in range(tries):
                with self.subTest(delay_s=delay_s, attempt=attempt):
                    messages = self.shutdown_after(delay_s)
                    ack = {"response": {"id": 99, "body": "ack"}}
                    self.assertIn(ack, messages, messages)
                    self.assertEqual(messages[-1], ack, "nothing follows the ack")
                    self.assertTrue(any(map(is_completion, messages)), messages)
                    good += 1
            figures.append(f"{delay_s} s: {good} of {tries}")
        if tries > 1:
            print("completion before the ack: " + ", ".join(figures), flush=True)


class PrivateDisplay:
    """An X server of its own, with openbox and xclock as in the harness, for a test to kill."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x720x24", "-nolisten",
             "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            self.name = ":" + numbers.readline().strip()
        env = dict(os.environ, DISPLAY=self.name)
        self.clients = [subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        self._wait_for_root_property(env, "_NET_SUPPORTING_WM_CHECK")
        self.clients.append(subprocess.Popen(["xclock"], env=env, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL))
        # A recording of the display runs without the window too (black), as in the harness.
        self._wait_for_root_property(env, "_NET_CLIENT_LIST")

    @staticmethod
    def _wait_for_root_property(env, name):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            shown = subprocess.run(["xprop", "-root", name], env=env, capture_output=True)
            if b"window id # 0x" in shown.stdout:
                return
            time.sleep(0.1)

    def kill_server(self):
        self.xvfb.kill()
        self.xvfb.wait()

    def close(self):
        for process in [self.xvfb] + self.clients:
            if process.poll() is None:
                process.kill()
            process.wait()


def lose_the_display_mid_recording(test, work, file_format="matroska", extension="mkv"):
    """Records through serve on a private display, kills its X server mid-recording and
    returns (exit code, standard error, socket path, recording path)."""
    display = PrivateDisplay()
    try:
        server = Server(work, env_extra={"DISPLAY": display.name}, watch_stderr=True)
        test.addCleanup(server.kill)
        server.wait_listening()
        path = os.path.join(work, "display-lost." + extension)
        client = start_recording(test, server, path, file_format=file_format)
        time.sleep(2)
        display.kill_server()
        code, _, err = server.finish()
        client.close()
    finally:
        display.close()
    return code, err, server.socket_path, path


class DisplayLoss(unittest.TestCase):
    def test_a_lost_display_ends_serve_in_order_with_a_playable_file(self):
        with tempfile.TemporaryDirectory() as work:
            code, err, socket_path, path = lose_the_display_mid_recording(self, work)
            self.assertEqual(code, 1, err[-3000:])
            self.assertTrue(err.endswith(b"Error: the X display connection was lost\n"),
                            err[-3000:])
            self.assertIn(b"X display connection lost; stopping", err)
            self.assertFalse(os.path.exists(socket_path))
            frames, duration = frames_and_duration(path)
            self.assertGreater(frames, 10)
            self.assertGreater(duration, 0.5)


STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


class Launched:
    """`tolvar-recorder` with `args` in a session of its own (a terminal's process group for a
    Ctrl-C), both output streams read as they come."""

    def __init__(self, work, args, env_extra=None, stdin_data=None, program=None, env_drop=(),
                 signals_blocked=False):
        env = dict(os.environ)
        for name in ("SPDLOG_LEVEL",) + tuple(env_drop):
            env.pop(name, None)
        env["NO_COLOR"] = "1"
        env["TOLVAR_RECORDER_LOG_DIR"] = os.path.join(work, "logs")
        env.update(env_extra or {})
        self.process = subprocess.Popen(
            (program if program is not None else [EXE]) + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, cwd=work, start_new_session=True,
            # As a launcher may start it, so that no stop signal is lost while it loads.
            preexec_fn=(lambda: signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS))
            if signals_blocked else None)
        self.pid = self.process.pid
        self.streams = {"out": b"", "err": b""}
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.process.stdout),
                                             ("err", self.process.stderr))]
        for reader in self.readers:
            reader.start()
        if stdin_data is not None:
            self.process.stdin.write(stdin_data)
            self.process.stdin.flush()

    def _read(self, name, stream):
        for line in iter(lambda: stream.read1(65536), b""):
            with self.changed:
                self.streams[name] += line
                self.changed.notify_all()

    @property
    def out(self):
        return self.streams["out"]

    @property
    def err(self):
        return self.streams["err"]

    def wait_for(self, name, text, timeout_s=120):
        with self.changed:
            if not self.changed.wait_for(lambda: text in self.streams[name], timeout_s):
                raise AssertionError(f"no {text!r} on std{name}: {self.streams[name][-2000:]!r}")

    def wait_exit(self, timeout_s):
        """The exit code, or None when the process still runs after `timeout_s`."""
        try:
            code = self.process.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            return None
        # A muxer process that outlives us (held, or finishing its file) keeps the pipes open.
        for reader in self.readers:
            reader.join(2)
        self.process.stdin.close()
        if not any(reader.is_alive() for reader in self.readers):
            self.process.stdout.close()
            self.process.stderr.close()
        return code

    def kill(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.wait_exit(None)


def process_stat(pid):
    """(name, state, parent, session) of process `pid` from /proc, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return None
    close = text.rfind(b")")
    fields = text[close + 2:].split()
    return text[text.find(b"(") + 1:close], fields[0], int(fields[1]), int(fields[3])


def live_processes():
    """(pid, name, parent, session) of every process not yet ended (zombies left out)."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = process_stat(entry)
            if stat and stat[1] != b"Z":
                yield int(entry), stat[0], stat[2], stat[3]


def session_members(session):
    """The processes still alive in session `session`."""
    return [pid for pid, _, _, member_of in live_processes() if member_of == session]


def children_of(parent):
    """The live processes whose parent is `parent`."""
    return [pid for pid, _, ppid, _ in live_processes() if ppid == parent]


def alive(pid):
    stat = process_stat(pid)
    return stat is not None and stat[1] != b"Z"


def playable_and_shorter(path, at_least_s, below_s):
    """Problems with the recording at `path`: unplayable, or not between the two lengths."""
    try:
        frames, duration = frames_and_duration(path)
    except AssertionError as unplayable:
        return [f"unplayable: {unplayable}"]
    if frames == 0 or not at_least_s <= duration < below_s:
        return [f"{frames} frames, {duration:.2f} s; wanted {at_least_s} to {below_s} s"]
    return []


def shared_memory_of(pid):
    """The System V shared memory segments process `pid` created that still exist."""
    with open("/proc/sysvipc/shm") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [row[1] for row in rows if int(row[4]) == pid]


def leftovers(launched, runtime, socket_path=None):
    """What an ended run left behind: processes of its session (given 30 s to end: a muxer
    finishes its file once its pipe closes), a socket, private muxer folders, shared memory."""
    found = []
    end = time.monotonic() + 30
    while session_members(launched.pid) and time.monotonic() < end:
        time.sleep(0.1)
    if session_members(launched.pid):
        found.append(f"processes left: {session_members(launched.pid)}")
    if socket_path and os.path.exists(socket_path):
        found.append("socket left")
    folders = [name for name in os.listdir(runtime) if name.startswith("tolvar-muxer-")]
    if folders:
        found.append(f"private folders left: {folders}")
    if shared_memory_of(launched.pid):
        found.append(f"shared memory left: {shared_memory_of(launched.pid)}")
    return found


def wait_file_growing(path, launched, size=50000, timeout_s=120):
    end = time.monotonic() + timeout_s
    while not os.path.exists(path) or os.path.getsize(path) < size:
        if launched.process.poll() is not None or time.monotonic() > end:
            raise AssertionError(f"nothing recorded to {path}: {launched.err[-2000:]!r}")
        time.sleep(0.1)


def serve_args(work):
    return ["serve", "--pipe-name", os.path.join(work, "rec.sock"), "--module-config-dir",
            os.path.join(work, "obs-config")]


def connect(work):
    client = Client(os.path.join(work, "rec.sock"))
    client.read_message()  # hello
    client.send({"authenticate": {"token": "s3cret-token"}})
    return client


def wait_listening(launched, work, timeout_s=120):
    # The socket file is there from its bind, a moment before it listens: a client that
    # connects in between is refused.
    end = time.monotonic() + timeout_s
    while not os.path.exists(os.path.join(work, "rec.sock")) or \
            b"ipc: listening" not in launched.err:
        if launched.process.poll() is not None or time.monotonic() > end:
            raise AssertionError(f"serve is not listening: {launched.err[-2000:]!r}")
        time.sleep(0.05)


def hold_the_muxer(launched, held):
    """Stops the recording's muxer process (SIGSTOP), so that a drain cannot end; its pids go
    to `held` for the caller to continue."""
    end = time.monotonic() + 60
    while not muxer_pids(launched.pid) and time.monotonic() < end:
        time.sleep(0.05)
    for pid in muxer_pids(launched.pid):
        os.kill(pid, signal.SIGSTOP)
        held.append(pid)
    if not held:
        raise AssertionError("no muxer process to hold")


# The moments of a run's life, in the order a run passes them: start-up (before libobs is
# ready), serve's wait for its token, the prepare, a started recording whose first packet has
# not come, capturing, a drain (the end of record's time, a client's stop, or a first
# signal), a client's `shutdown` whose drain is under way, and after the completion.
PHASES = ["start-up", "token wait", "prepare", "first packet pending", "capturing", "drain",
          "shutdown", "completion"]
SERVE_ONLY_PHASES = {"token wait", "shutdown"}

# Why a recording whose muxer was killed may fail: its status, or what is wrong with the file.
MUXER_KILLED = re.compile(r"^(the muxer process exited with status 137|the recording's file "
                          r"(is not playable: .+|holds no video frames|holds no video stream|"
                          r"is empty))$")


def private_runtime(work):
    """A runtime folder of the run's own (private muxer folders are looked for there)."""
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    return runtime


class PhaseRun:
    """`record` of xclock, or `serve` with a client recording xclock as "r1", in a session of
    its own, taken to a moment of its life by `reach`; `end` waits for its exit and `judge`
    lists what a user and a supervisor would find wrong with what it showed and left."""

    def __init__(self, work, command, env, file_format="mp4", seconds=600,
                 token=b"s3cret-token\n", signals_blocked=False):
        self.work = work
        self.command = command
        self.runtime = env["XDG_RUNTIME_DIR"]
        self.seconds = seconds
        self.file_format = file_format
        # record takes its format from what the recorder offers, whatever the extension.
        self.path = os.path.join(work, "phase.mkv" if file_format == "matroska" and
                                 command == "serve" else "phase.mp4")
        self.held = []  # muxer processes stopped with SIGSTOP, continued by `release`
        self.client = None
        self.messages = []  # everything the client read, in order
        self.asked = {}  # request id -> command, every request the client sent
        self.next_id = 1
        self.started = False  # a recording was started: it must complete
        self.first_packet_pending = None  # whether the first packet was still to come
        self.muxer_seen_at = None
        self.file_at_fault = False  # the recording's file was there when the fault came
        self.connection_left = False  # the client's connection outlived the process
        if command == "record":
            self.launched = Launched(work, ["record", self.path, "--window-exe", "xclock",
                                            "--seconds", str(seconds)], env,
                                     signals_blocked=signals_blocked)
        else:
            self.launched = Launched(work, serve_args(work), env, stdin_data=token,
                                     signals_blocked=signals_blocked)

    # The client's side.
    def send(self, command):
        request_id = self.next_id
        self.next_id += 1
        self.client.send({"request": {"id": request_id, "command": command}})
        self.asked[request_id] = command
        return request_id

    def read_until(self, wanted, deadline_s=120):
        """Reads messages until one satisfies `wanted` (returned) or the stream ends (None)."""
        for message in self.messages:
            if wanted(message):
                return message
        end = time.monotonic() + deadline_s
        while True:
            self.client.sock.settimeout(max(0.1, end - time.monotonic()))
            message = self.client.read_message()
            if message is None:
                return None
            self.messages.append(message)
            if wanted(message):
                return message

    def request(self, command):
        request_id = self.send(command)
        answer = self.read_until(lambda m: m.get("response", {}).get("id") == request_id)
        if answer is None:
            raise AssertionError(f"connection closed before the answer to {command}")
        return answer["response"]["body"]

    def event_seen(self, kind):
        return any(kind in m.get("event", {}).get("event", {}) for m in self.messages)

    def wait_event(self, kind):
        if self.read_until(lambda m: kind in m.get("event", {}).get("event", {})) is None:
            raise AssertionError(f"connection closed waiting for {kind}")

    def wait_muxer(self):
        end = time.monotonic() + 120
        while not muxer_pids(self.launched.pid):
            if self.launched.process.poll() is not None or time.monotonic() > end:
                raise AssertionError(f"no muxer process: {self.launched.err[-2000:]!r}")
            time.sleep(0.02)
        self.muxer_seen_at = time.monotonic()

    def reach(self, phase, drain_by="stop"):
        """Takes the run to `phase`. A drain is begun by `drain_by`: "stop" (record: the end of
        its time; serve: `stop_recording`) or "signal" (SIGTERM); its muxer is held. Serve's
        completion follows `recording_stopped`, or with `drain_by` "shutdown" the answer to a
        `shutdown` sent without a recording."""
        launched = self.launched
        if phase in ("start-up", "token wait"):
            launched.wait_for("err", b"tolvar-recorder starting")
            if phase == "token wait":
                time.sleep(0.2)
            return
        if self.command == "record":
            if phase == "prepare":
                launched.wait_for("err", b"libobs initialized")
                return
            if phase == "completion":
                launched.wait_for("out", b"recording saved to")
                return
            self.wait_muxer()
            self.started = True
            if phase == "first packet pending":
                self.first_packet_pending = (not os.path.exists(self.path) or
                                             os.path.getsize(self.path) == 0)
                return
            wait_file_growing(self.path, launched)
            if phase == "drain" and drain_by == "signal":
                hold_the_muxer(launched, self.held)
                launched.process.send_signal(signal.SIGTERM)
                launched.wait_for("err", b"signal received; stopping")
            elif phase == "drain":
                # The stop comes `seconds` after the start, which the muxer's start marks. The
                # muxer is held only from just before it: a muxer held for seconds makes the
                # encoder give up ("Encoding queue duration surpassed 5 seconds").
                stop_at = self.muxer_seen_at + self.seconds
                time.sleep(max(0.0, stop_at - 0.5 - time.monotonic()))
                hold_the_muxer(launched, self.held)
                time.sleep(max(0.0, stop_at + 1.0 - time.monotonic()))
            return
        wait_listening(launched, self.work)
        self.client = connect(self.work)
        settings = recording_settings(self.path, file_format=self.file_format)
        stored = self.request({"set_recorder_settings": {"expected_revision": 0,
                                                         "settings": settings}})
        if "settings" not in stored:
            raise AssertionError(f"settings refused: {stored}")
        if phase == "prepare":
            self.send({"prepare_scene": {"settings": settings}})
            return
        if phase == "completion" and drain_by == "shutdown":
            if self.request("shutdown") != "ack":
                raise AssertionError("shutdown refused")
            return
        prepared = self.request({"prepare_scene": {"settings": settings}})
        if "scene_prepared" not in prepared:
            raise AssertionError(f"prepare failed: {prepared}")
        started = self.request({"start_recording": {"recording": "r1"}})
        if "recorder_state" not in started:
            raise AssertionError(f"start failed: {started}")
        self.started = True
        if phase == "first packet pending":
            self.first_packet_pending = not self.event_seen("recording_first_packet")
            return
        self.wait_event("recording_first_packet")
        if phase == "capturing":
            return
        if phase in ("drain", "shutdown"):
            hold_the_muxer(launched, self.held)
        if phase == "drain" and drain_by == "signal":
            launched.process.send_signal(signal.SIGTERM)
            launched.wait_for("err", b"signal received; stopping")
        elif phase == "drain":
            self.request({"stop_recording": {"recording": "r1"}})
        elif phase == "shutdown":
            # No sign shows when the worker has taken it: it drains a moment later.
            self.send("shutdown")
            time.sleep(0.5)
        else:
            self.request({"stop_recording": {"recording": "r1"}})
            self.wait_event("recording_stopped")

    def note_the_fault(self):
        self.file_at_fault = os.path.exists(self.path)

    def kill_the_muxer(self):
        """Kills the recording's muxer process (waiting for it to appear)."""
        if not self.held:
            self.wait_muxer()
        self.note_the_fault()
        for pid in self.held or muxer_pids(self.launched.pid):
            os.kill(pid, signal.SIGKILL)

    def release(self):
        for pid in self.held:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def end(self, timeout_s):
        """The exit code once the process has ended (None: still running after `timeout_s`),
        with the rest of what the client was sent read."""
        code = self.launched.wait_exit(timeout_s)
        if code is not None:
            self.read_to_the_end()
        return code

    def read_to_the_end(self):
        """Reads what the client was sent up to the end of its connection, which must come
        with the end of the process, whatever its muxer does; `connection_left` tells."""
        if self.client:
            try:
                self.read_until(lambda m: False, deadline_s=10)
            except OSError:
                self.connection_left = True

    def close(self):
        self.release()
        if self.client:
            self.client.close()
        if self.launched.wait_exit(0.1) is None:
            self.launched.kill()

    # What it showed.
    def completion(self):
        """How the recording ended as its user learnt it: ("saved", None), ("failed", why) or
        (None, None) when it told of no end."""
        if self.command == "record":
            if b"recording saved to " + os.fsencode(self.path) + b"\n" in self.launched.out:
                return "saved", None
            failure = re.search(rb"^Error: recording failed: (.*)$", self.launched.err,
                                re.MULTILINE)
            return ("failed", failure.group(1).decode()) if failure else (None, None)
        for message in self.messages:
            event = message.get("event", {}).get("event", {})
            if event.get("recording_stopped", {}).get("recording") == "r1":
                return "saved", None
            if event.get("encoder_error", {}).get("recording") == "r1":
                return "failed", event["encoder_error"]["message"]
        return None, None

    def judge(self, expected_code, must_save=False, failure=None, bound_s=None):
        """What is wrong with how the run ended: the exit code, the recording's end as told
        and its file (saved: plays with frames; failed: says why, matching `failure` when
        given), the client's messages (every request answered, the completion of a started
        recording, nothing after the answer to `shutdown`), and what was left behind."""
        problems = []
        code = self.launched.process.returncode
        if code != expected_code:
            problems.append(f"exit {code}, wanted {expected_code}: {self.launched.err[-1500:]!r}")
        outcome, why = self.completion()
        if outcome == "saved":
            if failure is not None:
                problems.append("saved, though its muxer was killed")
            problems += playable_and_shorter(self.path, 0, 10000)
        elif outcome == "failed":
            if must_save:
                problems.append(f"failed: {why}")
            elif failure is not None and not failure.match(why):
                problems.append(f"failed with {why!r}")
            elif not why:
                problems.append("failed without saying why")
            if why != "the recording's file is gone" and self.file_at_fault and \
                    not os.path.exists(self.path):
                problems.append("the file was deleted")
        elif self.started or must_save:
            problems.append("no end of the recording was told")
        if self.connection_left:
            problems.append("the client's connection outlived the process")
        if self.command == "serve" and self.client:
            answered = {m["response"]["id"]: m["response"]["body"] for m in self.messages
                        if "response" in m}
            unanswered = [command for request_id, command in self.asked.items()
                          if request_id not in answered]
            if unanswered:
                problems.append(f"unanswered: {unanswered}")
            for request_id, command in self.asked.items():
                if command == "shutdown" and request_id in answered:
                    last = self.messages[-1].get("response", {})
                    if last.get("id") != request_id:
                        problems.append(f"messages after the answer to shutdown: "
                                        f"{self.messages[-3:]}")
        problems += leftovers(self.launched, self.runtime, os.path.join(self.work, "rec.sock"))
        return problems


def lose_the_display_in_phase(work, command, phase):
    """Runs `command` ("record" or "serve") on a private display, kills its X server in `phase`
    and returns (problems, seconds from the kill to the exit, whether the run had ended
    already, whether the first packet was still to come). A row holds when the process ends
    with code 1 and the display error within 10 s of the loss and leaves nothing behind."""
    display = PrivateDisplay()
    runtime = private_runtime(work)
    env = {"DISPLAY": display.name, "XDG_RUNTIME_DIR": runtime, "TMPDIR": runtime}
    run = None
    try:
        run = PhaseRun(work, command, env, file_format="matroska",
                       seconds=2 if phase == "completion" else 600,
                       token=b"s3cret-tok" if phase == "token wait" else b"s3cret-token\n")
        run.reach(phase, drain_by="signal" if command == "record" else "shutdown"
                  if phase == "completion" else "stop")
        time.sleep(0.2 if phase in ("capturing", "drain") else 0)
        ended_first = run.launched.process.poll() is not None
        killed_at = time.monotonic()
        display.kill_server()
        code = run.launched.wait_exit(10)
        seconds = time.monotonic() - killed_at
        if code is not None:
            run.read_to_the_end()
    finally:
        if run:
            run.close()
        display.close()
    problems = []
    if code is None:
        problems.append("hang: still running 10 s after the display was lost")
    elif ended_first:
        if code != 0:
            problems.append(f"exit {code} before the display was lost")
    else:
        if code != 1:
            problems.append(f"exit {code}")
        # The muxer process shares standard error and may still write after us.
        if b"\nError: the X display connection was lost\n" not in run.launched.err:
            problems.append(f"no display error: {run.launched.err[-600:]!r}")
        if b"X display connection lost; stopping" not in run.launched.err:
            problems.append("the loss is not logged")
        if run.connection_left:
            problems.append("the client's connection outlived the process")
    problems += leftovers(run.launched, runtime, os.path.join(work, "rec.sock"))
    return problems, seconds, ended_first, run.first_packet_pending


# A signal sent while the program still loads, before it can read any, reaches it only when
# its launcher started it with them blocked.
SIGINT_AT_LAUNCH = "SIGINT at launch, blocked by the launcher"
SIGHUP_AT_LAUNCH = "SIGHUP at launch, blocked by the launcher"

# The rows of the stop-signal table: (command, phase, how). A first signal saves what was
# recorded and ends the run with code 0 (record: code 1 with the failure when the recording
# has no frame to save); a second one in a drain ends the process at once by its own action;
# none is lost at any moment. SIGINT and SIGHUP go to the whole process group, as from a
# terminal, SIGTERM to the process, as from a supervisor.
SIGNAL_ROWS = [
    ("record", "start-up", SIGINT_AT_LAUNCH), ("record", "start-up", "SIGHUP"),
    ("record", "prepare", "SIGINT"),
    ("record", "first packet pending", "SIGTERM"), ("record", "capturing", "SIGINT"),
    ("record", "capturing", "ctrl-c under the harness"), ("record", "drain", "SIGHUP"),
    ("record", "drain", "a second signal"), ("record", "completion", "SIGINT"),
    ("serve", "start-up", SIGHUP_AT_LAUNCH), ("serve", "start-up", "SIGINT"),
    ("serve", "token wait", "SIGTERM"),
    ("serve", "prepare", "SIGHUP"), ("serve", "first packet pending", "SIGINT"),
    ("serve", "capturing", "SIGTERM"), ("serve", "drain", "SIGINT"),
    ("serve", "drain", "a second signal"), ("serve", "shutdown", "SIGTERM"),
    ("serve", "completion", "SIGHUP"),
]
SECOND_SIGNAL = "a second signal"

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "with-display.sh")


def ctrl_c_under_the_harness(work, env):
    """Ctrl-C to a harness of its own, with servers of its own, run as from a terminal,
    mid-`record`: the file is saved and plays, and the harness's servers are gone."""
    problems = []
    path = os.path.join(work, "signalled.mp4")
    launched = Launched(work, [HARNESS, EXE, "record", path, "--window-exe", "xclock",
                               "--seconds", "30"], env, program=["bash"],
                        env_drop=("TOLVAR_HARNESS",))
    try:
        wait_file_growing(path, launched)
        servers = children_of(launched.pid)
        time.sleep(2)
        os.killpg(launched.pid, signal.SIGINT)
        code = launched.wait_exit(60)
        if code != 0:
            problems.append(f"harness exit {code}: {launched.err[-1500:]!r}")
        if f"recording saved to {path}\n".encode() not in launched.out:
            problems.append(f"not saved: {launched.out!r}")
        end = time.monotonic() + 30
        while any(alive(pid) for pid in servers) and time.monotonic() < end:
            time.sleep(0.1)
        if any(alive(pid) for pid in servers):
            problems.append("harness servers left running")
        problems += playable_and_shorter(path, 1.5, 20)
    finally:
        if launched.wait_exit(0.1) is None:
            problems.append("hang")
            launched.kill()
    problems += leftovers(launched, env["XDG_RUNTIME_DIR"], os.path.join(work, "rec.sock"))
    return problems, code


def signal_in_phase(work, command, phase, how):
    """Runs the stop-signal row (command, phase, how) and returns (problems, exit code,
    whether the run had ended before the signal, whether the first packet was still to come,
    the recording's end as told); see SIGNAL_ROWS."""
    runtime = private_runtime(work)
    env = {"XDG_RUNTIME_DIR": runtime, "TMPDIR": runtime}
    if how == "ctrl-c under the harness":
        problems, code = ctrl_c_under_the_harness(work, env)
        return problems, code, False, None, None
    at_launch = how in (SIGINT_AT_LAUNCH, SIGHUP_AT_LAUNCH)
    run = PhaseRun(work, command, env, seconds=3 if phase == "completion" else
                   15 if phase == "drain" and how != SECOND_SIGNAL else 600,
                   token=b"s3cret-tok" if phase == "token wait" else b"s3cret-token\n",
                   signals_blocked=at_launch)
    problems = []
    code = None
    try:
        if not at_launch:
            run.reach(phase, drain_by="signal" if how == SECOND_SIGNAL else "stop")
        if how == SECOND_SIGNAL:
            # The drain's first signal came already: this one ends the process at once.
            number = signal.SIGINT if command == "record" else signal.SIGTERM
            run.launched.process.send_signal(number)
            code = run.end(5)
            if code != -number:
                problems.append(f"exit {code} after the second signal")
            if run.connection_left:
                problems.append("the client's connection outlived the process")
            run.release()
            return problems + leftovers(run.launched, runtime,
                                        os.path.join(work, "rec.sock")), code, False, None, None
        number = getattr(signal, how.split()[0])
        if phase == "start-up" and command == "record":
            time.sleep(0.1)
        ended_first = run.launched.process.poll() is not None
        run.note_the_fault()
        if number == signal.SIGTERM:
            run.launched.process.send_signal(number)
        else:
            os.killpg(run.launched.pid, number)
        # Already stopping: record once its time is up, serve once a client asked to shut
        # down.
        already = (phase == "completion" and command == "record") or phase == "shutdown" or (
            phase == "drain" and command == "record")
        heard = b"signal received while already stopping" if already else \
            b"signal received; stopping"
        if not ended_first:
            try:
                run.launched.wait_for("err", heard, timeout_s=30)
            except AssertionError as unheard:
                problems.append(f"not logged as {heard.decode()!r}: {unheard}")
            if f"signal={number.name}".encode() not in run.launched.err:
                problems.append("the signal is not named")
        run.release()
        code = run.end(2 if phase == "token wait" else 60 if at_launch else 120)
        if code is None:
            problems.append("hang")
        else:
            # A recording stopped before its first frame has nothing to save.
            may_fail = command == "record" and phase in ("start-up", "prepare",
                                                         "first packet pending")
            outcome, _ = run.completion()
            expected = 1 if may_fail and outcome == "failed" else 0
            problems += run.judge(expected, must_save=phase in ("capturing", "drain", "shutdown",
                                                                "completion"))
        return problems, code, ended_first, run.first_packet_pending, run.completion()
    finally:
        run.close()


def kill_the_muxer_in_phase(work, command, phase, drain_by):
    """Runs `command` with an MP4 recording, kills its muxer process (SIGKILL) in `phase`
    and returns (problems, whether the first packet was still to come, the recording's end as
    told). A row holds when the
    recording is failed with why, never saved, the run ends as it would have otherwise (code 0;
    record: 1 with "Error: recording failed: ..."), and nothing is left behind. A drain's
    muxer is held a moment before it is killed, so the drain is under way."""
    runtime = private_runtime(work)
    env = {"XDG_RUNTIME_DIR": runtime, "TMPDIR": runtime}
    # record waits out its time even when its recording failed; the drain at its end comes
    # after the first packet, which a loaded machine may take seconds to encode.
    run = PhaseRun(work, command, env, seconds=600 if drain_by == "signal" else 15)
    problems = []
    try:
        run.reach(phase, drain_by=drain_by)
        if run.held:
            time.sleep(1)
        run.kill_the_muxer()
        run.release()
        if command == "serve" and phase != "shutdown" and drain_by != "signal":
            # The failure comes by itself; then the session ends as a client ends it.
            done = run.read_until(lambda m: "encoder_error" in m.get("event", {}).get(
                "event", {}) or "recording_stopped" in m.get("event", {}).get("event", {}))
            if done is None:
                problems.append("connection closed before the completion")
            elif run.request("shutdown") != "ack":
                problems.append("shutdown refused")
        code = run.end(120)
        if code is None:
            problems.append("hang")
        else:
            problems += run.judge(1 if command == "record" else 0, failure=MUXER_KILLED)
        return problems, run.first_packet_pending, run.completion()
    finally:
        run.close()


# The rows of the dead-muxer table: (command, phase, how its drain begins).
MUXER_ROWS = [
    ("record", "first packet pending", None), ("record", "capturing", None),
    ("record", "drain", "stop"), ("record", "drain", "signal"),
    ("serve", "first packet pending", None), ("serve", "capturing", None),
    ("serve", "drain", "stop"), ("serve", "drain", "signal"), ("serve", "shutdown", None),
]


class EveryPhaseEnds(unittest.TestCase):
    """A lost X display ends record and serve in every phase, each row on an X server of its
    own: code 1 and the display error within 10 s of the loss, nothing left behind."""
    maxDiff = None

    def test_a_display_lost_in_any_phase_ends_the_process_with_the_error(self):
        for command in ("record", "serve"):
            for phase in PHASES:
                if command == "record" and phase in SERVE_ONLY_PHASES:
                    continue
                with self.subTest(command=command, phase=phase), \
                        tempfile.TemporaryDirectory() as work:
                    problems, _, _, _ = lose_the_display_in_phase(work, command, phase)
                    self.assertEqual(problems, [])


class StopSignalsInEveryPhase(unittest.TestCase):
    maxDiff = None

    def test_every_signal_row_ends_the_run_as_the_user_asked(self):
        for command, phase, how in SIGNAL_ROWS:
            with self.subTest(command=command, phase=phase, how=how), \
                    tempfile.TemporaryDirectory() as work:
                problems, _, _, _, _ = signal_in_phase(work, command, phase, how)
                self.assertEqual(problems, [])


class DeadMuxerInEveryPhase(unittest.TestCase):
    maxDiff = None

    def test_a_killed_muxer_fails_the_recording_in_every_phase(self):
        for command, phase, drain_by in MUXER_ROWS:
            with self.subTest(command=command, phase=phase, drain_by=drain_by), \
                    tempfile.TemporaryDirectory() as work:
                problems, _, _ = kill_the_muxer_in_phase(work, command, phase, drain_by)
                self.assertEqual(problems, [])


class InterruptSoak(unittest.TestCase):
    """Outside the default run (scripts/interrupt-soak.sh sets TOLVAR_INTERRUPT_TRIES): the
    same interruption many times over, with the figures printed."""

    def setUp(self):
        self.tries = int(os.environ.get("TOLVAR_INTERRUPT_TRIES", "0"))
        if self.tries <= 0:
            self.skipTest("set TOLVAR_INTERRUPT_TRIES to run")

    def test_sigterm_mid_recording_keeps_every_file_and_every_restart_binds(self):
        failures = []
        for attempt in range(self.tries):
            with tempfile.TemporaryDirectory() as work:
                server = Server(work, watch_stderr=True)
                self.addCleanup(server.kill)
                server.wait_listening()
                path = os.path.join(work, f"try{attempt}.mp4")
                client = start_recording(self, server, path)
                recorded_from = time.monotonic()
                time.sleep(1 + attempt % 4)
                server.process.send_signal(signal.SIGTERM)
                code, _, err = server.finish()
                recorded_s = time.monotonic() - recorded_from
                client.close()
                problems = []
                if code != 0:
                    problems.append(f"exit {code}")
                if os.path.exists(server.socket_path):
                    problems.append("socket left")
                try:
                    frames, duration = frames_and_duration(path)
                    if duration < recorded_s - 2.5 or frames < (recorded_s - 2.5) * 30 * 0.8:
                        problems.append(f"short file: {frames} frames, {duration:.2f} s of "
                                        f"{recorded_s:.2f} s")
                except AssertionError as unreadable:
                    problems.append(f"unplayable: {unreadable}")
                restarted = Server(work, watch_stderr=True)
                self.addCleanup(restarted.kill)
                try:
                    restarted.wait_stderr(b"ipc: listening", timeout_s=120)
                    restarted.connect().request("shutdown")
                    if restarted.finish()[0] != 0:
                        problems.append("restart did not end with 0")
                except AssertionError as refused:
                    problems.append(f"restart: {refused}")
                print(f"SIGTERM try {attempt + 1}: {'ok' if not problems else problems}",
                      file=sys.stderr, flush=True)
                if problems:
                    failures.append((attempt, problems))
        print(f"SIGTERM mid-recording: {self.tries - len(failures)} of {self.tries} complete "
              f"and restarted", file=sys.stderr, flush=True)
        self.assertEqual(failures, [])

    def test_killing_the_x_server_never_ends_the_process_by_a_signal(self):
        by_signal = []
        unplayable = []
        for attempt in range(self.tries):
            with tempfile.TemporaryDirectory() as work:
                code, err, socket_path, path = lose_the_display_mid_recording(self, work)
                if code < 0:
                    by_signal.append((attempt, signal.Signals(-code).name))
                try:
                    frames, _ = frames_and_duration(path)
                    playable = frames > 0
                except AssertionError:
                    playable = False
                if not playable:
                    unplayable.append(attempt)
                print(f"X kill try {attempt + 1}: exit {code}, playable {playable}, socket "
                      f"{'left' if os.path.exists(socket_path) else 'removed'}",
                      file=sys.stderr, flush=True)
        print(f"X server killed: {len(by_signal)} of {self.tries} ended by a signal "
              f"{by_signal}; {len(unplayable)} unplayable", file=sys.stderr, flush=True)
        self.assertEqual(by_signal, [])
        self.assertEqual(unplayable, [])


    def soak(self, kind, rows, try_row):
        """Runs each row of a table `self.tries` times (those TOLVAR_SOAK_ROWS, a regular
        expression, finds in the row's name, when set) and prints a line per try and the
        figures per row. `try_row(work, row)` returns (problems, seconds, ended first, first
        packet pending, the recording's end as told)."""
        only = re.compile(os.environ.get("TOLVAR_SOAK_ROWS", ""))
        figures = {}
        failures = []
        for attempt in range(self.tries):
            for row in rows:
                name = " ".join(part for part in row if part)
                if not only.search(name):
                    continue
                with tempfile.TemporaryDirectory() as work:
                    started = time.monotonic()
                    try:
                        problems, seconds, ended_first, pending, told = try_row(work, row)
                    except (AssertionError, OSError) as broken:
                        problems, seconds, ended_first, pending, told = (
                            [f"set-up: {broken}"], 0.0, False, None, None)
                figure = figures.setdefault(name, {
                    "ok": 0, "hang": 0, "by signal": 0, "left": 0, "ended first": 0,
                    "first packet pending": 0, "slowest s": 0.0, "row s": 0.0})
                figure["ok"] += not problems
                figure["hang"] += any(p.startswith("hang") for p in problems)
                figure["by signal"] += any(re.match(r"exit -\d", p) for p in problems)
                figure["left"] += any(" left" in p for p in problems)
                figure["ended first"] += bool(ended_first)
                figure["first packet pending"] += bool(pending)
                figure["slowest s"] = round(max(figure["slowest s"], seconds), 2)
                figure["row s"] = round(max(figure["row s"], time.monotonic() - started), 1)
                if told and told[0]:
                    told = ": ".join(part for part in told if part)
                    figure[told] = figure.get(told, 0) + 1
                print(f"{kind}, {name}, try {attempt + 1}: "
                      f"{'ok' if not problems else problems} ({seconds:.2f} s)",
                      file=sys.stderr, flush=True)
                if problems:
                    failures.append((name, attempt, problems))
        for name, figure in figures.items():
            print(f"{kind}, {name}: {figure} of {self.tries}", file=sys.stderr, flush=True)
        self.assertEqual(failures, [])

    def test_a_display_lost_in_every_phase_ends_every_try(self):
        def try_row(work, row):
            problems, seconds, ended_first, pending = lose_the_display_in_phase(work, *row)
            return problems, seconds, ended_first, pending, None

        self.soak("display lost", [(command, phase) for command in ("record", "serve")
                                   for phase in PHASES
                                   if command == "serve" or phase not in SERVE_ONLY_PHASES],
                  try_row)

    def test_every_stop_signal_row_holds_in_every_try(self):
        def try_row(work, row):
            problems, _, ended_first, pending, told = signal_in_phase(work, *row)
            return problems, 0.0, ended_first, pending, told

        self.soak("signal", SIGNAL_ROWS, try_row)

    def test_a_killed_muxer_fails_every_try(self):
        def try_row(work, row):
            problems, pending, told = kill_the_muxer_in_phase(work, *row)
            return problems, 0.0, False, pending, told

        self.soak("muxer killed", MUXER_ROWS, try_row)


def record_with_its_muxer(test, work, name, seconds):
    """Starts `record` of xclock to `work`/`name` for `seconds` (standard error to
    `work`/stderr, logs in `work`) and returns the process and its muxer processes once the
    muxer runs; `test` checks there is exactly one and kills the process at its end."""
    env = dict(os.environ, TOLVAR_RECORDER_LOG_DIR=work, NO_COLOR="1")
    env.pop("SPDLOG_LEVEL", None)
    with open(os.path.join(work, "stderr"), "wb") as stderr:
        process = subprocess.Popen(
            [EXE, "record", os.path.join(work, name), "--window-exe", "xclock", "--seconds",
             str(seconds)], stdout=subprocess.PIPE, stderr=stderr, env=env, cwd=work)
    test.addCleanup(process.kill)
    end = time.monotonic() + 120
    while not muxer_pids(process.pid) and time.monotonic() < end:
        time.sleep(0.05)
    muxers = muxer_pids(process.pid)
    test.assertEqual(len(muxers), 1)
    return process, muxers


def muxer_pids(parent):
    """The obs-ffmpeg-mux processes started (through a shell) by process `parent`."""
    shells = set(children_of(parent))
    return [pid for pid, name, ppid, _ in live_processes()
            if name == b"obs-ffmpeg-mux" and ppid in shells]


class HonestFileRecordings(unittest.TestCase):
    """File recordings through `serve`: a recording is reported saved only when its file holds
    it."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tolvar-honest-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])
        # The recorder runs in the test's folder, so whatever a path could make a shell do
        # would show there; its private runtime folder is the test's too.
        self.runtime = os.path.join(self.work, "runtime")
        os.mkdir(self.runtime, 0o700)
        # Standard error is read as it comes: the encoder chatter of several recordings would
        # fill a pipe nobody reads.
        self.server = Server(self.work, watch_stderr=True, cwd=self.work,
                             env_extra={"XDG_RUNTIME_DIR": self.runtime})
        self.addCleanup(self.server.kill)
        self.server.wait_listening()
        self.client = self.server.connect()
        self.seen = 0  # events of self.client.events already taken
        self.number = 0

    def next_event(self, deadline):
        while self.seen >= len(self.client.events):
            self.client.sock.settimeout(max(0.1, deadline - time.monotonic()))
            message = self.client.read_message()
            self.assertIsNotNone(message, "connection closed")
            self.client.events.append(message)
        self.seen += 1
        return self.client.events[self.seen - 1].get("event")

    def events_until(self, recording, kinds, deadline_s=120):
        """This recording's events up to the first of `kinds` (that one last)."""
        deadline = time.monotonic() + deadline_s
        taken = []
        while True:
            envelope = self.next_event(deadline)
            if envelope is None:
                continue
            (kind, body), = envelope["event"].items()
            if body.get("recording") != recording:
                continue
            taken.append((kind, body))
            if kind in kinds:
                return taken

    def start(self, path, fmt="matroska"):
        """Prepares and starts a recording of xclock to `path`; returns its id."""
        self.number += 1
        recording = f"r{self.number}"
        settings = recording_settings(path)
        settings["output"]["format"] = fmt
        prepared = self.client.request({"prepare_scene": {"settings": settings}})
        self.assertIn("scene_prepared", prepared, prepared)
        started = self.client.request({"start_recording": {"recording": recording}})
        self.assertIn("recorder_state", started, started)
        return recording

    def stop(self, recording):
        """Stops `recording` and returns its completion record."""
        self.client.request({"stop_recording": {"recording": recording}})
        self.events_until(recording, ("recording_stopped", "encoder_error"))
        snapshot = self.client.request("get_recorder_snapshot")["recorder_state"]["snapshot"]
        self.assertEqual(snapshot["last_completed"]["recording"], recording)
        return snapshot["last_completed"]["completion"]

    def record(self, path, seconds=1.5):
        """A short recording to `path` that must complete as stopped."""
        recording = self.start(path)
        self.events_until(recording, ("recording_first_packet",))
        time.sleep(seconds)
        completion = self.stop(recording)
        self.assertIn("stopped", completion, (path, completion))

    def assert_failed_within_one_tick(self, events, message_pattern):
        """The recording ended with an encoder_error matching `message_pattern`, with at most one
        periodic statistics tick (and the final one of the completion) before it."""
        kind, body = events[-1]
        self.assertEqual(kind, "encoder_error", events)
        self.assertRegex(body["message"], message_pattern)
        self.assertLessEqual([k for k, _ in events].count("recording_stats"), 2, events)
        self.assertNotIn("recording_stopped", [k for k, _ in events])
        snapshot = self.client.request("get_recorder_snapshot")["recorder_state"]["snapshot"]
        self.assertIn("configured", snapshot["activity"])
        self.assertEqual(snapshot["last_completed"]["completion"]["failed"]["message"],
                         body["message"])

    def test_a_muxer_that_fails_or_a_file_that_goes_fails_the_recording(self):
        folder = os.path.join(self.work, "out")
        os.mkdir(folder)
        # Debian's ffmpeg writes no AV1 into MOV or FLV: the muxer exits at once.
        for fmt, name in (("mov", "clip.mov"), ("flv", "clip.flv")):
            with self.subTest(fmt):
                recording = self.start(os.path.join(folder, name), fmt)
                events = self.events_until(recording, ("encoder_error", "recording_stopped"))
                self.assert_failed_within_one_tick(
                    events, "^the muxer process exited with status [1-9][0-9]*$")
                # Nothing but the final statistics of the completion came before the failure.
                self.assertLessEqual([k for k, _ in events].count("recording_stats"), 1, events)
        with self.subTest("killed muxer"):
            recording = self.start(os.path.join(folder, "killed.mkv"))
            self.events_until(recording, ("recording_first_packet",))
            muxers = muxer_pids(self.server.process.pid)
            self.assertEqual(len(muxers), 1)
            os.kill(muxers[0], signal.SIGKILL)
            events = self.events_until(recording, ("encoder_error", "recording_stopped"))
            self.assert_failed_within_one_tick(events, "^the muxer process exited with status 137$")
        with self.subTest("deleted folder"):
            gone = os.path.join(self.work, "gone")
            os.mkdir(gone)
            recording = self.start(os.path.join(gone, "deleted.mkv"))
            self.events_until(recording, ("recording_first_packet",))
            subprocess.run(["rm", "-rf", gone], check=True)
            events = self.events_until(recording, ("encoder_error", "recording_stopped"))
            self.assert_failed_within_one_tick(events, "^the recording's file is gone$")
        with self.subTest("recorder ready again"):
            self.record(os.path.join(folder, "after.mkv"))
            self.assertGreater(frames_and_duration(os.path.join(folder, "after.mkv"))[0], 10)


    def test_every_name_a_client_may_send_is_recorded_under_exactly_that_name(self):
        folder = os.path.join(self.work, "out $(touch folder-marker) `touch tick` \"q\"")
        os.mkdir(folder)
        names = ["plain.mkv", "quote\"d.mkv", "$HOME.mkv", "${PATH}x.mkv",
                 "$(touch marker).mkv", "`touch backtick-marker`.mkv", "back\\slash\\$x.mkv",
                 "sp ace.mkv", "new\nline.mkv", "-leading-dash.mkv", ";&|*?.mkv",
                 "caf\u00e9 \u6f22\u5b57.mkv", "file:colon.mkv", "~tilde.mkv"]
        # A dangling link at the path: the recording is written where it points, the link
        # stays a link.
        os.symlink("linked-target.mkv", os.path.join(folder, "dangling.mkv"))
        for name in names + ["dangling.mkv"]:
            with self.subTest(name=name):
                path = os.path.join(folder, name)
                self.record(path)
                frames, duration = frames_and_duration(path)
                self.assertGreater(frames, 10, name)
                self.assertGreater(duration, 1.0, name)
        self.assertTrue(os.path.islink(os.path.join(folder, "dangling.mkv")))
        self.assertEqual(os.readlink(os.path.join(folder, "dangling.mkv")), "linked-target.mkv")
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted(names + ["dangling.mkv", "linked-target.mkv"]))
        # Nothing in a path ran, and each private folder the muxer wrote through went with its
        # prepared scene: only the last scene's is left.
        self.assertEqual(sorted(os.listdir(self.work)),
                         sorted(["logs", "obs-config", "out $(touch folder-marker) `touch tick` "
                                 "\"q\"", "rec.sock", "runtime"]))
        self.assertEqual(len(os.listdir(self.runtime)), 1, os.listdir(self.runtime))


def kernel_keeps_reaped_status():
    """Linux keeps a reaped child's status for its pidfd from 6.15 on: there the recorder
    learns how a muxer ended even when libobs reaped it first."""
    major, minor = (int(part) for part in re.match(r"(\d+)\.(\d+)", os.uname().release).groups())
    return (major, minor) >= (6, 15)


def video_frames(path):
    """How many video frames ffprobe reads from `path`; 0 when it cannot read the file."""
    try:
        return frames_and_duration(path)[0]
    except (AssertionError, IndexError, KeyError, ValueError):
        return 0


# A failure that the finished file itself explains: ffprobe must read no video frame from it.
FILE_FAULT = re.compile(r"^the recording's file (is not playable: .+|holds no video frames|"
                        r"holds no video stream|is empty|is gone)$")


class StopsLeavePlayableFiles(unittest.TestCase):
    """Every way of ending a file recording, soon or later after its start: a completion that
    says `stopped` has a file that plays, any other says why not, and the recorder records
    again. TOLVAR_STOP_TABLE_TRIES (default 1) runs each row that many times and prints how
    each row ended."""

    DELAYS_MS = (0, 50, 100, 300, 1000)
    FORMATS = (("mp4", "mp4"), ("matroska", "mkv"), ("fragmented_mp4", "mp4"))

    def setUp(self):
        self.tries = int(os.environ.get("TOLVAR_STOP_TABLE_TRIES", "1"))
        self.work = tempfile.mkdtemp(prefix="tolvar-stops-")
        # TOLVAR_KEEP_SCRATCH keeps the files and every session's logs for a look after a
        # long run that failed.
        if os.environ.get("TOLVAR_KEEP_SCRATCH"):
            print(f"\n{self.id()}: scratch folder {self.work}", file=sys.stderr, flush=True)
        else:
            self.addCleanup(subprocess.run, ["rm", "-rf", self.work])
        self.figures = {}  # (end, format, delay) -> {outcome: count}

    def tearDown(self):
        if self.figures:
            lines = [f"{end:15} {fmt:15} {delay:5} ms: " +
                     ", ".join(f"{outcome} {count}" for outcome, count in sorted(seen.items()))
                     for (end, fmt, delay), seen in sorted(self.figures.items())]
            print(f"\n{self.id()}: outcomes over {self.tries} tries\n" + "\n".join(lines),
                  file=sys.stderr, flush=True)

    def serve(self, name):
        work = os.path.join(self.work, name)
        os.mkdir(work)
        server = Server(work, watch_stderr=True)
        self.addCleanup(server.kill)
        server.wait_listening()
        return server, server.connect()

    def begin(self, client, recording, fmt, path, delay_ms):
        settings = recording_settings(path, file_format=fmt)
        prepared = client.request({"prepare_scene": {"settings": settings}})
        self.assertIn("scene_prepared", prepared, prepared)
        started = client.request({"start_recording": {"recording": recording}})
        self.assertIn("recorder_state", started, (recording, started))
        time.sleep(delay_ms / 1000)

    @staticmethod
    def seen_completion(client, recording):
        """(kind, body) of the recording's completion event among those the client has
        read, or None."""
        for message in client.events:
            event = message.get("event", {}).get("event", {})
            for kind in ("recording_stopped", "encoder_error"):
                if event.get(kind, {}).get("recording") == recording:
                    return kind, event[kind]
        return None

    @staticmethod
    def completion_event(client, recording, deadline_s=180):
        """(kind, body) of the recording's completion event; None when the connection
        closes first."""
        end = time.monotonic() + deadline_s
        while True:
            seen = StopsLeavePlayableFiles.seen_completion(client, recording)
            if seen is not None:
                return seen
            client.sock.settimeout(max(0.1, end - time.monotonic()))
            message = client.read_message()
            if message is None:
                return None
            client.events.append(message)

    def judge(self, key, path, completion, forced):
        """Checks one completion record against its file and counts it."""
        row = f"{key[0]} {key[1]} {key[2]} ms"
        if "stopped" in completion:
            self.assertEqual(completion["stopped"]["forced"], forced, (row, completion))
            self.assertGreaterEqual(video_frames(path), 1, (row, "reported stopped", path))
            outcome = "stopped"
        else:
            message = completion["failed"]["message"]
            self.assertTrue(message, (row, completion))
            if FILE_FAULT.match(message):
                self.assertEqual(video_frames(path), 0, (row, "failed though it plays", message))
                # The user's file stays where it was, whatever it holds.
                if not message.endswith("is gone"):
                    self.assertTrue(os.path.exists(path), (row, message))
            outcome = f"failed: {message}"
        seen = self.figures.setdefault(key, {})
        seen[outcome] = seen.get(outcome, 0) + 1
        if self.tries > 1:
            print(f"{row}: {outcome}", file=sys.stderr, flush=True)

    def test_stop_and_force_stop_at_any_moment_end_in_a_file_that_plays_or_a_failure(self):
        server, client = self.serve("session")
        number = 0
        for _ in range(self.tries):
            for end in ("stop", "stop+force"):
                for fmt, ext in self.FORMATS:
                    for delay in self.DELAYS_MS:
                        number += 1
                        recording = f"r{number}"
                        path = os.path.join(self.work, f"{recording}.{ext}")
                        self.begin(client, recording, fmt, path, delay)
                        stopped = client.request({"stop_recording": {"recording": recording}})
                        self.assertIn("recorder_state", stopped, (recording, stopped))
                        forced = False
                        if end == "stop+force":
                            answer = client.request({"force_stop_recording":
                                                     {"recording": recording}})
                            self.assertIn("recorder_state", answer, (recording, answer))
                            # Forced only when the drain was still running at the command.
                            done = answer["recorder_state"]["snapshot"].get("last_completed")
                            forced = not (done and done["recording"] == recording)
                        self.assertIsNotNone(self.completion_event(client, recording), recording)
                        snapshot = client.request("get_recorder_snapshot")
                        completed = snapshot["recorder_state"]["snapshot"]["last_completed"]
                        self.assertEqual(completed["recording"], recording)
                        self.judge((end, fmt, delay), path, completed["completion"], forced)
        # After every kind of end the recorder still makes a whole recording.
        path = os.path.join(self.work, "after.mkv")
        self.begin(client, "after", "matroska", path, 1500)
        client.request({"stop_recording": {"recording": "after"}})
        self.assertEqual(self.completion_event(client, "after")[0], "recording_stopped")
        self.assertGreater(video_frames(path), 10)
        self.assertEqual(client.request("shutdown"), "ack")
        self.assertEqual(server.finish()[0], 0)

    def test_shutdown_at_any_moment_ends_in_a_file_that_plays_or_a_failure(self):
        # `shutdown` ends the process: one serve run per row.
        for attempt in range(self.tries):
            for fmt, ext in self.FORMATS:
                for delay in self.DELAYS_MS:
                    name = f"shutdown-{attempt}-{fmt}-{delay}"
                    server, client = self.serve(name)
                    path = os.path.join(self.work, f"{name}.{ext}")
                    self.begin(client, "r1", fmt, path, delay)
                    self.assertEqual(client.request("shutdown"), "ack")
                    # The completion came before the answer.
                    kind, body = self.seen_completion(client, "r1") or (None, {})
                    self.assertIsNotNone(kind, (name, "no completion before the ack"))
                    code, _, err = server.finish()
                    self.assertEqual(code, 0, err[-2000:])
                    completion = ({"stopped": {"forced": body["forced"]}}
                                  if kind == "recording_stopped"
                                  else {"failed": {"message": body["message"]}})
                    self.judge(("shutdown", fmt, delay), path, completion, False)


def mp4_top_boxes(path):
    """The types of an MP4 file's top-level boxes, in order."""
    boxes = []
    with open(path, "rb") as f:
        while len(head := f.read(8)) == 8:
            size, kind = struct.unpack(">I4s", head)
            boxes.append(kind.decode("latin-1"))
            if size == 1:
                size = struct.unpack(">Q", f.read(8))[0] - 8
            elif size < 8:
                break
            f.seek(size - 8, os.SEEK_CUR)
    return boxes


class FragmentedMp4StopsEarly(unittest.TestCase):
    """A fragmented MP4 stopped before its first fragment is complete (the first keyframe
    interval) is a whole fragmented file every time. The muxer used to hang in about 4 such
    stops of 10 on an idle machine, leaving an empty file after the drain's bound."""

    def test_every_early_stop_leaves_a_fragmented_file_that_plays(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, watch_stderr=True)
            self.addCleanup(server.kill)
            # A hung muxer would hold the recorder's standard error open after its kill.
            self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL)
                                     for pid in muxer_pids(server.process.pid)])
            server.wait_listening()
            client = server.connect()
            rows = [(delay_ms, attempt) for delay_ms in (300, 1000) for attempt in range(6)]
            for number, (delay_ms, attempt) in enumerate(rows, 1):
                row = f"stop at {delay_ms} ms, try {attempt + 1}"
                recording = f"r{number}"
                path = os.path.join(work, f"{recording}.mp4")
                settings = recording_settings(path, file_format="fragmented_mp4")
                self.assertIn("scene_prepared",
                              client.request({"prepare_scene": {"settings": settings}}))
                client.request({"start_recording": {"recording": recording}})
                time.sleep(delay_ms / 1000)
                client.request({"stop_recording": {"recording": recording}})
                # Well inside the drain's 60 s bound: a hung muxer shows as no completion.
                try:
                    completion = StopsLeavePlayableFiles.completion_event(client, recording,
                                                                          deadline_s=45)
                except TimeoutError:
                    completion = None
                self.assertIsNotNone(completion, (row, "no completion within 45 s"))
                kind, body = completion
                self.assertEqual(kind, "recording_stopped", (row, body))
                self.assertGreaterEqual(video_frames(path), 1, row)
                self.assertEqual(mp4_top_boxes(path)[:3], ["ftyp", "moov", "moof"], row)
            self.assertEqual(client.request("shutdown"), "ack")


def start_with_a_held_muxer(test, server, client, path):
    """Prepares a matroska recording `r1` to `path` and starts it; once its first packet is
    out, holds its one muxer (SIGSTOP), which is killed at the test's end. Returns the muxer's
    pid."""
    settings = recording_settings(path, file_format="matroska")
    test.assertIn("scene_prepared", client.request({"prepare_scene": {"settings": settings}}))
    client.request({"start_recording": {"recording": "r1"}})
    client.wait_event("recording_first_packet", deadline_s=120)
    held = []
    hold_the_muxer(server.process, held)
    test.addCleanup(subprocess.run, ["kill", "-KILL", *map(str, held)], capture_output=True)
    test.assertEqual(len(held), 1, held)
    return held[0]


class MuxerDiesInTheDrain(unittest.TestCase):
    """A muxer held (SIGSTOP) while the recording drains and then killed leaves a file
    without its index, or cut short: the recording is failed, never saved.
    TOLVAR_HELD_MUXER_TRIES (default 1) runs the held-then-killed cases that many times."""

    def setUp(self):
        self.tries = int(os.environ.get("TOLVAR_HELD_MUXER_TRIES", "1"))

    HELD_KILLED = re.compile(r"^(the muxer process exited with status 137|"
                             r"the recording's file is not playable: moov atom not found)$")

    def test_serve_reports_the_recording_failed(self):
        formats = [("mp4", "mp4")]
        # A cut matroska file plays: only the muxer's status tells, which the kernel keeps
        # for a muxer libobs reaped first only from 6.15 on.
        if kernel_keeps_reaped_status():
            formats.append(("matroska", "mkv"))
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, watch_stderr=True)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = server.connect()
            rows = [(attempt, fmt, ext) for attempt in range(self.tries) for fmt, ext in formats]
            for number, (attempt, fmt, ext) in enumerate(rows, 1):
                with self.subTest(fmt=fmt, attempt=attempt):
                    recording = f"r{number}"
                    path = os.path.join(work, f"held-{number}.{ext}")
                    settings = recording_settings(path, file_format=fmt)
                    self.assertIn("scene_prepared",
                                  client.request({"prepare_scene": {"settings": settings}}))
                    client.request({"start_recording": {"recording": recording}})
                    client.wait_event("recording_first_packet", deadline_s=120)
                    time.sleep(1)
                    muxers = muxer_pids(server.process.pid)
                    self.assertEqual(len(muxers), 1)
                    os.kill(muxers[0], signal.SIGSTOP)
                    client.request({"stop_recording": {"recording": recording}})
                    time.sleep(2.5)
                    os.kill(muxers[0], signal.SIGKILL)
                    kind, body = StopsLeavePlayableFiles.completion_event(client, recording)
                    self.assertEqual(kind, "encoder_error", body)
                    self.assertRegex(body["message"], self.HELD_KILLED)
                    if fmt == "matroska":
                        self.assertEqual(body["message"],
                                         "the muxer process exited with status 137")
            # And the recorder records again.
            path = os.path.join(work, "after.mkv")
            settings = recording_settings(path, file_format="matroska")
            client.request({"prepare_scene": {"settings": settings}})
            client.request({"start_recording": {"recording": "after"}})
            client.wait_event("recording_first_packet", deadline_s=120)
            time.sleep(1)
            client.request({"stop_recording": {"recording": "after"}})
            kind, _ = StopsLeavePlayableFiles.completion_event(client, "after")
            self.assertEqual(kind, "recording_stopped")
            self.assertGreater(video_frames(path), 10)
            self.assertEqual(client.request("shutdown"), "ack")

    def test_a_muxer_that_never_finishes_is_ended_and_the_recording_fails(self):
        # A muxer that hangs (seen under load: stuck in a futex wait) keeps libobs's stop
        # waiting for good; held here, it is never resumed.
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, watch_stderr=True)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = server.connect()
            start_with_a_held_muxer(self, server, client, os.path.join(work, "hung.mkv"))
            client.request({"stop_recording": {"recording": "r1"}})
            kind, body = StopsLeavePlayableFiles.completion_event(client, "r1", deadline_s=240)
            self.assertEqual(kind, "encoder_error", body)
            self.assertEqual(body["message"],
                             "the muxer process did not finish the file within 60 s of the stop")
            # Once its muxer is gone libobs ends the stop itself: nothing was force-stopped.
            snapshot = client.request("get_recorder_snapshot")["recorder_state"]["snapshot"]
            self.assertFalse(snapshot["last_completed"]["completion"]["failed"]["forced"])
            path = os.path.join(work, "after.mkv")
            settings = recording_settings(path, file_format="matroska")
            self.assertIn("scene_prepared",
                          client.request({"prepare_scene": {"settings": settings}}))
            client.request({"start_recording": {"recording": "after"}})
            client.wait_event("recording_first_packet", deadline_s=120)
            time.sleep(1)
            client.request({"stop_recording": {"recording": "after"}})
            kind, _ = StopsLeavePlayableFiles.completion_event(client, "after")
            self.assertEqual(kind, "recording_stopped")
            self.assertGreater(video_frames(path), 10)
            self.assertEqual(client.request("shutdown"), "ack")

    def test_record_ends_with_the_failure(self):
        for attempt in range(self.tries):
            with self.subTest(attempt=attempt), tempfile.TemporaryDirectory() as work:
                process, muxers = record_with_its_muxer(self, work, "held.mp4", 3)
                # Held from shortly before the stop, killed well into the drain.
                time.sleep(2.5)
                os.kill(muxers[0], signal.SIGSTOP)
                time.sleep(3)
                os.kill(muxers[0], signal.SIGKILL)
                out, _ = process.communicate(timeout=300)
                with open(os.path.join(work, "stderr"), "rb") as f:
                    err = f.read().decode()
                self.assertEqual(process.returncode, 1, err)
                self.assertNotIn(b"recording saved to", out)
                failure = re.search(r"^Error: recording failed: (.*)$", err, re.MULTILINE)
                self.assertIsNotNone(failure, err)
                self.assertRegex(failure.group(1), self.HELD_KILLED)


class MuxerOutlivesTheRecorder(unittest.TestCase):
    """The muxer libobs starts inherits none of the recorder's descriptors: a recorder that
    dies while its muxer lives on (hung, here held) leaves its client's connection closed and
    its pipe name free for the next recorder."""

    def test_a_killed_recorder_frees_its_connection_and_pipe_name_though_its_muxer_lives(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, watch_stderr=True)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = server.connect()
            muxer = start_with_a_held_muxer(self, server, client, os.path.join(work, "r.mkv"))
            held = [os.readlink(f"/proc/{muxer}/fd/{fd}") for fd in os.listdir(f"/proc/{muxer}/fd")]
            self.assertEqual([fd for fd in held if fd.startswith("socket:")], [], held)
            server.process.kill()
            server.process.wait(timeout=60)
            # The client learns at once that no answer will come.
            client.sock.settimeout(30)
            self.assertIsNone(client.read_message())
            # A recorder started in its place takes the same pipe name and answers.
            # (The old socket file is there until the new recorder replaces it: listening
            # shows only as a connection.)
            again = Server(work, watch_stderr=True)
            self.addCleanup(again.kill)
            end = time.monotonic() + 120
            while True:
                self.assertIsNone(again.process.poll(), again.err[-2000:])
                try:
                    self.assertEqual(again.connect().request("ping"), "pong")
                    break
                except (ConnectionRefusedError, FileNotFoundError):
                    self.assertLess(time.monotonic(), end, "the new recorder never listened")
                    time.sleep(0.1)


class RecordUtilityFailures(unittest.TestCase):
    """TOLVAR_RECORD_FAILURE_TRIES (default 1) runs the killed-muxer case that many times."""

    def test_a_killed_muxer_ends_the_utility_with_the_failure(self):
        for attempt in range(int(os.environ.get("TOLVAR_RECORD_FAILURE_TRIES", "1"))):
            with self.subTest(attempt=attempt), tempfile.TemporaryDirectory() as work:
                process, muxers = record_with_its_muxer(self, work, "killed.mp4", 8)
                time.sleep(1)
                os.kill(muxers[0], signal.SIGKILL)
                out, _ = process.communicate(timeout=300)
                with open(os.path.join(work, "stderr"), "rb") as f:
                    err = f.read()
                self.assertEqual(process.returncode, 1, err)
                self.assertNotIn(b"recording saved to", out)
                self.assertIn(
                    b"Error: recording failed: the muxer process exited with status 137\n", err)

    def test_record_saves_under_exactly_the_bytes_it_was_given(self):
        # Not UTF-8, and with text a shell would run or rewrite.
        with tempfile.TemporaryDirectory() as work:
            name = b"caf\xe9 $(touch marker) `touch tick` \"q\" \\.mp4"
            path = os.path.join(os.fsencode(work), name)
            env = dict(os.environ, TOLVAR_RECORDER_LOG_DIR=os.path.join(work, "logs"),
                       NO_COLOR="1")
            env.pop("SPDLOG_LEVEL", None)
            result = subprocess.run(
                [os.fsencode(EXE), b"record", name, b"--window-exe", b"xclock", b"--seconds",
                 b"2"], capture_output=True, env=env, cwd=work, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.endswith(b"\nrecording saved to " + path + b"\n"),
                            result.stdout)
            self.assertEqual(set(os.listdir(os.fsencode(work))), {b"logs", name})
            frames, duration = frames_and_duration(path)
            self.assertGreater(frames, 10)
            self.assertGreaterEqual(duration, 1.5)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    program = unittest.main(exit=False)
    # ctest counts this file as one test that passed: name each skip in the form the test
    # command's closing summary collects.
    for skipped, reason in program.result.skipped:
        print(f"[  SKIPPED ] {skipped.id().removeprefix('__main__.')}: {reason}", flush=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)
