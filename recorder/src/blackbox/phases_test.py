#!/usr/bin/env python3
"""The phase tables: the display lost, a stop signal and a killed muxer meet record and serve
in every phase of their life, each row judged by what a user and a supervisor find. The
interruption soak (scripts/interrupt-soak.sh) runs the same rows many times.
"""
import contextlib
import os
import re
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

import common
from common import (alive, children_of, frames_and_duration, last_stats, Launched, leftovers,
                    LIGHT_FPS, lose_the_display_mid_recording, MUXER_KILLED, PhaseRun, PHASES,
                    playable_and_shorter, private_runtime, PrivateDisplay, SERVE_ONLY_PHASES,
                    Server, start_recording, started_server, thread_stacks, wait_file_opened,
                    with_what_was_left)


# How a display is lost: its X server killed, or the one connection of the recorder's that
# reads the captured window closed by the server, which stays. The second is the first moment
# of the first: the thread reading the window meets the broken connection while the process's
# other connections, the display watch's among them, still stand, as when the server, killed
# on a loaded machine, closes its clients one after the other.
SERVER_KILLED = "server killed"
READER_CUT = "window reader's connection cut"


def lose_the_display_in_phase(work, command, phase, how=SERVER_KILLED):
    """Runs `command` ("record" or "serve") on a private display, loses the display in `phase`
    (`how`) and returns (problems, seconds from the loss to the exit, whether the run had ended
    already, whether the first packet was still to come). A row holds when the process ends
    with code 1 and the display error (at start-up: the lost one, or one it could not open)
    and leaves nothing behind."""
    display = PrivateDisplay()
    runtime = private_runtime(work)
    env = {"DISPLAY": display.name, "XDG_RUNTIME_DIR": runtime, "TMPDIR": runtime}
    run = None
    stacks = "(ended within 10 s of the loss)"
    not_cut = None
    try:
        run = PhaseRun(work, command, env, file_format="matroska",
                       seconds=2 if phase == "completion" else 600,
                       token=b"s3cret-tok" if phase == "token wait" else b"s3cret-token\n")
        run.reach(phase, drain_by="signal" if command == "record" else "shutdown"
                  if phase == "completion" else "stop")
        time.sleep(0.2 if phase in ("capturing", "drain") else 0)
        ended_first = run.launched.process.poll() is not None
        killed_at = time.monotonic()
        if how == SERVER_KILLED:
            display.kill_server()
        elif not display.cut_client(run.launched.pid, "CompositeClientWindow"):
            # Told with what the connections owned and what the log says of the window; the
            # server's end then ends the run.
            not_cut = ("no connection of the recorder's reads the window; its connections "
                       f"own: {display.owned_at_cut}")
            display.kill_server()
        # The display is lost once the server has closed its connections, which a server
        # killed on a loaded machine may take a while to do: the bound counts from then.
        loss_took = time.monotonic() - killed_at
        killed_at = time.monotonic()
        # A bound that finds a hang: libobs's shut-down takes seconds on a loaded machine.
        # What every thread does in a process slow to end is what tells a hang's cause.
        code = run.launched.wait_exit(10)
        if code is None:
            stacks = thread_stacks(run.launched.pid)
            code = run.launched.wait_exit(max(0.0, 60 - (time.monotonic() - killed_at)))
        seconds = time.monotonic() - killed_at
        if code is not None:
            run.read_to_the_end()
    finally:
        if run:
            run.close()
        display.close()
    problems = []
    if not_cut:
        told = [line for line in run.launched.err.decode(errors="replace").splitlines()
                if "window" in line.lower()]
        problems.append(not_cut + "; the log's lines on windows: " + "\n".join(told[-20:]))
    if code is None:
        problems.append("hang: still running 60 s after the display was lost")
    elif ended_first:
        if code != 0:
            problems.append(f"exit {code} before the display was lost")
    else:
        if code != 1:
            problems.append(f"exit {code}")
        # The muxer process shares standard error and may still write after us.
        lost = b"\nError: the X display connection was lost\n" in run.launched.err
        # A display gone before the process first opened it ends its start-up with the error
        # of a display it cannot open; that is the honest end of the start-up row.
        unreachable = phase == "start-up" and re.search(
            rb"\nError: .+\n\nCaused by:\n(.+\n)*? +\d+: cannot open X display \"" +
            re.escape(display.name.encode()) + rb"\"\n", run.launched.err)
        if not lost and not unreachable:
            problems.append(f"no display error ({how} in {loss_took:.2f} s): "
                            f"{run.launched.err[-600:]!r}")
        if lost and b"X display connection lost; stopping" not in run.launched.err:
            problems.append("the loss is not logged")
        if run.connection_left:
            problems.append("the client's connection outlived the process")
    problems = with_what_was_left(
        run, runtime, work, problems,
        f"display-{how.replace(' ', '-')}-{command}-{phase.replace(' ', '-')}", stacks)
    return problems, seconds, ended_first, run.first_packet_pending


