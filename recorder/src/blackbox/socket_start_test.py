#!/usr/bin/env python3
"""Black-box tests of how tolvar-recorder starts: `serve`'s socket accepts from the moment its
file exists, and `record` cancelled by a stop signal before its recording started. Run inside
the display harness:

    scripts/with-display.sh python3 recorder/src/blackbox/socket_start_test.py build/recorder/tolvar-recorder

TOLVAR_SOCKET_START_ROUNDS sets how many times `serve` is started (5 by default; 300 makes
it a soak, best beside load: taskset -c 4-7 scripts/with-load.sh 2 …).
"""
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import common
from common import Launched

CANCELLED = b"recording cancelled before it started\n"


def environment(work):
    env = dict(os.environ)
    env.pop("SPDLOG_LEVEL", None)
    env["NO_COLOR"] = "1"
    env["TOLVAR_RECORDER_LOG_DIR"] = os.path.join(work, "logs")
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, 0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = runtime
    env["TMPDIR"] = runtime
    return env


def connect_the_moment_it_appears(path, process, timeout_s=300):
    """Spins on the socket file and connects as soon as it is there, as a supervisor that
    waits for `[ -S path ]` does. Returns (connected socket or None, why not)."""
    end = time.monotonic() + timeout_s
    spins = 0
    while True:
        try:
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                break
        except FileNotFoundError:
            pass
        spins += 1
        if spins % 1000 == 0 and (process.poll() is not None or time.monotonic() > end):
            return None, f"no socket file (exit {process.poll()})"
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(120)
    try:
        client.connect(path)
    except ConnectionRefusedError:
        client.close()
        return None, "refused"
    return client, None


def start_serve_and_connect_at_once(work):
    """One start of `serve`; returns what went wrong (empty when the eager client was
    accepted, greeted, and serve then ended with code 0 on SIGTERM)."""
    path = os.path.join(work, "rec.sock")
    process = subprocess.Popen(
        [common.EXE, "serve", "--pipe-name", path, "--module-config-dir",
         os.path.join(work, "obs-config")],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        env=environment(work))
    err = []
    reader = threading.Thread(target=lambda: err.append(process.stderr.read()), daemon=True)
    reader.start()
    problems = []
    client = None
    try:
        process.stdin.write(b"s3cret-token\n")
        process.stdin.flush()
        client, why = connect_the_moment_it_appears(path, process)
        if client is None:
            return [why]
        hello = client.recv(4096)
        if not hello.startswith(b'{"hello"'):
            problems.append(f"no hello: {hello!r}")
        process.send_signal(signal.SIGTERM)
        code = process.wait(timeout=120)
        if code != 0:
            problems.append(f"exit {code}")
        leftovers = [name for name in os.listdir(work) if name.startswith(".tolvar-bind-")]
        if leftovers or os.path.exists(path):
            problems.append(f"left behind: {leftovers + ['rec.sock'] * os.path.exists(path)}")
        return problems
    finally:
        if client is not None:
            client.close()
        if process.poll() is None:
            process.kill()
            common.wait_ended(process, 120, "serve killed with SIGKILL")
        reader.join(10)
        process.stdin.close()
        process.stderr.close()
        if problems and err:
            problems.append(err[0][-1500:])


class SocketStart(unittest.TestCase):
    def test_a_client_connecting_the_moment_the_socket_file_exists_is_never_refused(self):
        rounds = int(os.environ.get("TOLVAR_SOCKET_START_ROUNDS", "5"))
        refused = 0
        other = []
        for round_number in range(1, rounds + 1):
            with tempfile.TemporaryDirectory() as work:
                problems = start_serve_and_connect_at_once(work)
            if problems[:1] == ["refused"]:
                refused += 1
            elif problems:
                other.append(problems)
            if problems and rounds > 5:
                # A soak runs for long: each fault shows as it comes.
                print(f"round {round_number}: {problems}", file=sys.stderr, flush=True)
        print(f"serve started {rounds} times: {refused} refused, {len(other)} other problems",
              file=sys.stderr, flush=True)
        self.assertEqual(refused, 0)
        self.assertEqual(other, [])


# (when the signal comes, signal): each before the recording has been started.
CANCEL_ROWS = [
    ("at launch, blocked by the launcher", signal.SIGINT),
    ("before libobs has started", signal.SIGHUP),
    ("before the preparation", signal.SIGINT),
    ("before the preparation", signal.SIGTERM),
]


class RecordCancelled(unittest.TestCase):
    maxDiff = None

    def test_a_stop_signal_before_the_start_cancels_record_and_leaves_nothing(self):
        for moment, number in CANCEL_ROWS:
            with self.subTest(moment=moment, signal=number.name), \
                    tempfile.TemporaryDirectory() as work:
                self.assertEqual(self.cancel(work, moment, number), [])

    def cancel(self, work, moment, number):
        path = os.path.join(work, "cancelled.mp4")
        runtime = environment(work)["XDG_RUNTIME_DIR"]
        launched = Launched(work, ["record", path, "--window-exe", "xclock", "--seconds", "600"],
                            env_extra={"XDG_RUNTIME_DIR": runtime, "TMPDIR": runtime},
                            signals_blocked=moment.startswith("at launch"))
        problems = []
        try:
            if moment == "before libobs has started":
                launched.wait_for("err", b"tolvar-recorder starting")
            elif moment == "before the preparation":
                launched.wait_for("err", b"libobs initialized")
            # SIGINT and SIGHUP as from a terminal, to the whole group; SIGTERM as from a
            # supervisor.
            if number == signal.SIGTERM:
                launched.process.send_signal(number)
            else:
                os.killpg(launched.process.pid, number)
            code = launched.wait_exit(120)
            if code is None:
                return ["hang"]
            if code != 128 + number:
                problems.append(f"exit {code}, wanted {128 + number}")
            if not launched.err.endswith(CANCELLED):
                problems.append(f"no cancel line last: {launched.err[-1500:]!r}")
            if b"Error:" in launched.err or b"recording saved to" in launched.out:
                problems.append(f"told as an end: {launched.out!r} {launched.err[-1500:]!r}")
            if b"signal received; stopping" not in launched.err or \
                    f"signal={number.name}".encode() not in launched.err:
                problems.append("the signal is not logged")
            left = sorted(set(os.listdir(work)) - {"logs", "runtime"})
            if left:
                problems.append(f"left in the folder: {left}")
            runtime_left = os.listdir(os.path.join(work, "runtime"))
            if runtime_left:
                problems.append(f"left in the runtime folder: {runtime_left}")
            return problems
        finally:
            if launched.wait_exit(0.1) is None:
                launched.kill()


if __name__ == "__main__":
    common.main()
