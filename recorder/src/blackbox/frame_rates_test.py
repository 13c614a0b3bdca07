#!/usr/bin/env python3
"""Every frame rate the settings accept records: a 12-s recording at each rate of a table is
saved with its frames. And a recording whose encoder libobs ends says so first, through serve
and through the record utility.

libobs ends an FFmpeg video encoder (SVT-AV1 here) whose frames given and not yet returned span
more than 5 s ("Encoding queue duration surpassed 5 seconds, terminating encoder"). SVT-AV1
returns its first packet only after 10 to 40 frames: at one frame a second that outlasted the
bound. The rows run side by side, each through a serve of its own (TOLVAR_FRAME_RATE_ROWS_AT_ONCE,
default 3, sets how many at once).
"""
import concurrent.futures
import os
import re
import tempfile
import time
import unittest

import common
from common import (completion_event, frames_and_duration, frames_out, LIBC, Launched,
                    named_threads, OBS_THREAD, PTRACE_DETACH, PTRACE_INTERRUPT, PTRACE_SEIZE,
                    recording_settings, started_server, wait_file_opened, wait_traced_stop)

RECORDING_S = 12
# (numerator, denominator): one frame every 2 s, a second and half a second, the slowest rate
# that worked before, NTSC's 59.94 and the common 30.
RATES = [(1, 1), (2, 1), (1, 2), (3, 1), (60000, 1001), (30, 1)]

ENCODE_ERROR = "output stopped with error: Encode Error"


class HeldThreads:
    """Threads of a child process held under ptrace (seized and interrupted) until `release`:
    the encoder's own threads, so that it returns nothing while libobs goes on handing it
    frames."""

    def __init__(self, tids):
        self.tids = []
        for tid in sorted(tids):
            if LIBC.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
                continue  # ended meanwhile
            if LIBC.ptrace(PTRACE_INTERRUPT, tid, None, None) != 0:
                LIBC.ptrace(PTRACE_DETACH, tid, None, None)
                continue
            try:
                wait_traced_stop(tid)
            except AssertionError:
                self.release()  # those held already
                raise
            self.tids.append(tid)

    def release(self):
        for tid in self.tids:
            LIBC.ptrace(PTRACE_DETACH, tid, None, None)
        self.tids = []


def hold_the_encoder(test, pid, before):
    """Holds the threads named like the OBS thread that process `pid` started since `before`
    (its encoder's, once the recording runs) for 10 s, twice libobs's bound on an encoder's
    held frames, then lets them go."""
    held = HeldThreads(named_threads(pid, OBS_THREAD) - before)
    test.addCleanup(held.release)
    test.assertGreater(len(held.tids), 0, "no encoder threads to hold")
    time.sleep(10)
    held.release()


def settings_at(path, rate):
    settings = recording_settings(path, file_format="matroska")
    settings["video"]["fps"] = {"mode": "value", "numerator": rate[0], "denominator": rate[1]}
    return settings


class EveryFrameRateRecords(unittest.TestCase):
    def record_at(self, rate):
        """Records `RECORDING_S` seconds at `rate` through a serve of its own; the problems
        with how it ended and with its file."""
        name = f"{rate[0]}/{rate[1]} fps"
        with tempfile.TemporaryDirectory() as work:
            server = started_server(self, work)
            client = server.connect()
            path = os.path.join(work, "rate.mkv")
            settings = settings_at(path, rate)
            stored = client.request({"set_recorder_settings": {"expected_revision": 0,
                                                               "settings": settings}})
            if "settings" not in stored:
                return [f"{name}: settings refused: {stored}"]
            prepared = client.request({"prepare_scene": {"settings": settings}})
            if "scene_prepared" not in prepared:
                return [f"{name}: not prepared: {prepared}"]
            started = client.request({"start_recording": {"recording": "r1"}})
            if "recorder_state" not in started:
                return [f"{name}: not started: {started}"]
            # The recording's length is what the row records; an encoder libobs ends in the
            # meantime completes it as failed, which the completion below shows.
            time.sleep(RECORDING_S)
            client.request({"stop_recording": {"recording": "r1"}})
            kind, body = completion_event(client, "r1", deadline_s=180)
            client.request("shutdown")
            if kind != "recording_stopped":
                return [f"{name}: {kind} {body}; {server.said()[-800:]!r}"]
            frames, duration = frames_and_duration(path)
            # The frames of the time from the start to the stop request, which a busy
            # machine may answer late: the reported duration, not the 12 s asked for.
            wanted = rate[0] / rate[1] * body["duration_ms"] / 1000
            if abs(frames - wanted) > 0.2 * wanted:
                return [f"{name}: {frames} frames in {duration:.2f} s, wanted {wanted:.1f} "
                        f"(within 20%) for {body['duration_ms']} ms"]
            return []

    def test_a_12_s_recording_at_each_rate_is_saved_with_its_frames(self):
        at_once = int(os.environ.get("TOLVAR_FRAME_RATE_ROWS_AT_ONCE", "3"))
        with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
            problems = [problem for row in pool.map(self.record_at, RATES) for problem in row]
        self.assertFalse(problems, "\n".join(problems))

    def test_a_rate_the_encoder_cannot_keep_up_with_is_refused_before_anything_starts(self):
        with tempfile.TemporaryDirectory() as work:
            server = started_server(self, work)
            client = server.connect()
            settings = settings_at(os.path.join(work, "slow.mkv"), (1, 3))
            refused = client.request({"prepare_scene": {"settings": settings}})
            diagnostics = refused["recording_rejected"]["rejection"]["invalid_settings"]["diagnostics"]
            self.assertEqual([(d["path"], d["code"], d["message"]) for d in diagnostics
                              if d["severity"] == "error"],
                             [("video.fps", "invalid_fps",
                               "fps must be at least 1/2 for the SVT-AV1 video encoder")])
            self.assertFalse(os.path.exists(os.path.join(work, "slow.mkv")))


