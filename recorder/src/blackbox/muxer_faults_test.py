#!/usr/bin/env python3
"""A muxer process that dies, hangs or outlives the recorder: the recording is failed, never
saved, and the recorder goes on.
"""
import os
import re
import signal
import tempfile
import time
import unittest

import common
from common import (completion_event, frames_out, kernel_keeps_reaped_status, muxer_pids,
                    record_with_its_muxer, recording_settings, Server, start_with_a_held_muxer,
                    started_server, video_frames)


class MuxerDiesInTheDrain(unittest.TestCase):
    """A muxer held (SIGSTOP) while the recording drains and then killed leaves a file
    without its index, or cut short: the recording is failed, never saved.
    TOLVAR_HELD_MUXER_TRIES (default 1) runs the held-then-killed cases that many times."""

    def setUp(self):
        self.tries = int(os.environ.get("TOLVAR_HELD_MUXER_TRIES", "1"))

    HELD_KILLED = re.compile(r"^(the muxer process exited with status 137|"
                             r"the recording's file is not playable: moov atom not found)$")

    def records_again(self, client, work):
        """After a failed recording the recorder makes a whole one, and shuts down."""
        path = os.path.join(work, "after.mkv")
        settings = recording_settings(path, file_format="matroska")
        self.assertIn("scene_prepared", client.request({"prepare_scene": {"settings": settings}}))
        client.request({"start_recording": {"recording": "after"}})
        handed = frames_out(client, "after", at_least=11)
        client.request({"stop_recording": {"recording": "after"}})
        kind, _ = completion_event(client, "after")
        self.assertEqual(kind, "recording_stopped")
        self.assertGreaterEqual(video_frames(path), handed)
        self.assertEqual(client.request("shutdown"), "ack")

    def test_serve_reports_the_recording_failed(self):
        formats = [("mp4", "mp4")]
        # A cut matroska file plays: only the muxer's status tells, which the kernel keeps
        # for a muxer libobs reaped first only from 6.15 on.
        if kernel_keeps_reaped_status():
            formats.append(("matroska", "mkv"))
        with tempfile.TemporaryDirectory() as work:
            server = started_server(self, work)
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
                    # Held once it has made the file: the kill then leaves a file cut short,
                    # whenever a busy machine's muxer gets to it.
                    common.wait_file_opened(path, server)
                    muxers = muxer_pids(server.process.pid)
                    self.assertEqual(len(muxers), 1)
                    os.kill(muxers[0], signal.SIGSTOP)
                    client.request({"stop_recording": {"recording": recording}})
                    time.sleep(2.5)
                    os.kill(muxers[0], signal.SIGKILL)
                    kind, body = completion_event(client, recording)
                    self.assertEqual(kind, "encoder_error", body)
                    self.assertRegex(body["message"], self.HELD_KILLED)
                    if fmt == "matroska":
                        self.assertEqual(body["message"],
                                         "the muxer process exited with status 137")
            # And the recorder records again.
            self.records_again(client, work)

    def test_a_muxer_that_never_finishes_is_ended_and_the_recording_fails(self):
        # A muxer that hangs (seen under load: stuck in a futex wait) keeps libobs's stop
        # waiting for good; held here, it is never resumed.
        with tempfile.TemporaryDirectory() as work:
            server = started_server(self, work)
            client = server.connect()
            start_with_a_held_muxer(self, server, client, os.path.join(work, "hung.mkv"))
            client.request({"stop_recording": {"recording": "r1"}})
            kind, body = completion_event(client, "r1", deadline_s=240)
            self.assertEqual(kind, "encoder_error", body)
            self.assertEqual(body["message"],
                             "the muxer process did not finish the file within 60 s of the stop")
            # Once its muxer is gone libobs ends the stop itself: nothing was force-stopped.
            snapshot = client.request("get_recorder_snapshot")["recorder_state"]["snapshot"]
            self.assertFalse(snapshot["last_completed"]["completion"]["failed"]["forced"])
            self.records_again(client, work)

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
            server = started_server(self, work)
            client = server.connect()
            muxer = start_with_a_held_muxer(self, server, client, os.path.join(work, "r.mkv"))
            held = [os.readlink(f"/proc/{muxer}/fd/{fd}") for fd in os.listdir(f"/proc/{muxer}/fd")]
            self.assertEqual([fd for fd in held if fd.startswith("socket:")], [], held)
            server.process.kill()
            server.process.wait(timeout=60)
            # The client learns at once that no answer will come.
            self.assertIsNone(client.read_message(common.Deadline(
                30, "the end of the killed recorder's connection", client.seen)))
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


if __name__ == "__main__":
    common.main()
