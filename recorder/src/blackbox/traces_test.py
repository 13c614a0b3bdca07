#!/usr/bin/env python3
"""What a recorder leaves to other users and after its end: the System V shared memory that
its captures share with the X server (the screen's pixels) and its private muxer folder.
"""
import ctypes
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import common
from common import (check_xclock_frame, connect, frame_pixels, Launched, private_runtime,
                    recording_settings, serve_args, shared_memory_of, wait_file_opened,
                    wait_for_socket, wait_listening, wait_until)

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
IPC_RMID = 0

# Run as another user: attaches each segment id given, read-only, and prints those it could.
ATTACH_AS_ANOTHER = """
import ctypes, sys
libc = ctypes.CDLL(None)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
failed = ctypes.c_void_p(-1).value
for segment in sys.argv[1:]:
    if libc.shmat(int(segment), None, 0o10000) not in (None, failed):  # SHM_RDONLY
        print(segment)
"""
NOBODY = 65534


def segment_modes(pid):
    """{segment id: permission bits} of the segments process `pid` created that still exist."""
    with open("/proc/sysvipc/shm") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return {row[1]: int(row[2], 8) & 0o777 for row in rows if int(row[4]) == pid}


def attached_by_nobody(segments):
    """The segments among `segments` that uid 65534 (no groups) attaches."""
    done = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                           "--clear-groups", sys.executable, "-c", ATTACH_AS_ANOTHER,
                           *segments], capture_output=True, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    return done.stdout.decode().split()


def muxer_folders(runtime):
    return sorted(name for name in os.listdir(runtime) if name.startswith("tolvar-muxer-"))


MONITOR = {"kind": "monitor", "source_name": "screen", "monitor": {"mode": "auto"},
           "method": "auto", "capture_cursor": False, "compatibility": False, "force_sdr": False}
WINDOW = {"kind": "window", "source_name": "window-capture",
          "window": {"title": "", "class": "", "exe": "xclock"}, "method": "auto",
          "priority": "exe", "capture_cursor": False, "compatibility": False,
          "client_area": True, "force_sdr": False, "capture_audio": False}
GAME_WINDOW = {"kind": "game", "source_name": "game-capture", "mode": "window",
               "window": {"title": "", "class": "", "exe": "xclock"}, "priority": "exe",
               "sli_compatibility": False, "capture_cursor": False, "allow_transparency": False,
               "premultiplied_alpha": False, "limit_framerate": False,
               "capture_overlays": False, "anti_cheat_hook": False, "hook_rate": "normal",
               "rgb10a2_space": "srgb", "capture_audio": False}


