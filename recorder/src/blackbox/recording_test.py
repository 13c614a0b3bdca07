#!/usr/bin/env python3
"""Recordings and their files: the record utility and a recording through the whole protocol
write files that play, with the lines, warnings and names the user gave.
"""
import os
import re
import subprocess
import tempfile
import time
import unittest

import common
from common import (check_duration_against_stop, check_xclock_frame, completion_event,
                    ENCODER_FELL_BEHIND, frames_and_duration, log_lines, probe,
                    recording_settings, record_with_its_muxer, run_record, Server)


class Recording(unittest.TestCase):
    def test_record_utility_writes_a_playable_file(self):
        with tempfile.TemporaryDirectory() as work:
            result = run_record(["record", "clips/clip.mp4", "--window-exe", "xclock",
                                 "--seconds", "3"],
                                env_extra={"TOLVAR_RECORDER_LOG_DIR": work}, cwd=work,
                                timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            path = os.path.join(work, "clips", "clip.mp4")
            self.assertEqual(result.stdout.decode(),
                             f"record: 3 seconds → file:{path} (window exe: \"xclock\", "
                             f"method: WGC)\nrecording saved to {path}\n")
            kinds, duration = probe(path)
            self.assertIn("video", kinds)
            self.assertIn("audio", kinds)
            # The seconds run after the output started; the stop may come late on a busy
            # machine, never early.
            self.assertGreaterEqual(duration, 2.5)
            self.assertLess(duration, 4.5)

    @unittest.skipUnless(os.geteuid() == 0, "only a process run as root may take real-time "
                         "scheduling")
    def test_a_recording_run_as_root_runs_no_thread_at_real_time_priority(self):
        # The SVT-AV1 encoder asks for SCHED_FIFO 99 for its threads whenever it runs as root;
        # such threads starved the rest of a loaded machine and wedged libobs.
        with tempfile.TemporaryDirectory() as work:
            process, muxers = record_with_its_muxer(self, work, "clip.mp4", 8)
            policies = {}
            task = f"/proc/{process.pid}/task"
            for tid in os.listdir(task):
                try:
                    with open(f"{task}/{tid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    with open(f"{task}/{tid}/comm") as f:
                        name = f.read().strip()
                except FileNotFoundError:
                    continue
                # Field 41 of stat, the scheduling policy: 1 SCHED_FIFO, 2 SCHED_RR.
                if int(fields[38]) in (1, 2):
                    policies[name] = policies.get(name, 0) + 1
            self.assertEqual(policies, {}, "threads at real-time priority, by name")
            self.ends_as_any_recording(process, work, "clip.mp4")

    def test_a_recording_keeps_every_thread_on_the_cpus_it_was_started_on(self):
        # Mesa pins the thread that starts libobs's graphics to each CPU in turn and SVT-AV1
        # sets its threads' CPUs to all the machine's; a pin to a busy CPU waited seconds
        # there and held libobs's start-up and the recording's start past their bounds.
        given = set(sorted(os.sched_getaffinity(0))[:2])
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "clip.mp4")
            process, _ = record_with_its_muxer(self, work, "clip.mp4", 8, cpus=given)
            # The file opens with the encoder's first packet: its threads are all there.
            end = time.monotonic() + 120
            while not os.path.exists(path) and process.poll() is None and \
                    time.monotonic() < end:
                time.sleep(0.05)
            moved = {}
            for tid in os.listdir(f"/proc/{process.pid}/task"):
                try:
                    cpus = os.sched_getaffinity(int(tid))
                    with open(f"/proc/{process.pid}/task/{tid}/comm") as f:
                        name = f.read().strip()
                except (FileNotFoundError, ProcessLookupError):
                    continue
                if cpus != given:
                    moved.setdefault(name, sorted(cpus))
            self.assertTrue(os.path.exists(path), "the recording never opened its file")
            self.assertEqual(moved, {}, f"threads off the CPUs {sorted(given)}, by name")
            self.ends_as_any_recording(process, work, "clip.mp4")

    def ends_as_any_recording(self, process, work, name):
        """The recording ends as any user's would: saved with its frames or, on a machine too
        loaded for the encoder, failed with its reason."""
        code = process.wait(timeout=300)
        with open(os.path.join(work, "stderr"), encoding="utf-8", errors="replace") as f:
            err = f.read()
        if code == 0:
            self.assertGreater(frames_and_duration(os.path.join(work, name))[0], 0)
        else:
            self.assertEqual(code, 1, err[-2000:])
            self.assertRegex(err, r"(?m)^Error: recording failed: .+$")

    def test_record_writes_its_two_lines_and_only_log_lines_besides(self):
        # Everything on standard error is a line of the logger (and so passes its filter):
        # no encoder banner, no GLib message printed past it. Lines no library lets us route
        # are named here, each with the reason.
        log_line = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +"
                              r"(ERROR|WARN|INFO|DEBUG|TRACE) [\w:]+: ")
        unroutable = [
            # Printed by the DeckLink module's SDK loader with fprintf when the (proprietary)
            # DeckLink driver library is absent, before libobs's logging sees it.
            "libDeckLinkAPI.so: cannot open shared object file: No such file or directory",
        ]
        with tempfile.TemporaryDirectory() as work:
            result = run_record(["record", "clip.mp4", "--window-exe", "xclock", "--seconds",
                                 "1"], env_extra={"TOLVAR_RECORDER_LOG_DIR": work}, cwd=work,
                                timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            out = result.stdout.decode().split("\n")
            self.assertEqual(len(out), 3, result.stdout)
            self.assertTrue(out[0].startswith("record: 1 seconds → "), out)
            self.assertTrue(out[1].startswith("recording saved to "), out)
            raw = [line for line in result.stderr.decode(errors="replace").splitlines()
                   if not log_line.match(line) and line not in unroutable]
            self.assertEqual(raw, [], result.stderr.decode(errors="replace"))
            self.assertNotIn(b"Svt[info]", result.stderr)
            # GLib's messages, when there are any, are log lines with target glib.
            self.assertNotIn(b"-CRITICAL **", result.stderr)
            self.assertNotIn(b"-WARNING **", result.stderr)

    def test_record_onto_a_full_file_system_fails_instead_of_saying_saved(self):
        with tempfile.TemporaryDirectory() as work:
            full = os.path.join(work, "full")
            os.mkdir(full)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full],
                                     capture_output=True, timeout=60)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a tmpfs here (needs root)")
            try:
                filler = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT)
                try:
                    while os.write(filler, b"x" * 1024) > 0:
                        pass
                except OSError:
                    pass
                os.close(filler)
                result = run_record(["record", os.path.join(full, "clip.mp4"), "--window-exe",
                                     "xclock", "--seconds", "2"],
                                    env_extra={"TOLVAR_RECORDER_LOG_DIR": work}, cwd=work,
                                    timeout=300)
            finally:
                subprocess.run(["umount", "-l", full], timeout=60)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertNotIn(b"recording saved to", result.stdout)
            self.assertIn(b"recording failed: output stopped with error: No Space", result.stderr)


    def test_serve_records_through_the_whole_protocol(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = server.connect()
            path = os.path.join(work, "proto.mp4")
            settings = recording_settings(path)
            self.assertIn("capabilities",
                          client.request({"get_recorder_capabilities": {"refresh": True}}))
            client.request({"set_recorder_settings": {"expected_revision": 0,
                                                      "settings": settings}})
            prepared = client.request({"prepare_scene": {"settings": settings}})
            self.assertIn("scene_prepared", prepared, prepared)
            asked = time.monotonic()
            started = client.request({"start_recording": {"recording": "r1"}})
            answers_s = time.monotonic() - asked
            self.assertIn("recorder_state", started, started)
            self.assertEqual(client.wait_event("recording_started")["event"]
                             ["recording_started"]["recording"], "r1")
            first = client.wait_event("recording_first_packet")["event"]["recording_first_packet"]
            self.assertEqual(first["packet"]["kind"], "video")
            stats = client.wait_event("recording_stats", deadline_s=120)
            self.assertEqual(stats["event"]["recording_stats"]["recording"], "r1")
            frame = client.request({"capture_frame": {"request": {
                "format": "bgra", "scale": {"width": 64, "height": 36}, "timeout_ms": 5000}}})
            check_xclock_frame(self, frame["frame"]["frame"])
            self.assertIn("version", client.request("get_version"))
            asked = time.monotonic()
            stopped = client.request({"stop_recording": {"recording": "r1"}})
            answers_s += time.monotonic() - asked
            self.assertIn("recorder_state", stopped, stopped)
            ended = client.wait_event("recording_stopped", deadline_s=120)["event"]
            ended = ended["recording_stopped"]
            self.assertEqual(ended["recording"], "r1", ended)
            self.assertEqual(ended["output_path"], "file:" + path, ended)
            self.assertFalse(ended["forced"], ended)
            snapshot = client.request("get_recorder_snapshot")["recorder_state"]["snapshot"]
            completed = snapshot["last_completed"]
            self.assertEqual(completed["recording"], "r1", completed)
            self.assertEqual(completed["completion"],
                             {"stopped": {"duration_ms": ended["duration_ms"], "forced": False}})
            self.assertEqual(client.request("shutdown"), "ack")
            code, _, err = server.finish()
            self.assertEqual(code, 0, err)
            kinds, duration = probe(path)
            self.assertIn("video", kinds)
            self.assertGreater(duration, 3.0)
            check_duration_against_stop(self, duration, ended["duration_ms"], answers_s, ended)



    def test_record_saves_under_exactly_the_bytes_it_was_given(self):
        # Not UTF-8, and with text a shell would run or rewrite.
        with tempfile.TemporaryDirectory() as work:
            name = b"caf\xe9 $(touch marker) `touch tick` \"q\" \\.mp4"
            path = os.path.join(os.fsencode(work), name)
            result = run_record([b"record", name, b"--window-exe", b"xclock", b"--seconds", b"2"],
                                env_extra={"TOLVAR_RECORDER_LOG_DIR": os.path.join(work, "logs")},
                                cwd=work, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.endswith(b"\nrecording saved to " + path + b"\n"),
                            result.stdout)
            self.assertEqual(set(os.listdir(os.fsencode(work))), {b"logs", name})
            frames, duration = frames_and_duration(path)
            self.assertGreater(frames, 10)
            self.assertGreaterEqual(duration, 1.5)


class ShortRecordings(unittest.TestCase):
    """A recording stopped before its encoder handed the output any video packet keeps the
    frames captured before the stop: SVT-AV1 returns its first packet only after about 54
    frames, so a 1-s recording at 30 frames a second always stops with every frame still
    inside the encoder, and libobs must drain them into the file. (Below 16 frames a second
    the encoder returns each frame at once: the case cannot arise there.)"""

    DRAIN_LOG = "tolvar_recorder::controller::worker::lifecycle"

    def drain_counters(self, logs, message):
        """The fields of the recorder's DEBUG line `message` about its drain."""
        lines = [l for l in log_lines(logs)
                 if l["target"] == self.DRAIN_LOG and l["fields"]["message"] == message]
        self.assertEqual(len(lines), 1, (message, lines))
        return lines[0]["fields"]

    def record_one_second(self, work):
        """Records 1 s at 30 frames a second; the completion, the file's path and the drain's
        counters at the stop and at its end."""
        logs = os.path.join(work, "logs")
        server = Server(work, env_extra={"SPDLOG_LEVEL": f"info,{self.DRAIN_LOG}=debug",
                                         "TOLVAR_RECORDER_LOG_DIR": logs}, watch_stderr=True)
        self.addCleanup(server.kill)
        server.wait_listening()
        client = server.connect()
        path = os.path.join(work, "short.mp4")
        settings = recording_settings(path, fps=30)
        self.assertIn("scene_prepared", client.request({"prepare_scene": {"settings": settings}}))
        self.assertIn("recorder_state", client.request({"start_recording": {"recording": "r1"}}))
        # The recording's length, as `record --seconds 1` sleeps it: not a wait for an event.
        time.sleep(1)
        self.assertIn("recorder_state", client.request({"stop_recording": {"recording": "r1"}}))
        completion = completion_event(client, "r1", deadline_s=240)
        self.assertIsNotNone(completion, "the connection closed before the completion")
        self.assertEqual(client.request("shutdown"), "ack")
        code, _, err = server.finish()
        self.assertEqual(code, 0, err[-2000:])
        return (completion, path, self.drain_counters(logs, "stopping the output"),
                self.drain_counters(logs, "the output stopped"), err)

    def test_a_recording_stopped_before_its_first_packet_keeps_its_frames(self):
        for attempt in range(1, 4):
            with tempfile.TemporaryDirectory() as work:
                (kind, body), path, at_stop, at_end, err = self.record_one_second(work)
                # The case under test: frames taken, none returned yet.
                self.assertFalse(at_stop["first_packet_seen"], at_stop)
                self.assertEqual(at_stop["video_packets_at_output"], 0, at_stop)
                taken = at_stop["frames_to_encoders"] - at_stop["frames_skipped"]
                self.assertGreater(taken, 0, at_stop)
                # libobs ends a video encoder that fell more than 5 s behind (a busy machine),
                # and with it every frame inside: an honest failure only while the encoder
                # returned no packet at all. Recorded again, as `record` would be.
                if (kind == "encoder_error" and at_end["video_packets_at_output"] == 0
                        and ENCODER_FELL_BEHIND in err and attempt < 3):
                    continue
                self.assertEqual(kind, "recording_stopped", (body, at_stop, at_end))
                frames, duration = frames_and_duration(path)
                # Every frame the encoder took before the stop is in the file; the stop is
                # honoured at the first packet from after it, so the file lasts about 1 s.
                self.assertGreaterEqual(frames, taken, (at_stop, at_end))
                self.assertGreaterEqual(duration, 0.8)
                self.assertLess(duration, 2.5)
                return


class RecordSettingsWarnings(unittest.TestCase):
    def test_each_settings_warning_is_logged_with_its_path_and_the_recording_still_runs(self):
        # The utility asks for the source's size, which a window target cannot tell before
        # it is captured: those two warnings come with every run.
        unknown_size = "source resolution is unknown; using default video resolution"
        no_window = ("requested window is not currently visible; the source attaches when it "
                     "appears")
        sizes = {("video.base_resolution", unknown_size),
                 ("video.output_resolution", unknown_size)}
        for exe, expected in [("xclock", sizes),
                              ("nosuchapp", sizes | {("target.window", no_window)})]:
            with self.subTest(exe=exe), tempfile.TemporaryDirectory() as work:
                logs = os.path.join(work, "logs")
                result = run_record(["record", "clip.mp4", "--window-exe", exe, "--seconds",
                                     "1"], env_extra={"TOLVAR_RECORDER_LOG_DIR": logs},
                                    cwd=work, timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)
                path = os.path.join(work, "clip.mp4")
                self.assertTrue(result.stdout.decode().endswith(f"recording saved to {path}\n"),
                                result.stdout)
                warned = {(l["fields"]["path"], l["fields"]["message"]) for l in log_lines(logs)
                          if l["level"] == "WARN" and "path" in l["fields"]}
                self.assertEqual(warned, expected)
                err = result.stderr.decode()
                for warning_path, text in expected:
                    self.assertRegex(err, rf"WARN tolvar_recorder: {re.escape(text)} "
                                          rf"path={re.escape(warning_path)}\n")


if __name__ == "__main__":
    common.main()
