#!/usr/bin/env python3
"""Black-box test of the tolvar-recorder executable when libobs stops answering: the OBS
thread is stopped with ptrace in the middle of a recording, and, in a table of the moments where
record and serve wait on libobs, with an X display that stopped answering too. Run inside the
display harness:

    scripts/with-display.sh python3 recorder/src/blackbox/libobs_wedge_test.py build/recorder/tolvar-recorder
"""
import ctypes
import os
import re
import signal
import tempfile
import time
import unittest

import common
from common import (LIBC, obs_thread, PhaseRun, PrivateDisplay, private_runtime,
                    PTRACE_INTERRUPT, PTRACE_SEIZE, recording_settings, Server,
                    threads_of, WALL, wait_traced_stop, with_what_was_left)

# The bound the test gives the recorder for a wait on libobs, in seconds: well past the
# slowest call seen under heavy load (about 3 s; over 10 s beside other processes' real-time
# encoder threads), so that only the held thread passes it.
BOUND_S = 20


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
        wait_traced_stop(tid)

    def reap(self):
        try:
            os.waitpid(self.tid, WALL | os.WNOHANG)
        except ChildProcessError:
            pass


def wait_exit(launched, wedge, timeout_s):
    """The exit code of the process of `launched` (a Server or a Launched) once it ended within
    `timeout_s`, else None."""
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        wedge.reap()
        code = launched.process.poll()
        if code is not None:
            return code
        time.sleep(0.02)
    return None


def wait_held_run(run, wedge, timeout_s):
    """(the exit code of `run`, whose OBS thread `wedge` holds, once it ended within
    `timeout_s`, with what it wrote read to the end; else None, with what each of its threads
    does, for a hang's diagnosis)."""
    code = wait_exit(run.launched, wedge, timeout_s)
    if code is None:
        return None, threads_of(run.launched.pid)
    run.read_to_the_end()
    try:
        # Written at once before the exit; its reader may still be on its way.
        run.launched.wait_for("err", b"\nError: ", timeout_s=30)
    except AssertionError:
        pass
    return code, []


def ending_problems(code, waited, since):
    """What is wrong with how a held run ended, `waited` s after `since`: a hang, or a code
    other than 1."""
    if code is None:
        return [f"hang: still running {waited:.1f} s after {since}"]
    return [] if code == 1 else [f"exit {code} after {waited:.1f} s"]


def close_held_run(run, wedge):
    """Ends `run` whose OBS thread `wedge` may hold, then closes it."""
    if wedge and run.launched.process.poll() is None:
        os.killpg(run.launched.pid, signal.SIGKILL)
        wait_exit(run.launched, wedge, 60)
    run.close()


# The moments of a recording's life where record and serve wait on libobs: (command, phase).
# Each row holds the OBS thread there, stops the display's server, then has the run wait on
# libobs: serve's first packet pending, capturing and drain (its muxer held, its stop answered)
# with `get_scene_status`, its shutdown with a `shutdown` sent while capturing, whose stop asks
# libobs. record's recording whose first packet is pending or that captures is stopped by a
# stop signal, whose stop asks libobs; its drain (begun by a stop signal, the muxer held) asks
# libobs for the output's stop or for the statistics that follow it.
SILENT_DISPLAY_ROWS = [
    ("record", "first packet pending"), ("record", "capturing"), ("record", "drain"),
    ("serve", "first packet pending"), ("serve", "capturing"), ("serve", "drain"),
    ("serve", "shutdown"),
]

# No prepare row: the prepare reads the monitors and the windows through an X connection of
# its own before it asks libobs anything, and a server that stopped answering holds it there
# (a server only stopped is not lost; one killed closes that connection as it goes).


