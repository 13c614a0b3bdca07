#!/usr/bin/env python3
"""What window recordings and captured frames show: xclock's face, windows of a known colour
painted on the harness display, resized, closed and reopened, with and without the cursor.
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import time
import unittest

import common
from common import (completion_event, ENCODER_FELL_BEHIND, frame_pixels, LIGHT_SIZE, probe,
                    recording_settings, run_record, Server)


# --- Window pictures: what window recordings show ------------------------------------------

class PaintedWindows:
    """Windows of one solid colour (the X server paints their background), made through
    libX11 with ctypes as another client would; destroyed with the helper."""

    class _ClassHint(ctypes.Structure):
        _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        p, w = ctypes.c_void_p, ctypes.c_ulong
        for name, result, args in [
                ("XOpenDisplay", p, [ctypes.c_char_p]), ("XDefaultRootWindow", w, [p]),
                ("XCreateSimpleWindow", w, [p, w, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                            ctypes.c_uint, ctypes.c_uint, w, w]),
                ("XStoreName", ctypes.c_int, [p, w, ctypes.c_char_p]),
                ("XSetClassHint", ctypes.c_int, [p, w, ctypes.c_void_p]),
                ("XMapWindow", ctypes.c_int, [p, w]),
                ("XResizeWindow", ctypes.c_int, [p, w, ctypes.c_uint, ctypes.c_uint]),
                ("XWarpPointer", ctypes.c_int, [p, w, w, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_uint, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_int]),
                ("XDestroyWindow", ctypes.c_int, [p, w]), ("XSync", ctypes.c_int, [p, ctypes.c_int]),
                ("XCloseDisplay", ctypes.c_int, [p])]:
            getattr(x, name).restype = result
            getattr(x, name).argtypes = args
        self.x = x
        self.display = x.XOpenDisplay(None)
        assert self.display, "tests need DISPLAY (run in the harness)"
        self.windows = []

    def create(self, title, rgb, width=160, height=120):
        window = self.x.XCreateSimpleWindow(self.display, self.x.XDefaultRootWindow(self.display),
                                            300, 200, width, height, 0, 0, rgb)
        self.x.XStoreName(self.display, window, title.encode())
        hint = self._ClassHint(b"tolvar-painted", b"TolvarPainted")
        self.x.XSetClassHint(self.display, window, ctypes.byref(hint))
        self.x.XMapWindow(self.display, window)
        self.x.XSync(self.display, 0)
        self.windows.append(window)
        return window

    def resize(self, window, width, height):
        self.x.XResizeWindow(self.display, window, width, height)
        self.x.XSync(self.display, 0)

    def point_at(self, window, x, y):
        self.x.XWarpPointer(self.display, 0, window, 0, 0, 0, 0, x, y)
        self.x.XSync(self.display, 0)

    def destroy(self, window):
        self.x.XDestroyWindow(self.display, window)
        self.x.XSync(self.display, 0)
        self.windows.remove(window)

    def close(self):
        for window in list(self.windows):
            self.destroy(window)
        self.x.XCloseDisplay(self.display)


BLUE = (0x30, 0x80, 0xc0)
ORANGE = (0xe0, 0x70, 0x20)


def pixel_value(rgb):
    return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]


def frame_lumas(path):
    """The mean luma (YAVG, 16 is black) of every frame of a recording."""
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-vf",
         "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"],
        capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return [float(line.split("=")[1]) for line in result.stdout.decode().splitlines()
            if "lavfi.signalstats.YAVG=" in line]


def screen_luma():
    """The mean luma of the harness screen now, read by ffmpeg on its own."""
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "x11grab", "-i", os.environ["DISPLAY"], "-frames:v",
         "1", "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f",
         "null", "-"], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return float(result.stdout.decode().split("lavfi.signalstats.YAVG=")[1].split()[0])


def frame_thumbnails(path, width=32, height=18):
    """Every frame of a recording shrunk to width x height, as rows of (r, g, b)."""
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-vf", f"scale={width}:{height}:flags=area",
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr
    size = width * height * 3
    frames = []
    for start in range(0, len(result.stdout) - size + 1, size):
        data = result.stdout[start:start + size]
        frames.append([[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3])
                        for x in range(width)] for y in range(height)])
    return frames


def near(rgb, expected, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, expected))


def window_target(kind, title, capture_cursor=False):
    """A window or game-window target that matches the window titled `title`."""
    window = {"title": title, "class": "TolvarPainted", "exe": ""}
    if kind == "window":
        return {"kind": "window", "source_name": "painted", "window": window, "method": "auto",
                "priority": "title", "capture_cursor": capture_cursor, "compatibility": False,
                "client_area": True, "force_sdr": False, "capture_audio": False}
    return {"kind": "game", "source_name": "painted", "mode": "window", "window": window,
            "priority": "title", "sli_compatibility": False, "capture_cursor": capture_cursor,
            "allow_transparency": False, "premultiplied_alpha": False, "limit_framerate": False,
            "capture_overlays": False, "anti_cheat_hook": False, "hook_rate": "normal",
            "rgb10a2_space": "srgb", "capture_audio": False}


class WindowPictures(unittest.TestCase):
    """Window recordings show the window: xclock's white face, a window of a known colour."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.painted = PaintedWindows()
        self.addCleanup(self.painted.close)

    def serve(self, env_extra=None):
        server = Server(self.work.name, env_extra=env_extra)
        self.addCleanup(server.kill)
        server.wait_listening()
        return server, server.connect()

    def record_through(self, client, target, name, during):
        """Prepares `target`, records it to an MP4 file (320x180) and returns the file and the
        scene's capture source status. `during` runs while recording."""
        path = os.path.join(self.work.name, name)
        settings = recording_settings(path)
        settings["target"] = target
        client.events.clear()  # the events of an earlier recording
        prepared = client.request({"prepare_scene": {"settings": settings}})
        self.assertIn("scene_prepared", prepared, prepared)
        client.request({"start_recording": {"recording": name}})
        client.wait_event("recording_first_packet")
        during()
        client.request({"stop_recording": {"recording": name}})
        completion = completion_event(client, name, deadline_s=120)
        self.assertIsNotNone(completion, "the connection closed")
        self.assertEqual(completion[0], "recording_stopped", completion)
        status = prepared["scene_prepared"]["prepared"]["status"]["sources"][0]
        return path, status

    def wait_shown(self, client, shows, what):
        """Waits until a frame captured from the scene `shows` (a test of its 64x36 picture,
        as rows of (r, g, b)) what the test is after: the window source follows a change of
        the window in its own time, seconds on a loaded machine."""
        end = time.monotonic() + 120
        while True:
            reply = client.request({"capture_frame": {"request": {
                "format": "rgba", "scale": {"width": 64, "height": 36}, "timeout_ms": 5000}}})
            self.assertIn("frame", reply, reply)
            rows = [[pixel[:3] for pixel in row]
                    for row in frame_pixels(self, reply["frame"]["frame"], "rgba", 64, 36)]
            if shows(rows):
                return
            self.assertLess(time.monotonic(), end, f"the capture never showed {what}")
            time.sleep(0.1)

    def test_the_main_job_records_the_clock_far_brighter_than_black_and_the_screen(self):
        result = run_record(["record", "clip.mp4", "--window-exe", "xclock", "--seconds", "3"],
                            env_extra={"TOLVAR_RECORDER_LOG_DIR": self.work.name},
                            cwd=self.work.name, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        lumas = frame_lumas(os.path.join(self.work.name, "clip.mp4"))
        self.assertGreater(len(lumas), 30)
        # The first frames may come before the clock's first picture.
        shown = lumas[len(lumas) // 4:]
        screen = screen_luma()
        self.assertGreater(min(shown), 60, lumas[:10])
        self.assertGreater(min(shown), screen + 15, (screen, lumas[:10]))
        self.assertIn(b"window capture uses the CPU window source", result.stderr)
        self.assertIn(b"EGL_KHR_image_pixmap", result.stderr)

    # A window capture's first picture used to reach libobs a frame or two of the canvas after
    # the capture was made, and a recording started as soon as the scene was prepared began
    # black for that long: at 1 frame a second up to two seconds, on a fast machine as on a
    # slow one.

    def test_the_frame_after_a_window_preparation_shows_the_window_at_any_frame_rate(self):
        # The next frame libobs renders is the first a recording started then would take.
        server, client = self.serve()
        for fps in [1, 2, 4, 10, 30]:
            with self.subTest(fps=fps):
                settings = recording_settings(os.path.join(self.work.name, "unused.mp4"),
                                              fps=fps)
                prepared = client.request({"prepare_scene": {"settings": settings}})
                self.assertIn("scene_prepared", prepared, prepared)
                reply = client.request({"capture_frame": {"request": {
                    "format": "bgra", "scale": {"width": 64, "height": 36},
                    "timeout_ms": 60000}}})
                self.assertIn("frame", reply, reply)
                # xclock's square window fitted into the 16:9 canvas (columns 14 to 49): a
                # mostly white face.
                rows = frame_pixels(self, reply["frame"]["frame"], "bgra", 64, 36)
                clock = [pixel[:3] for row in rows for pixel in row[16:48]]
                white = sum(1 for pixel in clock if min(pixel) >= 0xF0)
                self.assertGreater(white, len(clock) // 2, f"{white} of {len(clock)} white")
        self.assertEqual(client.request("shutdown"), "ack")
        self.assertEqual(server.finish()[0], 0)

    def first_frames(self, server, client, fps, name):
        """The mean lumas of a recording of xclock at `fps` started as soon as the scene is
        prepared and stopped once its output has been handed frames; None when libobs ended
        its encoder, which fell behind on a busy machine."""
        said = len(server.err)
        path = os.path.join(self.work.name, f"{name}.mp4")
        prepared = client.request({"prepare_scene": {"settings": recording_settings(
            path, fps=fps)}})
        self.assertIn("scene_prepared", prepared, prepared)
        started = client.request({"start_recording": {"recording": name}})
        self.assertIn("recorder_state", started, started)
        try:
            # Frames handed to the output (the file holds them once stopped), however slowly
            # a busy machine gets to the first packet.
            common.frames_out(client, name, at_least=2)
            client.request({"stop_recording": {"recording": name}})
            completion = completion_event(client, name, deadline_s=120)
        except AssertionError:
            completion = common.seen_completion(client, name)
            if completion is None:
                raise
        self.assertIsNotNone(completion, "the connection closed")
        if completion[0] == "encoder_error" and ENCODER_FELL_BEHIND in server.err[said:]:
            return None
        self.assertEqual(completion[0], "recording_stopped", completion)
        return frame_lumas(path)

    def test_a_window_recording_started_at_once_shows_the_window_from_its_first_frame(self):
        # xclock's window is some 137 in mean luma at 320x180, black 16. At 1 frame a second
        # the first picture came up to two seconds late.
        server = Server(self.work.name, watch_stderr=True)
        self.addCleanup(server.kill)
        server.wait_listening()
        client = server.connect()
        for fps in [1, 2, 10, 30]:
            with self.subTest(fps=fps):
                for attempt in range(1, 4):
                    lumas = self.first_frames(server, client, fps, f"first-{fps}-{attempt}")
                    if lumas is not None:
                        break
                    print(f"\n{fps} fps: libobs ended the encoder, which fell behind on this "
                          f"busy machine; recording again", file=sys.stderr, flush=True)
                self.assertIsNotNone(lumas, "the encoder fell behind three times")
                self.assertGreaterEqual(len(lumas), 2, lumas)
                self.assertGreater(lumas[0], 60, lumas[:5])
        self.assertEqual(client.request("shutdown"), "ack")
        self.assertEqual(server.finish()[0], 0)

    def test_forcing_a_window_capture_path_is_logged_and_a_black_one_warned(self):
        for forced, expected in [
                ("cpu", b"INFO tolvar_recorder::platform: window capture uses the CPU window "
                        b"source"),
                ("xcomposite", b"WARN tolvar_recorder::platform: window capture uses "
                               b"xcomposite_input, which cannot import window pixmaps on this "
                               b"display: window recordings will be black")]:
            # The stop's counters (frames given to the encoders, video packets at the output,
            # at the stop and at the end) tell where the frames of a short recording went.
            result = run_record(["record", "clip.mp4", "--window-exe", "xclock", "--seconds",
                                 "1"], env_extra={"TOLVAR_RECORDER_LOG_DIR": self.work.name,
                                                  "TOLVAR_RECORDER_WINDOW_CAPTURE": forced,
                                                  "SPDLOG_LEVEL": "info,tolvar_recorder::"
                                                  "controller::worker::lifecycle=debug"},
                                cwd=self.work.name, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(expected, result.stderr, forced)
            self.assertIn(b"forced by TOLVAR_RECORDER_WINDOW_CAPTURE", result.stderr, forced)

    def test_serve_shows_a_painted_window_as_window_and_as_game_target(self):
        self.painted.create("tolvar painted target", pixel_value(BLUE))
        server, client = self.serve()
        for kind in ["window", "game"]:
            # Stopped once the capture shows the window (the source finds it in its own
            # time, seconds on a loaded machine), not after a fixed while.
            def shown():
                self.wait_shown(client, lambda rows: near(rows[18][32], BLUE), "the window")

            path, status = self.record_through(
                client, window_target(kind, "tolvar painted target"), f"{kind}.mp4", shown)
            self.assertEqual(status["kind"], "tolvar_window_capture", status)
            settings = status["settings"]
            # The keys the Windows source takes and the Linux keys written beside them.
            for key in ["window", "priority", "capture_window", "show_cursor",
                        "include_border"]:
                self.assertIn(key, settings, (kind, settings))
            frames = frame_thumbnails(path)
            # 160x120 fitted into 1280x720 and centred: 960x720, columns 4 to 27 of 32.
            last = frames[-1]
            self.assertTrue(near(last[9][16], BLUE), (kind, last[9][16]))
            self.assertLess(sum(last[9][31]), 3 * 40, (kind, "beside the window is black"))
        self.assertEqual(client.request("shutdown"), "ack")
        self.assertEqual(server.finish()[0], 0)

    def test_a_resized_window_keeps_filling_the_canvas_at_its_new_size(self):
        window = self.painted.create("tolvar painted resize", pixel_value(ORANGE), 160, 120)
        server, client = self.serve()

        # Centred in a 64x36 frame: 160x120 fills 960x720 (columns 8 to 55), 320x120 fills
        # 1280x480 (rows 6 to 29).
        def resize():
            self.wait_shown(client, lambda rows: near(rows[18][32], ORANGE) and
                            sum(rows[18][60]) < 3 * 40, "the window at 4:3")
            time.sleep(1)
            self.painted.resize(window, 320, 120)  # 4:3 becomes 8:3
            self.wait_shown(client, lambda rows: near(rows[18][60], ORANGE), "the window at 8:3")
            time.sleep(1)

        path, _ = self.record_through(client, window_target("window", "tolvar painted resize"),
                                      "resize.mp4", during=resize)
        frames = frame_thumbnails(path)
        # The first frame that shows the window, and the last; in the 32x18 thumbnail the
        # window fills columns 4 to 27, then rows 3 to 14.
        first = next(frame for frame in frames if near(frame[9][16], ORANGE))
        last = frames[-1]
        self.assertLess(sum(first[9][30]), 3 * 40, first[9][30])
        self.assertTrue(near(last[9][30], ORANGE), last[9][30])
        self.assertLess(sum(last[1][16]), 3 * 40, last[1][16])
        client.request("shutdown")

    def test_a_window_closed_and_reopened_while_recording_shows_again(self):
        first = self.painted.create("tolvar painted reopen", pixel_value(BLUE))
        server, client = self.serve()

        def close_and_reopen():
            self.wait_shown(client, lambda rows: near(rows[18][32], BLUE), "the window")
            time.sleep(1)
            self.painted.destroy(first)
            self.wait_shown(client, lambda rows: sum(rows[18][32]) < 3 * 40, "nothing")
            time.sleep(1)
            self.painted.create("tolvar painted reopen", pixel_value(ORANGE))
            self.wait_shown(client, lambda rows: near(rows[18][32], ORANGE), "the new window")
            time.sleep(1)

        path, _ = self.record_through(client, window_target("window", "tolvar painted reopen"),
                                      "reopen.mp4", during=close_and_reopen)
        middles = [frame[9][16] for frame in frame_thumbnails(path)]
        kinds = ["blue" if near(m, BLUE) else "orange" if near(m, ORANGE) else
                 "dark" if sum(m) < 3 * 40 else "other" for m in middles]
        seen = [k for k in kinds if k != "other"]
        order = [k for i, k in enumerate(seen) if i == 0 or seen[i - 1] != k]
        # The recording goes on throughout: the window, nothing while it is gone, the new one.
        self.assertEqual(order, ["blue", "dark", "orange"], kinds)
        self.assertGreater(probe(path)[1], 3.0)
        client.request("shutdown")

    def test_the_cursor_is_drawn_only_when_the_target_asks_for_it(self):
        window = self.painted.create("tolvar painted cursor", pixel_value(BLUE))
        server, client = self.serve()
        off_blue = {}
        for cursor in [False, True]:
            def point():
                for _ in range(20):
                    self.painted.point_at(window, 80, 60)
                    time.sleep(0.1)

            path, _ = self.record_through(
                client, window_target("window", "tolvar painted cursor", cursor),
                f"cursor-{cursor}.mp4", during=point)
            # The last frame as recorded, 320x180 (the cursor, some 12x19 pixels of the canvas,
            # is a few pixels there): the window fills columns 40 to 279.
            last = frame_thumbnails(path, *LIGHT_SIZE)[-1]
            off_blue[cursor] = sum(1 for row in last[2:-2] for rgb in row[44:276]
                                   if not near(rgb, BLUE))
        self.assertEqual(off_blue[False], 0)
        self.assertGreater(off_blue[True], 0)
        client.request("shutdown")



    def test_captured_frames_show_a_painted_window_in_the_byte_order_asked(self):
        with tempfile.TemporaryDirectory() as work:
            painted = PaintedWindows()
            self.addCleanup(painted.close)
            painted.create("tolvar painted frame", pixel_value(ORANGE))
            server = Server(work)
            self.addCleanup(server.kill)
            server.wait_listening()
            client = server.connect()
            settings = recording_settings(os.path.join(work, "unused.mp4"))
            settings["target"] = window_target("window", "tolvar painted frame")
            prepared = client.request({"prepare_scene": {"settings": settings}})
            self.assertIn("scene_prepared", prepared, prepared)
            r, g, b = ORANGE
            for fmt, colour in [("bgra", (b, g, r, 0xFF)), ("rgba", (r, g, b, 0xFF))]:
                # The window shows a frame or more after the preparation.
                end = time.monotonic() + 120
                while True:
                    reply = client.request({"capture_frame": {"request": {
                        "format": fmt, "scale": {"width": 64, "height": 36},
                        "timeout_ms": 5000}}})
                    self.assertIn("frame", reply, reply)
                    rows = frame_pixels(self, reply["frame"]["frame"], fmt, 64, 36)
                    if near(rows[18][32], colour) or time.monotonic() > end:
                        break
                    time.sleep(0.1)
                # 160x120 fitted into the 16:9 canvas and centred: black at the sides.
                self.assertTrue(near(rows[18][32], colour), (fmt, rows[18][32]))
                self.assertTrue(near(rows[35][32], colour), (fmt, "last row", rows[35][32]))
                self.assertLess(sum(rows[0][0][:3]), 3 * 40, (fmt, rows[0][0]))
            self.assertEqual(client.request("shutdown"), "ack")
            self.assertEqual(server.finish()[0], 0)


if __name__ == "__main__":
    common.main()
