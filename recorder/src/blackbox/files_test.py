#!/usr/bin/env python3
"""File recordings through serve are reported saved only when their file holds them, under
exactly the name the client sent.
"""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import common
from common import (frames_and_duration, muxer_pids, recording_settings, Server)


class HonestFileRecordings(unittest.TestCase):
    """File recordings through `serve`: a recording is reported saved only when its file holds
    it."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tolvar-honest-")
        # TOLVAR_KEEP_SCRATCH keeps the files, logs and standard error for a look after a run.
        if os.environ.get("TOLVAR_KEEP_SCRATCH"):
            print(f"\n{self.id()}: scratch folder {self.work}", file=sys.stderr, flush=True)
        else:
            self.addCleanup(subprocess.run, ["rm", "-rf", self.work], timeout=120)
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
            message = self.client.read_message(deadline)
            self.assertIsNotNone(message, "connection closed")
            self.client.events.append(message)
        self.seen += 1
        return self.client.events[self.seen - 1].get("event")

    def events_until(self, recording, kinds, deadline_s=120):
        """This recording's events up to the first of `kinds` (that one last)."""
        deadline = common.Deadline(deadline_s, f"{' or '.join(kinds)} of {recording}",
                                   self.client.seen)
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

    def record(self, path):
        """A short recording to `path` that must complete as stopped, once its output has been
        handed more than ten video frames; returns how many it had (the file holds as many)."""
        recording = self.start(path)
        while True:
            kind, body = self.events_until(
                recording, ("recording_stats", "encoder_error", "recording_stopped"))[-1]
            self.assertEqual(kind, "recording_stats", (path, body))
            if body["stats"]["output_total_frames"] > 10:
                break
        completion = self.stop(recording)
        self.assertIn("stopped", completion, (path, completion))
        return body["stats"]["output_total_frames"]

    def assert_failed(self, events, message_pattern):
        """The recording ended with an encoder_error matching `message_pattern`, never as
        stopped, and the recorder's snapshot tells the same failure. (How many statistics ticks
        came first depends on the machine's load, not on the recorder.)"""
        kind, body = events[-1]
        self.assertEqual(kind, "encoder_error", events)
        self.assertRegex(body["message"], message_pattern)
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
                self.assert_failed(events, "^the muxer process exited with status [1-9][0-9]*$")
        with self.subTest("killed muxer"):
            recording = self.start(os.path.join(folder, "killed.mkv"))
            self.events_until(recording, ("recording_first_packet",))
            muxers = muxer_pids(self.server.process.pid)
            self.assertEqual(len(muxers), 1)
            os.kill(muxers[0], signal.SIGKILL)
            events = self.events_until(recording, ("encoder_error", "recording_stopped"))
            self.assert_failed(events, "^the muxer process exited with status 137$")
        with self.subTest("deleted folder"):
            gone = os.path.join(self.work, "gone")
            os.mkdir(gone)
            path = os.path.join(gone, "deleted.mkv")
            recording = self.start(path)
            self.events_until(recording, ("recording_first_packet",))
            # The file goes once it is there: a folder deleted before the muxer made the file
            # (seconds after the first packet on a loaded machine) fails the muxer instead.
            common.wait_file_opened(path, self.server)
            subprocess.run(["rm", "-rf", gone], check=True, timeout=60)
            events = self.events_until(recording, ("encoder_error", "recording_stopped"))
            self.assert_failed(events, "^the recording's file is gone$")
        with self.subTest("recorder ready again"):
            handed = self.record(os.path.join(folder, "after.mkv"))
            self.assertGreaterEqual(frames_and_duration(os.path.join(folder, "after.mkv"))[0],
                                    handed)


    def test_a_file_the_muxer_has_not_made_yet_is_not_taken_for_gone(self):
        # On a loaded machine the muxer makes the file only seconds after the start, once the
        # encoders have sent their headers; a muxer held from the start shows that moment
        # for as long as the test likes.
        path = os.path.join(self.work, "late.mkv")
        recording = self.start(path)
        muxers = common.wait_until(lambda: muxer_pids(self.server.process.pid), 60,
                                   "the recording's muxer process",
                                   lambda: self.server.err[-2000:], interval_s=0)
        self.assertEqual(len(muxers), 1, muxers)
        os.kill(muxers[0], signal.SIGSTOP)
        try:
            if os.path.exists(path):
                self.skipTest("the muxer had made the file before it could be held")
            # Two statistics ticks while the file is not there yet: the recording goes on.
            # A held muxer takes no packets, and on a busy machine libobs may end the output
            # first, once its encoder's queue passes 5 seconds ("Encode Error"): an honest
            # failure that says why. What must not come is the file taken for gone.
            ended = None
            for _ in range(2):
                kind, body = self.events_until(recording, ("recording_stats", "encoder_error",
                                                           "recording_stopped"))[-1]
                if kind != "recording_stats":
                    ended = kind, body
                    break
            self.assertFalse(os.path.exists(path))
            if ended is None:
                snapshot = self.client.request("get_recorder_snapshot")
                snapshot = snapshot["recorder_state"]["snapshot"]
                self.assertEqual(snapshot["activity"]["recording"]["phase"], "capturing",
                                 snapshot)
        finally:
            os.kill(muxers[0], signal.SIGCONT)
        if ended is not None:
            kind, body = ended
            self.assertEqual(kind, "encoder_error", body)
            self.assertNotEqual(body["message"], "the recording's file is gone", body)
            self.assertRegex(body["message"], "^output stopped with error: ")
            print(f"\n{self.id()}: libobs ended the held muxer's output first: "
                  f"{body['message']}", file=sys.stderr, flush=True)
            return
        completion = self.stop(recording)
        self.assertIn("stopped", completion, completion)
        self.assertGreater(frames_and_duration(path)[0], 0)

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
                handed = self.record(path)
                frames, duration = frames_and_duration(path)
                self.assertGreaterEqual(frames, handed, name)
                # More than ten frames, a tenth of a second apart at least.
                self.assertGreater(duration, 1.0, name)
        self.assertTrue(os.path.islink(os.path.join(folder, "dangling.mkv")))
        self.assertEqual(os.readlink(os.path.join(folder, "dangling.mkv")), "linked-target.mkv")
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted(names + ["dangling.mkv", "linked-target.mkv"]))
        # Nothing in a path ran, and each private folder the muxer wrote through went with its
        # prepared scene: only the last scene's is left.
        kept = [os.path.basename(self.server.kept_err)] if self.server.kept_err else []
        self.assertEqual(sorted(os.listdir(self.work)),
                         sorted(["logs", "obs-config", "out $(touch folder-marker) `touch tick` "
                                 "\"q\"", "rec.sock", "runtime"] + kept))
        self.assertEqual(len(os.listdir(self.runtime)), 1, os.listdir(self.runtime))


if __name__ == "__main__":
    common.main()
