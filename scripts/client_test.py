#!/usr/bin/env python3
"""Tests of scripts/client.py against a scripted stand-in for `tolvar-recorder serve` on a
Unix socket: waits between commands, events awaited by name, a connection that closes.

    python3 scripts/client_test.py
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "client.py")
TOKEN = "t0ken"


def event(name, revision):
    return {"event": {"epoch": "0" * 32, "revision": revision, "event": {name: {}}}}


class StandIn:
    """Greets, takes the token and answers each request by its command's name:
    - `late_event`: answers, then 0.3 s later sends the event `recording_stopped`;
    - `early_event`: sends `recording_stopped` first, then answers;
    - `answer_then_close`: answers, then closes the connection 0.2 s later;
    - any other: answers at once with the body {"ok": NAME}."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "stand-in.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            lines = conn.makefile("rb")

            def send(message):
                conn.sendall(json.dumps(message).encode() + b"\n")

            send({"hello": {"protocol": 1}})
            assert json.loads(lines.readline()) == {"authenticate": {"token": TOKEN}}
            revision = 0
            for line in lines:
                request = json.loads(line)["request"]
                name = request["command"]
                answer = {"response": {"id": request["id"], "body": {"ok": name}}}
                if name == "early_event":
                    revision += 1
                    send(event("recording_stopped", revision))
                send(answer)
                if name == "late_event":
                    time.sleep(0.3)
                    revision += 1
                    send(event("recording_stopped", revision))
                if name == "answer_then_close":
                    time.sleep(0.2)
                    return

    def close(self):
        self.listener.close()
        self.thread.join(timeout=10)


def summary(stdout):
    """Each printed line as a short name: hello, response N, event NAME."""
    names = []
    for line in stdout.splitlines():
        message = json.loads(line)
        if "hello" in message:
            names.append("hello")
        elif "response" in message:
            names.append(f"response {message['response']['id']}")
        else:
            names.append("event " + next(iter(message["event"]["event"])))
    return names


class Client(unittest.TestCase):
    CASES = [
        # (what, commands, code, printed lines, standard error)
        ("a wait before the first command", ["sleep:0.3", "get_recorder_snapshot"], 0,
         ["hello", "response 2"], ""),
        ("waits between and after commands", ["ping", "sleep:0.2", "get_version", "sleep:0.2"],
         0, ["hello", "response 1", "response 3"], ""),
        ("an event during a wait is printed as it comes",
         ["late_event", "sleep:1", "ping"], 0,
         ["hello", "response 1", "event recording_stopped", "response 3"], ""),
        ("an awaited event that comes after the answer",
         ["late_event", "wait:recording_stopped", "ping"], 0,
         ["hello", "response 1", "event recording_stopped", "response 3"], ""),
        ("an awaited event that came before the answer",
         ["early_event", "wait:recording_stopped", "ping"], 0,
         ["hello", "event recording_stopped", "response 1", "response 3"], ""),
        ("the connection closes during a wait", ["answer_then_close", "sleep:30", "ping"], 1,
         ["hello", "response 1"], "connection closed\n"),
        ("the connection closes awaiting an event",
         ["answer_then_close", "wait:recording_stopped"], 1, ["hello", "response 1"],
         "connection closed\n"),
    ]

    def test_command_lists(self):
        for what, commands, code, printed, stderr in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                stand_in = StandIn(folder)
                self.addCleanup(stand_in.close)
                started = time.monotonic()
                result = subprocess.run([sys.executable, CLIENT, stand_in.path, TOKEN, *commands],
                                        capture_output=True, text=True, timeout=60)
                took = time.monotonic() - started
                self.assertEqual((result.returncode, result.stderr), (code, stderr))
                self.assertEqual(summary(result.stdout), printed)
                # An awaited event ends its wait when it comes (not after 120 s), a closed
                # connection ends a sleep at once (not after 30 s).
                self.assertLess(took, 15, what)


if __name__ == "__main__":
    unittest.main()
