#!/usr/bin/env python3
"""The service and its protocol: a session from hello to shutdown, refused lines and
tokens, a second instance on the same socket, and what else ends serve.
"""
import os
import subprocess
import tempfile
import unittest

import common
from common import (log_lines, recording_settings, run, Server)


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
            common.wait_ended(parent, 60, "the parent killed with SIGKILL")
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


if __name__ == "__main__":
    common.main()
