#!/usr/bin/env python3
"""Runs the recording example of README.md ("Running the service") as it stands: the settings
document and the session are read from the README at each run, between their marker lines
(`<!-- example NAME -->`, then an indented block), and run in a scratch folder that holds
`build/recorder/tolvar-recorder` (the executable under test) and `scripts/` as a checkout
does. The recording is then judged as a user would: the event the client printed, the
frames and duration ffprobe printed, and the picture against the screen while it recorded.
It runs in the display harness (it starts one when it is not in one, so that the session
records the screen it watches):

    python3 scripts/readme_example_test.py build/recorder/tolvar-recorder
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

EXE = None  # set from the command line
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKER = re.compile(r"^<!-- example (\S+) -->$")


def readme_examples(text):
    """The README's example blocks by name: the indented block after each marker line."""
    examples = {}
    lines = text.splitlines()
    for at, line in enumerate(lines):
        marker = MARKER.match(line)
        if not marker:
            continue
        block = []
        for following in lines[at + 1:]:
            if following.strip() and not following.startswith("    "):
                break
            block.append(following)
        examples[marker.group(1)] = textwrap.dedent("\n".join(block)).strip("\n") + "\n"
    return examples


def luma_command(source):
    """ffmpeg reading `source` (its input arguments) and printing each frame's mean luma, on
    the recording's scale: BT.709 in limited range, as the recorder encodes and tags its files.
    Left to itself, ffmpeg gives the screen's RGB its BT.601 luma (pure red 81, against 62 in
    BT.709); a recording's frames pass unchanged."""
    return ["ffmpeg", "-v", "error", "-nostdin", *source, "-vf",
            "scale=out_color_matrix=bt709:out_range=tv,format=yuv444p,"
            "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"]


def lumas_printed(out):
    """The mean lumas (YAVG, 16 is black) in what `luma_command` printed."""
    return [float(line.split("=")[1]) for line in out.decode().splitlines()
            if "lavfi.signalstats.YAVG=" in line]