class AnEncoderLibobsEndsIsTheFailure(unittest.TestCase):
    """The encoder's threads held for twice libobs's bound: libobs ends the encoder, its output
    stops with an encode error, and its muxer exits after it. The failure names the encode
    error, the file is left where it is, and the recorder records again."""

    def test_serve_tells_the_encode_error(self):
        with tempfile.TemporaryDirectory() as work:
            server = started_server(self, work)
            client = server.connect()
            path = os.path.join(work, "ended.mkv")
            settings = settings_at(path, (3, 1))
            self.assertIn("settings", client.request({"set_recorder_settings": {
                "expected_revision": 0, "settings": settings}}))
            self.assertIn("scene_prepared", client.request({"prepare_scene": {
                "settings": settings}}))
            before = named_threads(server.pid, OBS_THREAD)
            client.request({"start_recording": {"recording": "r1"}})
            client.wait_event("recording_first_packet", deadline_s=120)
            wait_file_opened(path, server)
            hold_the_encoder(self, server.pid, before)
            kind, body = completion_event(client, "r1", deadline_s=120)
            self.assertEqual((kind, body["message"]), ("encoder_error", ENCODE_ERROR),
                             server.said()[-3000:])
            snapshot = client.request("get_recorder_snapshot")["recorder_state"]["snapshot"]
            self.assertEqual(snapshot["last_completed"]["completion"]["failed"]["message"],
                             ENCODE_ERROR)
            self.assertTrue(os.path.exists(path), "the failed recording's file was deleted")
            # A new encoder records again.
            again = os.path.join(work, "again.mkv")
            self.assertIn("scene_prepared", client.request({"prepare_scene": {
                "settings": settings_at(again, (10, 1))}}))
            client.request({"start_recording": {"recording": "r2"}})
            handed = frames_out(client, "r2", at_least=11)
            client.request({"stop_recording": {"recording": "r2"}})
            kind, body = completion_event(client, "r2", deadline_s=120)
            self.assertEqual(kind, "recording_stopped", body)
            self.assertGreaterEqual(frames_and_duration(again)[0], handed)
            self.assertEqual(client.request("shutdown"), "ack")

    def test_record_ends_with_the_encode_error(self):
        with tempfile.TemporaryDirectory() as work:
            launched = Launched(work, ["record", "ended.mp4", "--window-exe", "xclock",
                                       "--seconds", "30"])
            self.addCleanup(launched.kill)
            launched.wait_for("err", b"libobs initialized")
            before = named_threads(launched.pid, OBS_THREAD)
            wait_file_opened(os.path.join(work, "ended.mp4"), launched)
            hold_the_encoder(self, launched.pid, before)
            code = launched.wait_exit(180)
            self.assertEqual(code, 1, launched.err[-3000:])
            self.assertNotIn(b"recording saved to", launched.out)
            self.assertRegex(launched.err.decode(errors="replace"),
                             re.compile(rf"^Error: recording failed: {ENCODE_ERROR}$", re.M))


if __name__ == "__main__":
    common.main()