# A signal sent while the program still loads, before it can read any, reaches it only when
# its launcher started it with them blocked.
SIGINT_AT_LAUNCH = "SIGINT at launch, blocked by the launcher"
SIGHUP_AT_LAUNCH = "SIGHUP at launch, blocked by the launcher"

# The rows of the stop-signal table: (command, phase, how). A first signal saves what was
# recorded and ends the run with code 0 (record: code 1 with the failure when the recording
# has no frame to save; one before record's start cancels it with code 128 + the signal's
# number and leaves no file); a second one in a drain ends the process at once by its own action;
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
RECORD_CANCELLED = b"recording cancelled before it started\n"

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts",
                       "with-display.sh")


def ctrl_c_under_the_harness(work, env):
    """Ctrl-C to a harness of its own, with servers of its own, run as from a terminal,
    mid-`record`: the file is saved and plays, and the harness's servers are gone."""
    problems = []
    path = os.path.join(work, "signalled.mp4")
    launched = Launched(work, [HARNESS, common.EXE, "record", path, "--window-exe", "xclock",
                               "--seconds", "30"], env, program=["bash"],
                        env_drop=("TOLVAR_HARNESS",))
    try:
        wait_file_opened(path, launched)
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
    # record's own stop must come after its file grows, which a loaded machine may take
    # tens of seconds to begin (15 s were too few at a load of 40 on 8 CPUs).
    run = PhaseRun(work, command, env, seconds=3 if phase == "completion" else
                   40 if phase == "drain" and how != SECOND_SIGNAL else 600,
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
            # Its exit by the signal itself shows it came at once; the bound only finds a hang.
            code = run.end(60)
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
        code = run.end(60 if phase == "token wait" or at_launch else 120)
        if code is None:
            problems.append("hang")
        elif command == "record" and RECORD_CANCELLED in run.launched.err:
            # A signal before the start cancels record: nothing started, nothing left. In the
            # prepare row the signal may also land just after the start was asked for.
            if phase not in ("start-up", "prepare"):
                problems.append(f"cancelled, though its recording had started ({phase})")
            problems += run.judge(128 + number)
            if os.path.exists(run.path):
                problems.append("a cancelled record left a file")
        else:
            if command == "record" and phase == "start-up":
                problems.append(f"not cancelled before its start: {run.launched.err[-1500:]!r}")
            # A recording stopped before its first frame has nothing to save.
            may_fail = command == "record" and phase in ("prepare", "first packet pending")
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
    # record waits out its time even when its recording failed; the drain at its end, and a
    # kill while capturing, come after its file grows, which a loaded machine may take tens
    # of seconds to begin (15 s were too few at a load of 40 on 8 CPUs).
    run = PhaseRun(work, command, env, seconds=600 if drain_by == "signal" else
                   15 if phase == "first packet pending" else 40)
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
    own: code 1 and the display error, nothing left behind."""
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


class DisplayThatStopsReading:
    """An X server of the test's own (a free display number, held by its lock file as X
    servers hold theirs, on an abstract socket) that accepts each connection's setup with one
    24-bit screen and then stops reading: every request sent after the setup meets a closed
    end (EPIPE), as a request does that is sent the moment a killed server has closed its
    connections."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.lock = None
        for number in range(600, 700):
            lock = f"/tmp/.X{number}-lock"
            try:
                fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except FileExistsError:
                continue
            os.write(fd, f"{os.getpid():10d}\n".encode())
            os.close(fd)
            try:
                self.listener.bind(f"\0/tmp/.X11-unix/X{number}")
            except OSError:
                os.unlink(lock)
                continue
            self.lock, self.name = lock, f":{number}"
            break
        if self.lock is None:
            raise AssertionError("no free display number from 600 to 699")
        self.listener.listen(16)
        self.connections = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return  # closed
            self.connections.append(connection)
            with contextlib.suppress(OSError):
                head = self._read(connection, 12)  # byte order, version, auth lengths
                name_len, data_len = struct.unpack("<HH", head[6:10])
                self._read(connection, -name_len % 4 + name_len + -data_len % 4 + data_len)
                connection.shutdown(socket.SHUT_RD)
                connection.sendall(self._setup_reply())

    @staticmethod
    def _read(connection, size):
        data = b""
        while len(data) < size:
            got = connection.recv(size - len(data))
            if not got:
                raise OSError("closed")
            data += got
        return data

    @staticmethod
    def _setup_reply():
        vendor = b"tolvar test"
        vendor += b"\0" * (-len(vendor) % 4)
        formats = struct.pack("<BBB5x", 24, 32, 32)
        visual = struct.pack("<IBBHIII4x", 0x21, 4, 8, 256, 0xff0000, 0xff00, 0xff)
        depth = struct.pack("<BxH4x", 24, 1) + visual
        screen = struct.pack("<IIIIIHHHHHHIBBBB", 0x100, 0x20, 0xffffff, 0, 0, 1280, 720, 338,
                             190, 1, 1, 0x21, 0, 0, 24, 1) + depth
        body = struct.pack("<IIIIHHBBBBBBBB4x", 12101000, 0x200000, 0x1fffff, 256,
                           len(b"tolvar test"), 65535, 1, 1, 0, 0, 32, 32, 8, 255)
        body += vendor + formats + screen
        return struct.pack("<BxHHH", 1, 11, 0, len(body) // 4) + body

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()
        os.unlink(self.lock)


class ARequestMeetsAClosedDisplay(unittest.TestCase):
    """A request sent to a display that has closed its end, in record's and serve's start-up
    where the recorder sends its first requests, is the error of a lost display and ends the
    process with code 1, never with SIGPIPE."""

    def test_the_process_ends_with_code_1_and_an_error(self):
        for command in ("record", "serve"):
            with self.subTest(command=command), tempfile.TemporaryDirectory() as work:
                display = DisplayThatStopsReading()
                self.addCleanup(display.close)
                env = {"DISPLAY": display.name, "XDG_RUNTIME_DIR": private_runtime(work)}
                if command == "record":
                    launched = Launched(work, ["record", os.path.join(work, "r.mkv"),
                                               "--window-exe", "xclock",
                                               "--seconds", "2"], env)
                else:
                    launched = Launched(work, common.serve_args(work), env,
                                        stdin_data=b"s3cret-token\n")
                self.addCleanup(launched.kill)
                code = launched.wait_exit(60, "the end of a start-up whose display is gone")
                self.assertEqual(code, 1, launched.err[-2000:])
                self.assertIn(b"\nError: the X display connection was lost\n", launched.err)
                self.assertEqual(leftovers(launched, env["XDG_RUNTIME_DIR"]), [])


# Where the recorder reads a window: capturing, in both commands.
READER_CUT_ROWS = [("record", "capturing"), ("serve", "capturing")]


class ReaderConnectionCut(unittest.TestCase):
    """A connection broken under the thread that reads the window, while the display watch's
    still stands, ends the process as a lost display does: Xlib must not end it with exit(),
    whose atexit handlers freed Mesa's EGL displays under libobs's graphics thread (a corrupted
    heap, "malloc_consolidate(): unaligned fastbin chunk detected", SIGABRT)."""
    maxDiff = None

    def test_a_cut_connection_ends_the_process_with_the_display_error(self):
        for command, phase in READER_CUT_ROWS:
            with self.subTest(command=command, phase=phase), \
                    tempfile.TemporaryDirectory() as work:
                problems, _, _, _ = lose_the_display_in_phase(work, command, phase, READER_CUT)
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
                server = started_server(self, work)
                path = os.path.join(work, f"try{attempt}.mp4")
                client = start_recording(self, server, path)
                recorded_from = time.monotonic()
                time.sleep(1 + attempt % 4)
                server.process.send_signal(signal.SIGTERM)
                # Up to the signal: the drain and libobs's shut-down after it take a busy
                # machine seconds more.
                recorded_s = time.monotonic() - recorded_from
                client.read_to_end(timeout_s=120)
                code, _, err = server.finish()
                client.close()
                # The statistics sent with the completion count the frames libobs skipped for
                # an encoder that fell behind on a busy machine: all the others are in the file.
                stats = last_stats(client, "r1")
                skipped = stats["video_skipped_frames"] if stats else 0
                problems = []
                if code != 0:
                    problems.append(f"exit {code}")
                if os.path.exists(server.socket_path):
                    problems.append("socket left")
                try:
                    frames, duration = frames_and_duration(path)
                    if duration < recorded_s - 2.5 or \
                            frames + skipped < (recorded_s - 2.5) * LIGHT_FPS * 0.8:
                        problems.append(f"short file: {frames} frames ({skipped} skipped), "
                                        f"{duration:.2f} s of {recorded_s:.2f} s")
                except AssertionError as unreadable:
                    problems.append(f"unplayable: {unreadable}")
                restarted = Server(work, watch_stderr=True)
                self.addCleanup(restarted.kill)
                try:
                    restarted.wait_listening()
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

    def test_a_cut_reader_connection_ends_every_try(self):
        def try_row(work, row):
            problems, seconds, ended_first, pending = lose_the_display_in_phase(
                work, *row, how=READER_CUT)
            return problems, seconds, ended_first, pending, None

        self.soak("reader cut", READER_CUT_ROWS, try_row)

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


if __name__ == "__main__":
    common.main()