def check_screen_frame(test, frame):
    """A 64x36 BGRA picture of the 1280x720 screen: xclock's 200x200 window at (50, 50)
    covers columns and rows 3 to 11, its face mostly white."""
    rows = frame_pixels(test, frame, "bgra", 64, 36)
    clock = [pixel[:3] for row in rows[4:11] for pixel in row[4:11]]
    white = sum(1 for pixel in clock if min(pixel) >= 0xF0)
    test.assertGreater(white, len(clock) // 2, clock)


class KilledWhileCapturing(unittest.TestCase):
    """Each capture, recorded through serve: while it records, no other user can attach any
    segment of the process; once it is killed (SIGKILL), none of them is left, and the next
    recorder removes the private folder it left."""

    def record(self, launched, work, target, name):
        """Records `target` through serve's client to `work`/`name` until the muxer has opened
        the file; the client."""
        wait_listening(launched, work)
        client = connect(work)
        path = os.path.join(work, name)
        settings = recording_settings(path, file_format="matroska")
        settings["target"] = target
        prepared = client.request({"prepare_scene": {"settings": settings}})
        self.assertIn("scene_prepared", prepared, prepared)
        started = client.request({"start_recording": {"recording": "r1"}})
        self.assertIn("recorder_state", started, started)
        client.wait_event("recording_first_packet", deadline_s=120)
        wait_file_opened(path, launched)
        return client

    def start_next(self, work, env):
        """Starts the next serve in `work` and waits until it listens, taking over the socket
        a killed one left."""
        socket_path = os.path.join(work, "rec.sock")
        stale = os.stat(socket_path) if os.path.exists(socket_path) else None
        launched = Launched(work, serve_args(work), env, stdin_data=b"s3cret-token\n")
        self.addCleanup(launched.kill)
        wait_for_socket(socket_path, launched.process, lambda: launched.err, replacing=stale)
        return launched

    def remove_what_is_left(self, pid):
        """A failed row leaves no segment of its own behind."""
        for segment in shared_memory_of(pid):
            LIBC.shmctl(int(segment), IPC_RMID, None)

    def test_no_other_user_reads_a_capture_and_a_killed_recorder_leaves_nothing(self):
        for kind, target, check_frame in [("monitor", MONITOR, check_screen_frame),
                                          ("window", WINDOW, check_xclock_frame),
                                          ("game in window mode", GAME_WINDOW,
                                           check_xclock_frame)]:
            with self.subTest(kind), tempfile.TemporaryDirectory() as work:
                runtime = private_runtime(work)
                env = {"XDG_RUNTIME_DIR": runtime}
                killed = Launched(work, serve_args(work), env, stdin_data=b"s3cret-token\n")
                self.addCleanup(self.remove_what_is_left, killed.pid)
                self.addCleanup(killed.kill)
                client = self.record(killed, work, target, "killed.mkv")
                # The capture's segments: the X server writes the screen's pixels there.
                wait_until(lambda: shared_memory_of(killed.pid), 60,
                           "a shared memory segment of the capture", interval_s=0.1)
                frame = client.request({"capture_frame": {"request": {
                    "format": "bgra", "scale": {"width": 64, "height": 36},
                    "timeout_ms": 5000}}})
                self.assertIn("frame", frame, frame)
                check_frame(self, frame["frame"]["frame"])
                modes = segment_modes(killed.pid)
                self.assertEqual({segment: oct(mode) for segment, mode in modes.items()
                                  if mode & 0o077}, {}, "segments others may attach")
                if os.geteuid() == 0:
                    self.assertEqual(attached_by_nobody(list(modes)), [],
                                     f"uid {NOBODY} attached these of {modes}")
                folders = muxer_folders(runtime)
                self.assertEqual(len(folders), 1, folders)

                os.killpg(killed.pid, signal.SIGKILL)
                killed.wait_exit(120, "the end of the serve killed with SIGKILL")
                client.close()
                # The X server lets go of a client's segments once it has seen the client's
                # connection close.
                wait_until(lambda: not shared_memory_of(killed.pid), 60,
                           f"the X server to let go of the segments {sorted(modes)}",
                           lambda: f"left: {shared_memory_of(killed.pid)}", interval_s=0.1)
                self.assertEqual(muxer_folders(runtime), folders)

                next_one = self.start_next(work, env)
                self.assertEqual(muxer_folders(runtime), [])
                self.assertIn(b"removed a private muxer folder that no recorder uses",
                              next_one.err)
                self.assertIn(folders[0].encode(), next_one.err)
                self.assertEqual(connect(work).request("shutdown"), "ack")
                self.assertEqual(next_one.wait_exit(120), 0, next_one.err[-2000:])

    def test_the_next_recorder_leaves_a_live_recorders_folder_alone(self):
        with tempfile.TemporaryDirectory() as work:
            runtime = private_runtime(work)
            env = {"XDG_RUNTIME_DIR": runtime}
            live_work = os.path.join(work, "live")
            os.mkdir(live_work)
            live = Launched(live_work, serve_args(live_work), env, stdin_data=b"s3cret-token\n")
            self.addCleanup(live.kill)
            client = self.record(live, live_work, WINDOW, "live.mkv")
            live_folders = muxer_folders(runtime)
            self.assertEqual(len(live_folders), 1, live_folders)
            # The folder of a recorder killed beside it.
            killed_work = os.path.join(work, "killed")
            os.mkdir(killed_work)
            killed = Launched(killed_work, serve_args(killed_work), env,
                              stdin_data=b"s3cret-token\n")
            self.addCleanup(killed.kill)
            self.record(killed, killed_work, WINDOW, "killed.mkv").close()
            os.killpg(killed.pid, signal.SIGKILL)
            killed.wait_exit(120, "the end of the serve killed with SIGKILL")
            left = [name for name in muxer_folders(runtime) if name not in live_folders]
            self.assertEqual(len(left), 1, muxer_folders(runtime))

            next_work = os.path.join(work, "next")
            os.mkdir(next_work)
            next_one = self.start_next(next_work, env)
            self.assertEqual(muxer_folders(runtime), live_folders)
            self.assertIn(left[0].encode(), next_one.err)
            self.assertNotIn(live_folders[0].encode(), next_one.err)
            self.assertEqual(connect(next_work).request("shutdown"), "ack")
            self.assertEqual(next_one.wait_exit(120), 0, next_one.err[-2000:])

            # Still the live recorder's: it holds the folder's lock.
            held = os.open(os.path.join(runtime, live_folders[0]), os.O_RDONLY)
            try:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.close(held)
            # Its recorder ends in order (the shutdown drains the recording) and removes it.
            self.assertEqual(client.request("shutdown"), "ack")
            self.assertEqual(live.wait_exit(120), 0, live.err[-2000:])
            self.assertEqual(muxer_folders(runtime), [])


if __name__ == "__main__":
    common.main()