def silence_libobs_on_a_stopped_display(work, command, phase):
    """Runs the row (command, phase) of SILENT_DISPLAY_ROWS on a private display, libobs's
    bound BOUND_S, and returns its problems. A row holds when the process ends with code 1
    within the bound and a margin, takes the silent display as lost (logged) and says so, not
    that libobs stopped answering, and leaves nothing behind."""
    display = PrivateDisplay()
    runtime = private_runtime(work)
    env = {"DISPLAY": display.name, "XDG_RUNTIME_DIR": runtime, "TMPDIR": runtime,
           "TOLVAR_LIBOBS_ANSWER_BOUND_SECS": str(BOUND_S)}
    run = wedge = code = None
    waited = 0.0
    threads = []
    try:
        run = PhaseRun(work, command, env, file_format="matroska")
        run.reach("capturing" if phase == "shutdown" else phase,
                  drain_by="signal" if command == "record" else "stop")
        wedge = WedgedObsThread(obs_thread(run.launched.pid))
        display.stop_server()
        asked = time.monotonic()
        if command == "record":
            if phase in ("first packet pending", "capturing"):
                run.launched.process.send_signal(signal.SIGTERM)
        elif phase == "shutdown":
            run.send("shutdown")
        else:
            run.send("get_scene_status")
        # libobs's bound and the display's round trip, then moments to end; the rest finds a
        # hang (a loaded machine's thread can wait seconds for a CPU).
        code, threads = wait_held_run(run, wedge, BOUND_S + 60)
        waited = time.monotonic() - asked
    finally:
        if run:
            close_held_run(run, wedge)
        display.close()
    err = run.launched.err
    problems = ending_problems(code, waited, "libobs was asked")
    if code is not None:
        if b"\nError: the X display connection was lost\n" not in err:
            problems.append(f"no display error after {waited:.1f} s: {err[-600:]!r}")
        if re.search(rb"(^|\n)Error: .*libobs stopped answering", err):
            problems.append("libobs's silence told")
        if b"the X display does not answer either; taking it as lost" not in err:
            problems.append("the silent display is not logged as lost")
        if run.connection_left:
            problems.append("the client's connection outlived the process")
    return with_what_was_left(run, runtime, work, problems,
                              f"silent-display-{command}-{phase.replace(' ', '-')}",
                              "\n".join(threads))


# The moments a run shuts libobs down in, after its work is done: (command, how the work
# ended). record shuts libobs down after a saved recording (in its shutdown request) and after
# a failed one (as it releases the recorder); serve after a client's shutdown.
SHUT_DOWN_ROWS = [("record", "saved"), ("record", "failed"), ("serve", "shutdown")]
SHUT_DOWN_BEGINS = b"Dropping ObsRuntime and shutting down OBS thread"


def hold_the_shut_down(work, command, ended):
    """Runs the row (command, ended) of SHUT_DOWN_ROWS, libobs's bound BOUND_S, and holds the
    OBS thread once libobs's shut-down has begun. Returns its problems, or None when the
    shut-down ended before the thread could be held (a row to run again). A row holds when
    the process ends with code 1 within the shut-down's bound and a margin, having logged
    libobs's silence, tells the recording's error when it failed and libobs's silence when it
    did not, and leaves nothing behind."""
    runtime = private_runtime(work)
    env = {"XDG_RUNTIME_DIR": runtime, "TMPDIR": runtime,
           "TOLVAR_LIBOBS_ANSWER_BOUND_SECS": str(BOUND_S),
           "SPDLOG_LEVEL": "info,lumbra::runtime=trace"}
    run = wedge = code = None
    waited = 0.0
    threads = []
    try:
        run = PhaseRun(work, command, env, file_format="matroska",
                       seconds=2 if ended == "saved" else 600)
        if ended == "failed":
            run.reach("capturing")
            run.kill_the_muxer()
            # record waits out its seconds whatever became of the recording: a stop signal
            # ends the wait.
            run.launched.wait_for("err", b"recording stop failed")
            run.launched.process.send_signal(signal.SIGTERM)
        elif command == "serve":
            run.reach("completion")
            run.send("shutdown")
        # A saved row's record ends its 2 s by itself.
        run.launched.wait_for("err", SHUT_DOWN_BEGINS)
        try:
            wedge = WedgedObsThread(obs_thread(run.launched.pid))
        except (AssertionError, OSError):
            return None  # the OBS thread had ended already
        held_at = time.monotonic()
        # The release waits libobs's own bound for the shut-down, then moments to end; the
        # rest finds a hang.
        code, threads = wait_held_run(run, wedge, 60 + 60)
        waited = time.monotonic() - held_at
    finally:
        if run:
            close_held_run(run, wedge)
    err = run.launched.err
    problems = ending_problems(code, waited, "the shut-down was held")
    if code is not None:
        # A 2-s record of a window at 120 fps may fail on a loaded machine (its encoder fell
        # behind): its error is told then.
        failed = ended == "failed" or (command == "record" and
                                       b"recording saved to" not in run.launched.out)
        told = (b"\nError: recording failed: " if failed else
                f"\nError: libobs stopped answering within {BOUND_S} s\n".encode())
        if told not in err:
            problems.append(f"not told {told!r} after {waited:.1f} s: {err[-600:]!r}")
        if b"libobs stopped answering; stopping" not in err:
            problems.append("libobs's silence is not logged")
        if run.connection_left:
            problems.append("the client's connection outlived the process")
    return with_what_was_left(run, runtime, work, problems,
                              f"shut-down-held-{command}-{ended}", "\n".join(threads))


