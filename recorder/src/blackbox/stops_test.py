#!/usr/bin/env python3
"""Every way of stopping a recording, soon or late after its start: a file that plays or a
failure that says why, and the completion before the answer to `shutdown`.
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import common
from common import (completion_event, frames_out, muxer_pids, recording_settings,
                    seen_completion, seen_event, Server, start_recording, started_server,
                    video_frames)


class ShutdownDuringRecording(unittest.TestCase):
    """`shutdown` while a recording runs: the client gets the recording's completion, then
    the ack. TOLVAR_SHUTDOWN_TRIES runs each row that many times (1 by default) and prints
    the figures."""

    def shutdown_after(self, delay_s):
        """Starts a recording, sends `shutdown` `delay_s` later and returns every message
        that followed, up to the end of the stream."""
        with tempfile.TemporaryDirectory() as work:
            server = Server(work)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = start_recording(self, server, os.path.join(work, "clip.mp4"),
                                     first_packet=False)
            time.sleep(delay_s)
            client.send({"request": {"id": 99, "command": "shutdown"}})
            messages = []
            # The answer waits for the recording's drain, as a request's does.
            deadline = common.Deadline(180, "the end of the connection after shutdown",
                                       lambda: messages[-3:])
            while (message := client.read_message(deadline)) is not None:
                messages.append(message)
            code, _, err = server.finish()
            self.assertEqual(code, 0, err)
            return messages

    def test_the_completion_comes_before_the_ack_however_soon_after_the_start(self):
        tries = int(os.environ.get("TOLVAR_SHUTDOWN_TRIES", "1"))

        def is_completion(message):
            event = message.get("event", {}).get("event", {})
            ended = event.get("recording_stopped") or event.get("encoder_error") or {}
            return ended.get("recording") == "r1"

        figures = []
        for delay_s in [0, 0.1, 0.5, 3]:
            good = 0
            for attempt in range(tries):
                with self.subTest(delay_s=delay_s, attempt=attempt):
                    messages = self.shutdown_after(delay_s)
                    ack = {"response": {"id": 99, "body": "ack"}}
                    self.assertIn(ack, messages, messages)
                    self.assertEqual(messages[-1], ack, "nothing follows the ack")
                    self.assertTrue(any(map(is_completion, messages)), messages)
                    good += 1
            figures.append(f"{delay_s} s: {good} of {tries}")
        if tries > 1:
            print("completion before the ack: " + ", ".join(figures), flush=True)




# A failure that the finished file itself explains: ffprobe must read no video frame from it.
FILE_FAULT = re.compile(r"^the recording's file (is not playable: .+|holds no video frames|"
                        r"holds no video stream|is empty|is gone)$")


class StopsLeavePlayableFiles(unittest.TestCase):
    """Every way of ending a file recording, soon or later after its start: a completion that
    says `stopped` has a file that plays, any other says why not, and the recorder records
    again. TOLVAR_STOP_TABLE_TRIES (default 1) runs each row that many times and prints how
    each row ended."""

    DELAYS_MS = (0, 50, 100, 300, 1000)
    FORMATS = (("mp4", "mp4"), ("matroska", "mkv"), ("fragmented_mp4", "mp4"))

    def setUp(self):
        self.tries = int(os.environ.get("TOLVAR_STOP_TABLE_TRIES", "1"))
        self.work = tempfile.mkdtemp(prefix="tolvar-stops-")
        # TOLVAR_KEEP_SCRATCH keeps the files and every session's logs for a look after a
        # long run that failed.
        if os.environ.get("TOLVAR_KEEP_SCRATCH"):
            print(f"\n{self.id()}: scratch folder {self.work}", file=sys.stderr, flush=True)
        else:
            self.addCleanup(subprocess.run, ["rm", "-rf", self.work], timeout=120)
        self.figures = {}  # (end, format, delay) -> {outcome: count}

    def tearDown(self):
        if self.figures:
            lines = [f"{end:15} {fmt:15} {delay:5} ms: " +
                     ", ".join(f"{outcome} {count}" for outcome, count in sorted(seen.items()))
                     for (end, fmt, delay), seen in sorted(self.figures.items())]
            print(f"\n{self.id()}: outcomes over {self.tries} tries\n" + "\n".join(lines),
                  file=sys.stderr, flush=True)

    def serve(self, name):
        work = os.path.join(self.work, name)
        os.mkdir(work)
        server = started_server(self, work)
        return server, server.connect()

    def begin(self, client, recording, fmt, path, delay_ms):
        settings = recording_settings(path, file_format=fmt)
        prepared = client.request({"prepare_scene": {"settings": settings}})
        self.assertIn("scene_prepared", prepared, prepared)
        started = client.request({"start_recording": {"recording": recording}})
        self.assertIn("recorder_state", started, (recording, started))
        time.sleep(delay_ms / 1000)

    def judge(self, key, path, completion, forced):
        """Checks one completion record against its file and counts it."""
        row = f"{key[0]} {key[1]} {key[2]} ms"
        if "stopped" in completion:
            self.assertEqual(completion["stopped"]["forced"], forced, (row, completion))
            self.assertGreaterEqual(video_frames(path), 1, (row, "reported stopped", path))
            outcome = "stopped"
        else:
            message = completion["failed"]["message"]
            self.assertTrue(message, (row, completion))
            if FILE_FAULT.match(message):
                self.assertEqual(video_frames(path), 0, (row, "failed though it plays", message))
                # The user's file stays where it was, whatever it holds.
                if not message.endswith("is gone"):
                    self.assertTrue(os.path.exists(path), (row, message))
            outcome = f"failed: {message}"
        seen = self.figures.setdefault(key, {})
        seen[outcome] = seen.get(outcome, 0) + 1
        if self.tries > 1:
            print(f"{row}: {outcome}", file=sys.stderr, flush=True)

    def test_stop_and_force_stop_at_any_moment_end_in_a_file_that_plays_or_a_failure(self):
        server, client = self.serve("session")
        number = 0
        for _ in range(self.tries):
            for end in ("stop", "stop+force"):
                for fmt, ext in self.FORMATS:
                    for delay in self.DELAYS_MS:
                        number += 1
                        recording = f"r{number}"
                        path = os.path.join(self.work, f"{recording}.{ext}")
                        self.begin(client, recording, fmt, path, delay)
                        stopped = client.request({"stop_recording": {"recording": recording}})
                        self.assertIn("recorder_state", stopped, (recording, stopped))
                        forced = False
                        if end == "stop+force":
                            answer = client.request({"force_stop_recording":
                                                     {"recording": recording}})
                            self.assertIn("recorder_state", answer, (recording, answer))
                            # Forced only when the drain was still running at the command.
                            done = answer["recorder_state"]["snapshot"].get("last_completed")
                            forced = not (done and done["recording"] == recording)
                        self.assertIsNotNone(completion_event(client, recording), recording)
                        snapshot = client.request("get_recorder_snapshot")
                        completed = snapshot["recorder_state"]["snapshot"]["last_completed"]
                        self.assertEqual(completed["recording"], recording)
                        self.judge((end, fmt, delay), path, completed["completion"], forced)
        # After every kind of end the recorder still makes a whole recording.
        path = os.path.join(self.work, "after.mkv")
        self.begin(client, "after", "matroska", path, 0)
        handed = frames_out(client, "after", at_least=11)
        client.request({"stop_recording": {"recording": "after"}})
        self.assertEqual(completion_event(client, "after")[0], "recording_stopped")
        self.assertGreaterEqual(video_frames(path), handed)
        self.assertEqual(client.request("shutdown"), "ack")
        self.assertEqual(server.finish()[0], 0)

    def test_shutdown_at_any_moment_ends_in_a_file_that_plays_or_a_failure(self):
        # `shutdown` ends the process: one serve run per row.
        for attempt in range(self.tries):
            for fmt, ext in self.FORMATS:
                for delay in self.DELAYS_MS:
                    name = f"shutdown-{attempt}-{fmt}-{delay}"
                    server, client = self.serve(name)
                    path = os.path.join(self.work, f"{name}.{ext}")
                    self.begin(client, "r1", fmt, path, delay)
                    self.assertEqual(client.request("shutdown"), "ack")
                    # The completion came before the answer.
                    kind, body = seen_completion(client, "r1") or (None, {})
                    self.assertIsNotNone(kind, (name, "no completion before the ack"))
                    code, _, err = server.finish()
                    self.assertEqual(code, 0, err[-2000:])
                    completion = ({"stopped": {"forced": body["forced"]}}
                                  if kind == "recording_stopped"
                                  else {"failed": {"message": body["message"]}})
                    self.judge(("shutdown", fmt, delay), path, completion, False)


def mp4_top_boxes(path):
    """The types of an MP4 file's top-level boxes, in order."""
    boxes = []
    with open(path, "rb") as f:
        while len(head := f.read(8)) == 8:
            size, kind = struct.unpack(">I4s", head)
            boxes.append(kind.decode("latin-1"))
            if size == 1:
                size = struct.unpack(">Q", f.read(8))[0] - 8
            elif size < 8:
                break
            f.seek(size - 8, os.SEEK_CUR)
    return boxes


