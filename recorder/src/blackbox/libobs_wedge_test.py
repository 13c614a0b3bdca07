#!/usr/bin/env python3
"""Black-box test of the tolvar-recorder executable when libobs stops answering: the OBS
thread is stopped with ptrace in the middle of a recording. Run inside the display harness:

    scripts/with-display.sh python3 recorder/src/libobs_wedge_test.py build/recorder/tolvar-recorder
"""
import ctypes
import errno
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EXE = None  # set from the command line

# The bound the test gives the recorder for a wait on libobs, in seconds: well past the
# slowest call seen under heavy load (about 3 s), so that only the held thread passes it.
BOUND_S = 10
OBS_THREAD = "lumbra-obs-runt"  # "lumbra-obs-runtime" as Linux keeps it (15 bytes)

PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
LIBC.ptrace.restype = ctypes.c_long


def recording_settings(path):
    """Window capture of xclock with desktop audio, recorded as Matroska to `path`."""
    return {
        "target": {"kind": "window", "source_name": "window-capture",
                   "window": {"title": "", "class": "", "exe": "xclock"}, "method": "auto",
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
        "output": {"kind": "file", "path": path, "format": "matroska"},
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
        self.messages = []  # everything read that was not a response asked for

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

    def send_request(self, command):
        request_id = self.next_id
        self.next_id += 1
        self.send({"request": {"id": request_id, "command": command}})
        return request_id

    def request(self, command):
        """Sends one request; returns its response body, keeping what came meanwhile."""
        request_id = self.send_request(command)
        while True:
            message = self.read_message()
            if message is None:
                raise AssertionError(f"connection closed before the response to {command}")
            if "response" in message and message["response"]["id"] == request_id:
                return message["response"]["body"]
            self.messages.append(message)

    def read_to_end(self):
        """Every message until the recorder closes the connection."""
        while (message := self.read_message()) is not None:
            self.messages.append(message)
        return self.messages

    def close(self):
        self.sock.close()


class Serve:
    """`tolvar-recorder serve` with a short libobs bound, its standard error read as it comes,
    its private folders in a runtime folder of the test's own."""

    def __init__(self, work):
        self.socket_path = os.path.join(work, "rec.sock")
        self.runtime = os.path.join(work, "runtime")
        os.mkdir(self.runtime, 0o700)
        env = dict(os.environ)
        env.pop("SPDLOG_LEVEL", None)
        env.update({"NO_COLOR": "1", "TOLVAR_RECORDER_LOG_DIR": os.path.join(work, "logs"),
                    "XDG_RUNTIME_DIR": self.runtime,
                    "TOLVAR_LIBOBS_ANSWER_BOUND_SECS": str(BOUND_S)})
        self.process = subprocess.Popen(
            [EXE, "serve", "--pipe-name", self.socket_path, "--module-config-dir",
             os.path.join(work, "obs-config")],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.err = b""
        self.err_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read_err, daemon=True)
        self.reader.start()
        self.wedge = None  # the held OBS thread, once the test holds it
        self.process.stdin.write(b"s3cret-token\n")
        self.process.stdin.flush()

    def _read_err(self):
        for line in iter(self.process.stderr.readline, b""):
            with self.err_lock:
                self.err += line

    def stderr(self):
        with self.err_lock:
            return self.err

    def wait_listening(self, timeout_s=120):
        end = time.monotonic() + timeout_s
        while b"ipc: listening" not in self.stderr():
            if self.process.poll() is not None or time.monotonic() > end:
                raise AssertionError(f"serve is not listening: {self.stderr()[-2000:]!r}")
            time.sleep(0.05)

    def connect(self):
        client = Client(self.socket_path)
        assert "hello" in client.read_message()
        client.send({"authenticate": {"token": "s3cret-token"}})
        return client

    def thread_id(self, name):
        task = f"/proc/{self.process.pid}/task"
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/comm") as f:
                    if f.read().strip() == name:
                        return int(tid)
            except FileNotFoundError:
                continue
        raise AssertionError(f"no thread {name} in serve")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        # A held thread's tracer must reap it before the process's own exit can be waited for.
        end = time.monotonic() + 60
        while self.process.poll() is None and time.monotonic() < end:
            if self.wedge is not None:
                self.wedge.reap()
            time.sleep(0.02)


class WedgedObsThread:
    """Holds one thread of a child process stopped under ptrace (PTRACE_SEIZE and
    PTRACE_INTERRUPT), so that it stops exactly there. A traced thread that dies stays a zombie
    until its tracer reaps it, and keeps its process's exit from its parent meanwhile, so
    `reap` must be called while waiting for the process to end."""

    def __init__(self, tid):
        self.tid = tid
        for request in (PTRACE_SEIZE, PTRACE_INTERRUPT):
            if LIBC.ptrace(request, tid, None, None) != 0:
                raise OSError(ctypes.get_errno(), f"ptrace {request:#x} on {tid} failed")
        # The interrupt's stop, reported to the tracer: the thread is held from here on.
        pid, _ = os.waitpid(tid, WALL)
        assert pid == tid

    def reap(self):
        try:
            os.waitpid(self.tid, WALL | os.WNOHANG)
        except ChildProcessError:
            pass


def wait_exit(serve, wedge, timeout_s):
    """The process's exit code once it ended within `timeout_s`, else None."""
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        wedge.reap()
        code = serve.process.poll()
        if code is not None:
            return code
        time.sleep(0.02)
    return None


class LibobsStopsAnswering(unittest.TestCase):
    def test_a_request_gets_internal_the_recording_fails_and_serve_ends_with_code_1(self):
        with tempfile.TemporaryDirectory() as work:
            serve = Serve(work)
            self.addCleanup(serve.kill)
            serve.wait_listening()
            client = serve.connect()
            self.addCleanup(client.close)
            path = os.path.join(work, "wedged.mkv")
            settings = recording_settings(path)
            self.assertIn("settings", client.request(
                {"set_recorder_settings": {"expected_revision": 0, "settings": settings}}))
            self.assertIn("scene_prepared", client.request({"prepare_scene": {"settings": settings}}))
            self.assertIn("recorder_state",
                          client.request({"start_recording": {"recording": "r1"}}))
            end = time.monotonic() + 120
            while not os.path.exists(path) or os.path.getsize(path) < 20000:
                self.assertLess(time.monotonic(), end, "nothing was recorded")
                time.sleep(0.1)

            wedge = serve.wedge = WedgedObsThread(serve.thread_id(OBS_THREAD))
            asked = time.monotonic()
            request_id = client.send_request("get_scene_status")
            code = wait_exit(serve, wedge, BOUND_S + 5)
            waited = time.monotonic() - asked
            self.assertEqual(code, 1, f"after {waited:.1f} s: {serve.stderr()[-3000:]!r}")

            messages = client.read_to_end()
            responses = [m["response"] for m in messages if "response" in m]
            self.assertEqual(responses, [{"id": request_id, "body": {"error": {
                "message": f"libobs stopped answering within {BOUND_S} s",
                "code": "internal"}}}])
            events = [m["event"]["event"] for m in messages if "event" in m]
            failures = [e["encoder_error"] for e in events if "encoder_error" in e]
            self.assertEqual(failures, [{"recording": "r1", "message":
                                         f"libobs stopped answering within {BOUND_S} s"}],
                             events)

            serve.reader.join(30)
            err = serve.stderr()
            self.assertTrue(err.endswith(
                f"Error: libobs stopped answering within {BOUND_S} s\n".encode()), err[-3000:])
            self.assertFalse(os.path.exists(serve.socket_path))
            self.assertEqual([n for n in os.listdir(serve.runtime) if n.startswith("tolvar-")], [])
            self.assertGreater(os.path.getsize(path), 20000)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    program = unittest.main(exit=False)
    for skipped, reason in program.result.skipped:
        print(f"[  SKIPPED ] {skipped.id().removeprefix('__main__.')}: {reason}", flush=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)