class ShutDownOutlastsItsBound(unittest.TestCase):
    """libobs's shut-down that does not end within its bound (measured on 2 loaded CPUs: inside
    Mesa's EGL teardown for minutes) leaves its OBS thread inside libobs: the process ends at
    once with code 1, as for any silence of libobs, and does not exit in the ordinary way,
    whose exit handlers (Mesa's among them) ran under that thread and hung the process for good
    or crashed it."""
    maxDiff = None

    def test_a_held_shut_down_ends_the_process_with_code_1_after_every_ending(self):
        for command, ended in SHUT_DOWN_ROWS:
            with self.subTest(command=command, ended=ended):
                # The thread is held once the shut-down's start is read, which a quick
                # shut-down can finish first: that run shows nothing and is run again.
                for _ in range(5):
                    with tempfile.TemporaryDirectory() as work:
                        problems = hold_the_shut_down(work, command, ended)
                    if problems is not None:
                        break
                self.assertIsNotNone(problems, "the shut-down ended before it could be held, "
                                     "5 times")
                self.assertEqual(problems, [])


class LibobsStopsAnswering(unittest.TestCase):
    maxDiff = None

    def record_with_a_wedged_obs_thread(self, work):
        """Starts serve (libobs's bound BOUND_S) and a recording of xclock, which it has begun
        to write, then holds its OBS thread; returns (server, its client, the wedge, the
        recording's path, the runtime folder). The cleanups end a held process."""
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        server = Server(work, watch_stderr=True, env_extra={
            "XDG_RUNTIME_DIR": runtime, "TOLVAR_LIBOBS_ANSWER_BOUND_SECS": str(BOUND_S)})
        self.addCleanup(server.kill)
        held = []

        def end_a_held_process():
            # A held thread's tracer must reap it before the process's exit can be waited for.
            if server.process.poll() is None:
                server.process.kill()
            if held:
                wait_exit(server, held[0], 60)
        self.addCleanup(end_a_held_process)
        server.wait_listening()
        client = server.connect()
        path = os.path.join(work, "wedged.mkv")
        settings = recording_settings(path, file_format="matroska")
        self.assertIn("settings", client.request(
            {"set_recorder_settings": {"expected_revision": 0, "settings": settings}}))
        self.assertIn("scene_prepared", client.request({"prepare_scene": {"settings": settings}}))
        self.assertIn("recorder_state", client.request({"start_recording": {"recording": "r1"}}))
        common.wait_file_opened(path, server)
        held.append(WedgedObsThread(obs_thread(server.pid)))
        return server, client, held[0], path, runtime

    def assert_ended_and_left_nothing(self, server, runtime):
        self.assertFalse(os.path.exists(server.socket_path))
        left = {n: sorted(os.listdir(os.path.join(runtime, n)))
                for n in os.listdir(runtime) if n.startswith("tolvar-")}
        self.assertEqual(left, {}, server.said()[-3000:])

    def test_a_request_gets_internal_the_recording_fails_and_serve_ends_with_code_1(self):
        with tempfile.TemporaryDirectory() as work:
            server, client, wedge, path, runtime = self.record_with_a_wedged_obs_thread(work)
            asked = time.monotonic()
            request_id = client.send_request("get_scene_status")
            # The request's bound, then moments to tell the client; the rest finds a hang
            # (a loaded machine's thread can wait seconds for a CPU).
            code = wait_exit(server, wedge, BOUND_S + 60)
            waited = time.monotonic() - asked
            self.assertEqual(code, 1, f"after {waited:.1f} s, threads left "
                             f"{threads_of(server.process.pid)}: {server.said()[-3000:]!r}")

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

            server.err_reader.join(30)
            err = server.said()
            # Threads still waiting on libobs may log their own failures after the report.
            self.assertIn(f"\nError: libobs stopped answering within {BOUND_S} s\n".encode(), err,
                          err[-3000:])
            self.assert_ended_and_left_nothing(server, runtime)
            # Kept with what the muxer was handed: how much that is depends on the bitrate.
            self.assertGreater(os.path.getsize(path), 0, "the recording's file was not kept")

    def test_a_display_that_stopped_answering_is_the_cause_told_in_each_phase(self):
        # A server killed on a loaded machine stood 46 s with its connections open before it
        # closed them: libobs's threads waited on it, libobs's bound passed first, and the
        # silence was told where the display was the cause.
        for command, phase in SILENT_DISPLAY_ROWS:
            with self.subTest(command=command, phase=phase), \
                    tempfile.TemporaryDirectory() as work:
                self.assertEqual(silence_libobs_on_a_stopped_display(work, command, phase), [])


if __name__ == "__main__":
    common.main()