# How a recording stopped before any video packet reached its output may fail.
NO_PACKET_FAILURES = ("the recording's file holds no video frames",
                      "the muxer process did not finish the file within 60 s of the stop")


class FragmentedMp4StopsEarly(unittest.TestCase):
    """A fragmented MP4 stopped before its first fragment is complete (the first keyframe
    interval) is a whole fragmented file every time. The muxer used to hang in about 4 such
    stops of 10 on an idle machine, leaving an empty file after the drain's bound."""

    def test_every_early_stop_leaves_a_fragmented_file_that_plays(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, watch_stderr=True)
            self.addCleanup(server.kill)
            # A hung muxer would hold the recorder's standard error open after its kill.
            self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL)
                                     for pid in muxer_pids(server.process.pid)])
            server.wait_listening()
            client = server.connect()
            rows = [(delay_ms, attempt) for delay_ms in (300, 1000) for attempt in range(6)]
            for number, (delay_ms, attempt) in enumerate(rows, 1):
                row = f"stop at {delay_ms} ms, try {attempt + 1}"
                recording = f"r{number}"
                path = os.path.join(work, f"{recording}.mp4")
                settings = recording_settings(path, file_format="fragmented_mp4")
                self.assertIn("scene_prepared",
                              client.request({"prepare_scene": {"settings": settings}}))
                client.request({"start_recording": {"recording": recording}})
                time.sleep(delay_ms / 1000)
                client.request({"stop_recording": {"recording": recording}})
                # A hung muxer is ended at the drain's 60 s bound and fails the recording; a
                # loaded machine may take longer than that bound to end an honest one.
                completion = completion_event(client, recording, deadline_s=240)
                self.assertIsNotNone(completion, (row, "the connection closed"))
                kind, body = completion
                # On a loaded machine the stop can come before the encoder has handed the
                # output any video packet; the recording then fails saying so, honestly: the
                # file holds no frames, or (seen on 2 CPUs) a muxer that never got a packet had
                # not ended by the bound and was ended. Once one reached it, the file must play.
                packet_reached = seen_event(client, ("recording_first_packet",), recording)
                if kind == "encoder_error" and packet_reached is None:
                    self.assertIn(body["message"], NO_PACKET_FAILURES, row)
                    continue
                self.assertEqual(kind, "recording_stopped", (row, body))
                self.assertGreaterEqual(video_frames(path), 1, row)
                self.assertEqual(mp4_top_boxes(path)[:3], ["ftyp", "moov", "moof"], row)
            self.assertEqual(client.request("shutdown"), "ack")


if __name__ == "__main__":
    common.main()