def mean_lumas(source):
    """The mean luma of each frame ffmpeg reads from `source`."""
    result = subprocess.run(luma_command(source), capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return lumas_printed(result.stdout)


class ScreenWatch:
    """The harness screen's mean luma twice a second, read by ffmpeg on its own for as long as
    the watch runs: the screen as it was while the session recorded it."""

    def __init__(self):
        self.process = subprocess.Popen(
            luma_command(["-f", "x11grab", "-framerate", "2", "-i", os.environ["DISPLAY"]]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def stop(self):
        """The lumas seen; ffmpeg ends its reading on SIGINT and prints what it read."""
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=120)
        lumas = lumas_printed(out)
        assert lumas, err
        return lumas


class ReadmeExample(unittest.TestCase):
    def run_session(self, work):
        """Saves the settings document where the README says and runs the session."""
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            examples = readme_examples(f.read())
        self.assertEqual(sorted(examples), ["session", "settings.json"])
        with open(os.path.join(work, "settings.json"), "w", encoding="utf-8") as f:
            f.write(examples["settings.json"])
        os.makedirs(os.path.join(work, "build", "recorder"))
        os.symlink(os.path.abspath(EXE), os.path.join(work, "build", "recorder",
                                                      "tolvar-recorder"))
        os.symlink(os.path.join(ROOT, "scripts"), os.path.join(work, "scripts"))
        env = dict(os.environ, TOLVAR_RECORDER_LOG_DIR=work, NO_COLOR="1")
        screen = ScreenWatch()
        self.addCleanup(lambda: screen.process.poll() is None and screen.process.kill())
        session = subprocess.Popen(["bash", "-c", examples["session"]], cwd=work, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   process_group=0)
        # Each line of standard output with the moment it arrived: the client writes every
        # message as it reads it.
        arrivals, errors = [], []
        readers = [threading.Thread(target=lambda: arrivals.extend(
                       (time.monotonic(), line.decode()) for line in session.stdout),
                                    daemon=True),
                   threading.Thread(target=lambda: errors.append(session.stderr.read()),
                                    daemon=True)]
        for reader in readers:
            reader.start()
        ended = True
        try:
            session.wait(timeout=400)
        except subprocess.TimeoutExpired:
            ended = False
            os.killpg(session.pid, signal.SIGKILL)
            try:
                session.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.fail("the session still ran 60 s after SIGKILL")
        # A process of the session's that outlives it (the recorder, a muxer) would hold its
        # output open.
        for reader in readers:
            reader.join(60)
        out, err = "".join(line for _, line in arrivals), b"".join(errors).decode()
        if not ended:
            self.fail(f"the session did not end: {out}\n{err[-3000:]}")
        if any(reader.is_alive() for reader in readers):
            self.fail(f"the session's output stayed open 60 s after its end: {out}")
        return session.returncode, out, err, screen.stop(), arrivals

    def test_the_session_records_three_seconds_of_the_screen_with_sound(self):
        with tempfile.TemporaryDirectory() as work:
            code, out, err, screen, arrivals = self.run_session(work)
            context = f"\n--- standard output:\n{out}\n--- standard error (end):\n{err[-3000:]}"
            self.assertEqual(code, 0, context)
            messages = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
            stopped = [m["event"]["event"]["recording_stopped"] for m in messages
                       if "recording_stopped" in m.get("event", {}).get("event", {})]
            self.assertEqual(len(stopped), 1, context)
            self.assertEqual(stopped[0]["recording"], "demo", context)
            self.assertFalse(stopped[0]["forced"], context)
            # The client went on to the end of its list: shutdown was answered last.
            self.assertEqual(messages[-1]["response"]["body"], "ack", context)

            # ffprobe's lines: codec_type and nb_read_frames per stream, then the duration.
            probed = [line.split("=", 1) for line in out.splitlines()
                      if re.match(r"^(codec_type|nb_read_frames|duration)=", line)]
            streams = [(kind, int(frames)) for (_, kind), (_, frames)
                       in zip(probed[0:-1:2], probed[1:-1:2])]
            self.assertEqual(probed[-1][0], "duration", context)
            duration = float(probed[-1][1])
            # The 3 seconds run after the output started; a busy machine may stop late.
            self.assertGreaterEqual(duration, 2.5, context)
            self.assertLess(duration, 4.5, context)
            # The file runs from the moment the output began capturing to libobs's stop;
            # `duration_ms` from the recording's start to the stop request. Both lie inside the
            # start's and the stop's requests, so a busy machine may make the file longer by up
            # to the time those took: at most the time from the prepare's answer to the stop's,
            # less the client's 3-s sleep between them.
            # The answers come in the session's order: prepare, start, stop, shutdown.
            answered = [when for when, line in arrivals
                        if line.startswith("{") and "response" in json.loads(line)]
            answers_s = answered[-2] - answered[0] - 3.0
            reported = stopped[0]["duration_ms"] / 1000
            self.assertGreaterEqual(duration, reported - 0.5, context)
            self.assertLessEqual(duration, reported + answers_s + 0.5, context)
            video = [frames for kind, frames in streams if kind == "video"]
            audio = [frames for kind, frames in streams if kind == "audio"]
            self.assertEqual(len(video), 1, context)
            # 30 frames a second, each decoded by ffprobe, but for those libobs skipped for an
            # encoder that fell behind on a busy machine, which the statistics sent with the
            # completion count.
            stats = [m["event"]["event"]["recording_stats"]["stats"] for m in messages
                     if "recording_stats" in m.get("event", {}).get("event", {})]
            self.assertTrue(stats, context)
            self.assertGreaterEqual(video[0] + stats[-1]["video_skipped_frames"], 2.5 * 30,
                                    context)
            self.assertLessEqual(video[0], duration * 30 + 2, context)
            # Desktop audio throughout: AAC frames of 1024 samples at 48 kHz.
            self.assertTrue(audio, context)
            for frames in audio:
                self.assertAlmostEqual(frames * 1024 / 48000, duration, delta=0.5)

            # The picture is the screen (xclock on the black root window), not black: each
            # frame as bright as the screen was at some moment of the session, within what
            # encoding changes.
            self.assertGreater(min(screen), 18, "the harness screen shows nothing to compare")
            lumas = mean_lumas(["-i", os.path.join(work, "demo.mkv")])
            # The first frames may come before the first capture.
            for luma in lumas[len(lumas) // 4:]:
                self.assertGreaterEqual(luma, min(screen) - 3, (screen, lumas))
                self.assertLessEqual(luma, max(screen) + 3, (screen, lumas))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if not os.environ.get("TOLVAR_HARNESS"):
        # The session's with-display.sh would start a harness of its own, whose screen (an
        # xclock of another size) the test does not see: it would compare the recording with
        # whatever screen DISPLAY names. In the harness, the session runs on the test's screen.
        os.execv(os.path.join(ROOT, "scripts", "with-display.sh"),
                 ["with-display.sh", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    EXE = sys.argv.pop(1)
    unittest.main()
