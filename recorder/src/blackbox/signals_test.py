#!/usr/bin/env python3
"""Stop signals and a lost display mid-recording: what is saved, what the client is told,
and what is left.
"""
import os
import signal
import sys
import tempfile
import time
import unittest

import common
from common import (ENCODER_FELL_BEHIND, frames_and_duration, frames_out, Launched, LIGHT_FPS,
                    log_lines, lose_the_display_mid_recording, probe, Server, start_recording,
                    start_with_a_held_muxer, started_server, wait_file_opened)


class StopSignals(unittest.TestCase):
    def test_sigterm_mid_recording_saves_a_whole_file_and_tells_the_client(self):
        with tempfile.TemporaryDirectory() as work:
            server = started_server(self, work)
            path = os.path.join(work, "signalled.mp4")
            client = start_recording(self, server, path)
            recorded_from = time.monotonic()
            # The signal comes once the output has been handed more than ten frames (a
            # statistics tick), not after a fixed while, in which a busy machine may encode few.
            # (Not the statistics sent with the completion: they count packets the encoder
            # delivered past the stop's time too, which libobs leaves out of the file.)
            handed = frames_out(client, "r1", at_least=11)
            server.process.send_signal(signal.SIGTERM)
            stopped = client.wait_event("recording_stopped", deadline_s=120)
            recorded_s = time.monotonic() - recorded_from
            self.assertEqual(stopped["event"]["recording_stopped"]["recording"], "r1")
            self.assertIsNone(client.read_message())
            code, _, err = server.finish()
            self.assertEqual(code, 0, err)
            self.assertIn(b"signal received; stopping", err)
            self.assertIn(b"SIGTERM", err)
            self.assertFalse(os.path.exists(server.socket_path))
            # Everything up to the signal is in a file that plays to its end (an MP4 cut off
            # before its index is written does not open at all).
            kinds, duration = probe(path)
            self.assertEqual(set(kinds), {"audio", "video"})
            frames, _ = frames_and_duration(path)
            self.assertGreaterEqual(frames, handed)
            # Frames a tenth of a second apart at least (some may have been skipped).
            self.assertGreaterEqual(duration, (handed - 1) / LIGHT_FPS)
            self.assertLess(duration, recorded_s + 2)
            # The completion is in the log too.
            lines = log_lines(server.logs)
            self.assertTrue(any(l["fields"]["message"] == "signal received; stopping" and
                                l["fields"]["signal"] == "SIGTERM" and l["level"] == "INFO"
                                for l in lines))

    def test_each_stop_signal_ends_an_idle_serve_with_code_0_and_removes_the_socket(self):
        for number, name in [(signal.SIGINT, b"SIGINT"), (signal.SIGHUP, b"SIGHUP"),
                             (signal.SIGTERM, b"SIGTERM")]:
            with tempfile.TemporaryDirectory() as work:
                server = started_server(self, work)
                server.process.send_signal(number)
                code, _, err = server.finish()
                self.assertEqual(code, 0, err)
                self.assertIn(b"signal received; stopping", err, name)
                self.assertIn(name, err)
                self.assertFalse(os.path.exists(server.socket_path), name)

    def test_a_signal_before_the_token_ends_serve_with_code_0(self):
        with tempfile.TemporaryDirectory() as work:
            server = Server(work, token=None, watch_stderr=True)
            self.addCleanup(server.kill)
            server.wait_stderr(b"tolvar-recorder starting")
            server.process.send_signal(signal.SIGTERM)
            code, _, err = server.finish(timeout_s=60)
            self.assertEqual(code, 0, err)
            self.assertIn(b"signal received; stopping", err)

    def test_a_second_signal_during_the_drain_ends_the_process_at_once(self):
        with tempfile.TemporaryDirectory() as work:
            server = started_server(self, work)
            client = server.connect()
            # Its muxer held, the drain cannot end before the second signal, however soon a
            # fast machine would drain a short recording.
            muxer = start_with_a_held_muxer(self, server, client, os.path.join(work, "twice.mkv"))
            server.process.send_signal(signal.SIGTERM)
            server.wait_stderr(b"signal received; stopping")
            server.process.send_signal(signal.SIGTERM)
            server.process.wait(timeout=120)
            # The held muxer keeps standard error open under its reader.
            os.kill(muxer, signal.SIGKILL)
            code, _, err = server.finish()
            self.assertEqual(code, -signal.SIGTERM, err)

    def test_a_killed_instance_leaves_a_socket_the_next_one_takes_over(self):
        with tempfile.TemporaryDirectory() as work:
            first = Server(work)
            self.addCleanup(first.kill)
            first.wait_listening()
            first.process.kill()
            common.wait_ended(first.process, 120, "the first serve killed with SIGKILL")
            stale = os.stat(first.socket_path)
            second = Server(work, watch_stderr=True)
            self.addCleanup(second.kill)
            second.wait_listening(replacing=stale)
            client = second.connect()
            self.assertEqual(client.request("shutdown"), "ack")
            code, _, err = second.finish()
            self.assertEqual(code, 0, err)
            self.assertIn(b"removed a stale socket file that no instance listens on", err)

    def test_record_interrupted_from_the_terminal_saves_what_it_has(self):
        # record encodes 120 frames a second: on a busy machine libobs may end its encoder for
        # falling behind, before or after the file is made, and the recording fails as it
        # should. As run_record does, such a run is made again, at most three in all.
        for attempt in range(1, 4):
            with tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "interrupted.mp4")
                # A terminal's Ctrl-C goes to the whole process group, the muxer process
                # libobs starts included.
                launched = Launched(work, ["record", path, "--window-exe", "xclock",
                                           "--seconds", "600"])
                self.addCleanup(launched.kill)
                launched.wait_for("out", b"record: 600 seconds")
                try:
                    wait_file_opened(path, launched)
                except AssertionError:
                    if ENCODER_FELL_BEHIND not in launched.err or attempt == 3:
                        raise
                    print(f"\nlibobs ended record's encoder, which fell behind; recording again "
                          f"({attempt + 1} of 3)", file=sys.stderr, flush=True)
                    launched.kill()
                    continue
                # Time itself: what two seconds of recording leave.
                time.sleep(2)
                os.killpg(launched.pid, signal.SIGINT)
                code = launched.wait_exit(120)
                if code != 0 and ENCODER_FELL_BEHIND in launched.err and attempt < 3:
                    print(f"\nlibobs ended record's encoder, which fell behind; recording again "
                          f"({attempt + 1} of 3)", file=sys.stderr, flush=True)
                    continue
                self.assertEqual(code, 0, launched.err[-4000:])
                self.assertEqual(launched.out.decode().splitlines()[1:],
                                 [f"recording saved to {path}"])
                self.assertIn(b"SIGINT", launched.err)
                kinds, duration = probe(path)
                self.assertEqual(set(kinds), {"audio", "video"})
                self.assertGreater(duration, 1.5)
                self.assertLess(duration, 120)
                return



class DisplayLoss(unittest.TestCase):
    def test_a_lost_display_ends_serve_in_order_with_a_playable_file(self):
        with tempfile.TemporaryDirectory() as work:
            code, err, socket_path, path = lose_the_display_mid_recording(self, work)
            self.assertEqual(code, 1, err[-3000:])
            self.assertTrue(err.endswith(b"Error: the X display connection was lost\n"),
                            err[-3000:])
            self.assertIn(b"X display connection lost; stopping", err)
            self.assertFalse(os.path.exists(socket_path))
            frames, duration = frames_and_duration(path)
            self.assertGreater(frames, 10)
            self.assertGreater(duration, 0.5)


if __name__ == "__main__":
    common.main()
