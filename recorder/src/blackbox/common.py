"""What the black-box tests of the tolvar-recorder executable share: the launchers (`run`,
`Server`, `Launched`), the socket client, the phase runner, the process and media probes.
Each `*_test.py` beside it is one concern and one CTest entry, run inside the display harness
with the built executable as its first argument:

    scripts/with-display.sh python3 recorder/src/blackbox/cli_test.py build/recorder/tolvar-recorder
"""
import base64
import contextlib
import ctypes
import ctypes.util
import faulthandler
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import weakref

EXE = None  # set from the command line


def late(what, timeout_s, seen=None):
    """The AssertionError of a wait for `what` that did not come within `timeout_s`, with
    what `seen()` shows of the meanwhile when given (the end of a process's standard error,
    say)."""
    shown = f"; meanwhile: {seen()!r}" if seen is not None else ""
    return AssertionError(f"waited {timeout_s:g} s for {what}{shown}")


class Deadline:
    """The bound of one wait: `timeout_s` from its making, for `what`; `fail` raises `late`."""

    def __init__(self, timeout_s, what, seen=None):
        self.timeout_s = timeout_s
        self.what = what
        self.seen = seen
        self.end = time.monotonic() + timeout_s

    def left(self):
        return max(0.0, self.end - time.monotonic())

    def passed(self):
        return time.monotonic() >= self.end

    def fail(self):
        raise late(self.what, self.timeout_s, self.seen)


def wait_until(predicate, timeout_s, what, seen=None, interval_s=0.05):
    """What `predicate()` returns once that is true, asked every `interval_s`; fails after
    `timeout_s` saying it waited for `what` (and what `seen()` shows then)."""
    deadline = Deadline(timeout_s, what, seen)
    while not (found := predicate()):
        if deadline.passed():
            deadline.fail()
        time.sleep(interval_s)
    return found


def wait_ended(process, timeout_s, what, seen=None):
    """The exit code of `process` (a Popen) once it has ended; fails after `timeout_s` saying
    it waited for the end of `what`."""
    wait_until(lambda: process.poll() is not None, timeout_s, f"the end of {what}", seen)
    return process.returncode


def wait_traced_stop(tid, timeout_s=120):
    """Waits until the kernel tells this process, the tracer of thread `tid`, that the thread
    has stopped (as PTRACE_INTERRUPT asks); fails after `timeout_s` with the thread's state."""
    wait_until(lambda: os.waitpid(tid, WALL | os.WNOHANG)[0] == tid, timeout_s,
               f"the ptrace stop of thread {tid}", seen=lambda: process_stat(tid),
               interval_s=0.01)


def run(args, env_extra=None, stdin_data=b"", timeout=60, cwd=None):
    env = dict(os.environ)
    env.pop("TOLVAR_RECORDER_LOG_DIR", None)
    env.pop("SPDLOG_LEVEL", None)
    env["NO_COLOR"] = "1"
    env.update(env_extra or {})
    return subprocess.run([EXE] + args, input=stdin_data, capture_output=True, env=env,
                          timeout=timeout, cwd=cwd)


# libobs ends a video encoder that fell more than five seconds behind the picture, and the
# recording fails as it should ("Encode Error"). On a machine too busy for the 120 frames a
# second that `record` encodes, that can end any recording, whatever a test is about.
ENCODER_FELL_BEHIND = b"Encoding queue duration surpassed"


def run_record(args, attempts=3, **kwargs):
    """`run` of the `record` command line `args`, run again while it ended because libobs
    ended its encoder for falling behind (said on standard error), at most `attempts` runs in
    all; the last run's result."""
    for attempt in range(1, attempts + 1):
        result = run(args, **kwargs)
        if result.returncode == 0 or ENCODER_FELL_BEHIND not in result.stderr or \
                attempt == attempts:
            return result
        print(f"\nrecord {args[1:]!r}: libobs ended the encoder, which fell behind on this busy "
              f"machine; recording again ({attempt + 1} of {attempts})", file=sys.stderr,
              flush=True)


def log_lines(log_dir):
    lines = []
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), encoding="utf-8") as f:
            lines += [json.loads(line) for line in f if line.strip()]
    return lines


# What a test records at when the frame rate and the picture's size are not what it tests:
# 10 frames a second scaled to 320x180. A window target's canvas is 1280x720 (its size is not
# known when the scene is prepared); encoded at that size and 30 frames a second, several
# recordings side by side kept a loaded machine's encoders from keeping up.
# Holding a thread of a recorder under test where it is, with ptrace (seized, then
# interrupted): its threads carry the name Linux keeps of the thread that started them, the
# OBS thread's ("lumbra-obs-runtime" cut to 15 bytes) for libobs's and the encoders' own.
OBS_THREAD = "lumbra-obs-runt"
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
PTRACE_DETACH = 0x11
WALL = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
LIBC.ptrace.restype = ctypes.c_long


def named_threads(pid, name):
    """The ids of process `pid`'s threads called `name`."""
    found = set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    found.add(int(tid))
        except FileNotFoundError:
            continue
    return found


def obs_thread(pid):
    """The id of process `pid`'s OBS thread: of its threads called OBS_THREAD, the one made
    first (the others are libobs's and the encoders' threads, which it starts). Thread ids are
    handed out in rising order from the process's own id, which the process's first thread
    has, and start again from the bottom once they reach pid_max (32768 here, passed every few
    minutes on a busy machine): the lowest id is not always the first made."""
    found = named_threads(pid, OBS_THREAD)
    if not found:
        raise AssertionError(f"no thread {OBS_THREAD} in process {pid}")
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    return min(found, key=lambda tid: (tid - pid) % pid_max)


LIGHT_FPS = 10
LIGHT_SIZE = (320, 180)


def recording_settings(path, exe="xclock", file_format="mp4", fps=LIGHT_FPS, size=LIGHT_SIZE):
    """Window capture of `exe` with desktop audio, recorded as `file_format` to `path` at
    `fps` frames a second, scaled to `size` (width, height; None: the canvas's size)."""
    output_resolution = ({"mode": "source"} if size is None else
                         {"mode": "fixed", "width": size[0], "height": size[1]})
    return {
        "target": {"kind": "window", "source_name": "window-capture",
                   "window": {"title": "", "class": "", "exe": exe}, "method": "auto",
                   "priority": "exe", "capture_cursor": True, "compatibility": False,
                   "client_area": True, "force_sdr": False, "capture_audio": False},
        "video": {"base_resolution": {"mode": "source"}, "output_resolution": output_resolution,
                  "fps": {"mode": "value", "numerator": fps, "denominator": 1},
                  "adapter": {"mode": "auto"}},
        "audio": {"sources": [{"id": "desktop",
                               "input": {"kind": "desktop_output", "device": {"mode": "auto"},
                                         "use_device_timing": True},
                               "volume_percent": 100, "muted": False}],
                  "sample_rate": {"mode": "hz", "hz": 48000}, "channel_layout": {"mode": "auto"}},
        "output": {"kind": "file", "path": path, "format": file_format},
        "encoders": {"video": {"selection": {"mode": "auto"}, "rate_control": {"mode": "auto"},
                               "keyframe_interval_seconds": {"mode": "value", "value": 2}},
                     "audio": {"selection": {"mode": "auto"},
                               "bitrate_kbps": {"mode": "value", "value": 160}}},
    }


class Client:
    """One connection to the recorder's socket: newline-delimited JSON both ways. `timeout`
    bounds the connect, each send and a read of one message that is given no deadline."""

    def __init__(self, path, timeout=120):
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1
        self.events = []

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def seen(self):
        """The last events kept, for a failed wait's message."""
        return self.events[-3:]

    def read_message(self, deadline=None):
        """The next message, or None at the end of the stream. Fails once `deadline` (a
        Deadline; by default the connection's timeout from now) passes before a whole message
        has come."""
        if deadline is None:
            deadline = Deadline(self.timeout, "a message or the end of the connection",
                                lambda: self.buffer[-500:])
        while b"\n" not in self.buffer:
            if deadline.passed():
                deadline.fail()
            self.sock.settimeout(max(0.001, deadline.left()))
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                # The peer closed with requests of ours still unread: on a Unix socket that
                # ends the stream with a reset instead, once all it sent has been read.
                return None
            except TimeoutError:
                continue  # the deadline has passed: failed above
            finally:
                self.sock.settimeout(self.timeout)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def send_request(self, command):
        """Sends one request without waiting for its answer; returns its id."""
        request_id = self.next_id
        self.next_id += 1
        self.send({"request": {"id": request_id, "command": command}})
        return request_id

    def request(self, command, timeout_s=180):
        """Sends one request; returns its response body, keeping events seen meanwhile. Fails
        when no answer has come within `timeout_s` (a `shutdown` waits for a recording's drain,
        which the recorder bounds at 60 s)."""
        request_id = self.send_request(command)
        deadline = Deadline(timeout_s, f"the answer to {command}", self.seen)
        while True:
            message = self.read_message(deadline)
            if message is None:
                raise AssertionError(f"connection closed before the response to {command}")
            if "response" in message and message["response"]["id"] == request_id:
                return message["response"]["body"]
            self.events.append(message)

    def wait_event(self, kind, deadline_s=120):
        """The first event of `kind` (seen before or arriving within the deadline)."""
        deadline = Deadline(deadline_s, f"a {kind} event", lambda: self.events)
        while True:
            for message in self.events:
                if "event" in message and kind in message["event"]["event"]:
                    return message["event"]
            if deadline.passed():
                deadline.fail()
            message = self.read_message(deadline)
            if message is None:
                raise AssertionError(f"connection closed waiting for {kind}")
            self.events.append(message)

    def read_to_end(self, timeout_s=120):
        """Every message kept so far and all that come until the recorder closes the
        connection, which must come within `timeout_s`."""
        deadline = Deadline(timeout_s, "the end of the connection", self.seen)
        while (message := self.read_message(deadline)) is not None:
            self.events.append(message)
        return self.events

    def close(self):
        self.sock.close()


def wait_for_socket(path, process, said, replacing=None, timeout_s=120):
    """Waits as a supervisor does for serve to listen: until a socket file is at `path` (one
    other than `replacing`, the os.stat_result of a stale file a killed instance left). Fails
    when `process` ends first or after `timeout_s`, with what `said()` gives of its output."""
    end = time.monotonic() + timeout_s
    while True:
        try:
            found = os.stat(path)
        except FileNotFoundError:
            found = None
        if found and stat.S_ISSOCK(found.st_mode) and (
                replacing is None or (found.st_ino, found.st_ctime_ns) !=
                (replacing.st_ino, replacing.st_ctime_ns)):
            return
        if process.poll() is not None:
            raise AssertionError(f"serve ended before it listened: {said()[-2000:]!r}")
        if time.monotonic() > end:
            raise AssertionError(f"serve did not listen within {timeout_s} s: "
                                 f"{said()[-2000:]!r}")
        time.sleep(0.05)


def read_within(stream, timeout_s):
    """What the pipe `stream` gives up to its end, or up to `timeout_s` from now while a process
    that outlives its writer (a muxer) holds it open."""
    pipe = stream.fileno()
    deadline = Deadline(timeout_s, "the end of a pipe")
    read = b""
    while select.select([pipe], [], [], deadline.left())[0]:
        chunk = os.read(pipe, 65536)
        if not chunk:
            break
        read += chunk
    return read


class Server:
    """`tolvar-recorder serve` on a socket in a temporary folder, the token on its stdin."""

    def __init__(self, workdir, token=b"s3cret-token\n", extra=(), env_extra=None,
                 watch_stderr=False, cwd=None):
        self.socket_path = os.path.join(workdir, "rec.sock")
        self.logs = os.path.join(workdir, "logs")
        # TOLVAR_KEEP_SCRATCH keeps a watched standard error in the folder too, for a look at
        # how a long run's server ended.
        self.kept_err = (os.path.join(workdir, "serve.stderr")
                         if watch_stderr and os.environ.get("TOLVAR_KEEP_SCRATCH") else None)
        env = dict(os.environ)
        env.pop("SPDLOG_LEVEL", None)
        env["NO_COLOR"] = "1"
        env["TOLVAR_RECORDER_LOG_DIR"] = self.logs
        env.update(env_extra or {})
        self.process = subprocess.Popen(
            [EXE, "serve", "--pipe-name", self.socket_path, "--module-config-dir",
             os.path.join(workdir, "obs-config"), *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            cwd=cwd)
        self.clients = []
        self.end_seen = False  # the test took the exit status: how serve ended is its to judge
        # Standard error read as it comes (a pipe that nobody reads would stall the server).
        self.err = b""
        self.err_changed = threading.Condition()
        self.err_reader = None
        if watch_stderr:
            self.err_reader = threading.Thread(target=self._read_stderr, daemon=True)
            self.err_reader.start()
        if token is not None:
            self.process.stdin.write(token)
            self.process.stdin.flush()

    @property
    def pid(self):
        return self.process.pid

    def _read_stderr(self):
        for line in iter(self.process.stderr.readline, b""):
            if self.kept_err:
                with open(self.kept_err, "ab") as kept:
                    kept.write(line)
            with self.err_changed:
                self.err += line
                self.err_changed.notify_all()

    def wait_stderr(self, text, timeout_s=60):
        """Waits until standard error shows `text` (watch_stderr servers only)."""
        with self.err_changed:
            if not self.err_changed.wait_for(lambda: text in self.err, timeout_s):
                raise AssertionError(f"no {text!r} on stderr: {self.err[-2000:]!r}")

    def said(self):
        """Standard error so far (once the process has ended, all it wrote; while a muxer that
        outlives it holds the pipe open, what came within 10 s)."""
        if self.err_reader is not None:
            return self.err
        return read_within(self.process.stderr, 10) if self.process.poll() is not None else b""

    def wait_listening(self, replacing=None, timeout_s=120):
        wait_for_socket(self.socket_path, self.process, self.said, replacing, timeout_s)

    def connect(self, token="s3cret-token"):
        client = Client(self.socket_path)
        self.clients.append(client)
        hello = client.read_message()
        assert hello == {"hello": {"protocol_version": 1, "server_version": "0.2.1"}}, hello
        if token is not None:
            client.send({"authenticate": {"token": token}})
        return client

    def finish(self, timeout_s=120):
        self.end_seen = True
        if self.err_reader is None:
            try:
                out, err = self.process.communicate(timeout=timeout_s)
            except subprocess.TimeoutExpired as running:
                raise late("the end of serve and of its output", timeout_s,
                           lambda: (running.stderr or b"")[-2000:]) from None
            return self.process.returncode, out, err
        wait_ended(self.process, timeout_s, "serve", lambda: self.err[-2000:])
        # A muxer that outlives serve keeps standard error open under its reader: what came
        # by then is returned, for the test to judge.
        self.err_reader.join(timeout_s)
        return self.process.returncode, read_within(self.process.stdout, 10), self.err

    def kill(self):
        for client in self.clients:
            client.close()
        if self.process.poll() is None:
            self.process.kill()
            try:
                self.process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                raise late(f"the end of serve (pid {self.pid}) killed with SIGKILL, and of "
                           f"its output", 120) from None
        elif self.process.returncode < 0 and not self.end_seen and \
                self.process.returncode != -signal.SIGKILL:
            # Ended by a signal of its own (a crash) that the test did not look at: what it
            # said goes to the test's output, which is all a CI run keeps.
            if self.err_reader is not None:
                self.err_reader.join(10)
            print(f"\nserve ended by signal {-self.process.returncode}; its standard error "
                  f"ends with:\n{self.said()[-6000:].decode(errors='replace')}", file=sys.stderr)
        pipes = [self.process.stdin, self.process.stdout]
        if self.err_reader is not None:
            self.err_reader.join(2)
        # A muxer that outlives serve keeps standard error open under its reader.
        if self.err_reader is None or not self.err_reader.is_alive():
            pipes.append(self.process.stderr)
        for pipe in pipes:
            pipe.close()


def started_server(test, work):
    """A `Server` in `work` whose standard error is watched, listening, killed at the test's
    end."""
    server = Server(work, watch_stderr=True)
    test.addCleanup(server.kill)
    server.wait_listening()
    return server


def probe(path):
    """ffprobe's view of a recording: stream kinds and the duration in seconds."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type:format=duration",
         "-of", "json", path], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    return [s["codec_type"] for s in info["streams"]], float(info["format"]["duration"])


def check_duration_against_stop(test, file_s, duration_ms, answers_s, context=""):
    """A recording's file against the `duration_ms` its stop reported. The file runs from the
    moment the output began capturing to libobs's stop; `duration_ms` from the recording's
    start to the stop request. Both lie inside the start's and the stop's requests, so on a
    busy machine the file may be longer by up to the time those two took to be answered
    (`answers_s`), plus a frame and the container's rounding."""
    reported = duration_ms / 1000
    test.assertGreaterEqual(file_s, reported - 0.5, context)
    test.assertLessEqual(file_s, reported + answers_s + 0.5, context)


def frame_pixels(test, frame, fmt, width, height):
    """The captured frame's pixels as rows of 4-byte tuples, in the order they lie,
    after checking its size, format and stride against the bytes sent."""
    summary = {k: v for k, v in frame.items() if k != "data"}
    test.assertEqual((frame["format"], frame["width"], frame["height"]), (fmt, width, height),
                     summary)
    stride = frame["stride"]
    test.assertGreaterEqual(stride, width * 4, summary)
    data = base64.b64decode(frame["data"])
    test.assertEqual(len(data), stride * height, summary)
    return [[tuple(data[y * stride + x * 4:y * stride + x * 4 + 4]) for x in range(width)]
            for y in range(height)]


def check_xclock_frame(test, frame):
    """A 64x36 BGRA picture of xclock, opaque: the square window fitted into the 16:9
    canvas (columns 14 to 49) shows a mostly white face with black marks and hands;
    black at the sides."""
    rows = frame_pixels(test, frame, "bgra", 64, 36)
    test.assertTrue(all(pixel[3] == 0xFF for row in rows for pixel in row),
                    "every pixel opaque")
    test.assertTrue(all(max(row[0][:3]) < 0x20 for row in rows), [row[0] for row in rows])
    clock = [pixel[:3] for row in rows for pixel in row[16:48]]
    white = sum(1 for pixel in clock if min(pixel) >= 0xF0)
    test.assertGreater(white, len(clock) // 2, clock)
    test.assertLess(min(max(pixel) for pixel in clock), 0x80, "the clock's marks show")


def start_recording(test, server, path, file_format="mp4", exe="xclock", first_packet=True):
    """Connects, prepares a recording "r1" to `path` and starts it; returns the client once
    the first packet has come (at once after the start's answer without `first_packet`)."""
    client = server.connect()
    settings = recording_settings(path, exe=exe, file_format=file_format)
    stored = client.request({"set_recorder_settings": {"expected_revision": 0,
                                                       "settings": settings}})
    test.assertIn("settings", stored, stored)
    prepared = client.request({"prepare_scene": {"settings": settings}})
    test.assertIn("scene_prepared", prepared, prepared)
    started = client.request({"start_recording": {"recording": "r1"}})
    test.assertIn("recorder_state", started, started)
    if first_packet:
        client.wait_event("recording_first_packet", deadline_s=120)
    return client


def frames_and_duration(path):
    """The number of video frames ffprobe decodes and the file's duration in seconds."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames:format=duration", "-of", "json", path],
        capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    return int(info["streams"][0]["nb_read_frames"]), float(info["format"]["duration"])


class PrivateDisplay:
    """An X server of its own, with openbox and xclock as in the harness, for a test to kill."""

    def __init__(self):
        # Two servers that start at the same moment can go for the same number; the one that
        # loses ends without one ("server already running"), and another finds the next free.
        for _ in range(5):
            read_end, write_end = os.pipe()
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x720x24",
                 "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            with os.fdopen(read_end) as numbers:
                # The number, or the end of the pipe when the server ended without one.
                try:
                    wait_until(lambda: select.select([numbers], [], [], 0)[0], 60,
                               "Xvfb to tell its display number")
                except AssertionError:
                    self.xvfb.kill()
                    wait_ended(self.xvfb, 120, "an Xvfb killed with SIGKILL")
                    raise
                number = numbers.readline().strip()
            if number:
                break
            wait_ended(self.xvfb, 120, "an Xvfb that told no display number")
        if not number:
            raise AssertionError("Xvfb did not start, 5 times")
        self.name = ":" + number
        # The server's socket file, to tell from one that another server made under the same
        # number once this one is gone.
        try:
            self.socket_inode = os.lstat(self._socket_path()).st_ino
        except FileNotFoundError:
            self.socket_inode = None
        env = dict(os.environ, DISPLAY=self.name)
        self.clients = []
        try:
            self.clients.append(subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                                 stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
            # xclock only once openbox has started, which it shows by setting its client list
            # (empty): openbox sets _NET_SUPPORTING_WM_CHECK a moment before, and an xclock
            # started in between stayed unmanaged for good in about 1 start in 100 on 2
            # loaded CPUs.
            self._wait_for_root_property(env, "_NET_CLIENT_LIST", b"_NET_CLIENT_LIST(WINDOW)",
                                         "openbox's client list")
            self.clients.append(subprocess.Popen(["xclock"], env=env, stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
            self._wait_for_root_property(env, "_NET_CLIENT_LIST", b"window id # 0x",
                                         "xclock in openbox's client list")
        except BaseException:
            self.close()
            raise

    def _wait_for_root_property(self, env, name, shows, what):
        """Waits until xprop's view of the root window's property `name` shows `shows`; fails
        after 60 s saying it waited for `what`."""
        def shown():
            try:
                return shows in subprocess.run(["xprop", "-root", name], env=env,
                                               capture_output=True, timeout=10).stdout
            except subprocess.TimeoutExpired:
                return False

        wait_until(shown, 60, f"{what} (the root window's {name}) on X display {self.name}",
                   interval_s=0.1)

    def kill_server(self):
        self.xvfb.kill()
        wait_ended(self.xvfb, 120, f"the X server {self.name} killed with SIGKILL")
        self._remove_socket()

    def stop_server(self):
        """Stops the server (SIGSTOP) with its connections open, as a server killed on a loaded
        machine stands for seconds before it closes them: no request of any client is answered
        meanwhile. `close` ends it."""
        self.xvfb.send_signal(signal.SIGSTOP)

    def cut_client(self, pid, owning):
        """Has the server close the one connection of process `pid` that owns a resource of
        type `owning` (an atom name such as "PIXMAP"), the server and the process's other
        connections left as they are; returns whether there was one."""
        # The reader takes its resources again as it reads: looked for until one holds them.
        end = time.monotonic() + 30
        with XResources(self.name) as x:
            while True:
                owners = [client for client in x.clients_of(pid)
                          if x.resource_counts(client).get(owning, 0) > 0]
                if owners or time.monotonic() > end:
                    break
                time.sleep(0.02)
            for client in owners[:1]:
                x.kill_client(client)
            # What the process's connections owned at the end, for a row that finds none.
            self.owned_at_cut = {} if owners else {client: x.resource_counts(client)
                                                   for client in x.clients_of(pid)}
        return bool(owners)

    def close(self):
        for process in [self.xvfb] + self.clients:
            if process.poll() is None:
                process.kill()
        for process in [self.xvfb] + self.clients:
            wait_ended(process, 120, f"{process.args[0]} of X display {self.name} killed with "
                                     f"SIGKILL")
        self._remove_socket()

    def _socket_path(self):
        return f"/tmp/.X11-unix/X{self.name[1:]}"

    def _remove_socket(self):
        """An X server killed by SIGKILL leaves its socket file in /tmp/.X11-unix (the X
        servers' own folder, TMPDIR or not). Another server may have taken the number since:
        a socket that accepts is its, and so is one made since, which may not listen yet."""
        path = self._socket_path()
        try:
            if os.lstat(path).st_ino != self.socket_inode:
                return
        except FileNotFoundError:
            return
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            # A server another test has stopped (SIGSTOP) takes no connection off a full
            # backlog: a connect that does not complete is to a live server's socket too.
            probe.settimeout(10)
            try:
                probe.connect(path)
                return
            except (FileNotFoundError, BlockingIOError, TimeoutError):
                return
            except ConnectionRefusedError:
                pass
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


class XResources:
    """A connection of the test's own to an X server's resource extension (libXRes, through
    ctypes): which connections a process holds and what each owns, and closing one."""

    class _Spec(ctypes.Structure):
        _fields_ = [("client", ctypes.c_ulong), ("mask", ctypes.c_uint)]

    class _Value(ctypes.Structure):
        _fields_ = [("spec", ctypes.c_ulong * 2), ("length", ctypes.c_long),
                    ("value", ctypes.c_void_p)]

    class _Type(ctypes.Structure):
        _fields_ = [("resource_type", ctypes.c_ulong), ("count", ctypes.c_uint)]

    _PID_MASK = 2  # XRES_CLIENT_ID_PID_MASK

    # A connection may close between the listing of a process's connections and the query of
    # what one owns: the query then fails with BadValue, whose default handler would end the
    # test's process. A failed query finds nothing instead.
    _ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    _ignore_errors = _ERROR_HANDLER(lambda _display, _event: 0)

    def __init__(self, display_name):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XSetErrorHandler.restype = ctypes.c_void_p
        self.x11.XSetErrorHandler.argtypes = [self._ERROR_HANDLER]
        self.x11.XSetErrorHandler(self._ignore_errors)
        self.xres = ctypes.CDLL(ctypes.util.find_library("XRes"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XKillClient.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XGetAtomName.restype = ctypes.c_void_p
        self.x11.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.xres.XResQueryClientIds.argtypes = [
            ctypes.c_void_p, ctypes.c_long, ctypes.POINTER(self._Spec),
            ctypes.POINTER(ctypes.c_long), ctypes.POINTER(ctypes.POINTER(self._Value))]
        self.xres.XResGetClientPid.argtypes = [ctypes.POINTER(self._Value)]
        self.xres.XResQueryClientResources.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.POINTER(self._Type))]
        self.display = self.x11.XOpenDisplay(display_name.encode())
        if not self.display:
            raise AssertionError(f"cannot open X display {display_name}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.x11.XCloseDisplay(self.display)

    def clients_of(self, pid):
        spec = self._Spec(0, self._PID_MASK)
        count = ctypes.c_long()
        values = ctypes.POINTER(self._Value)()
        self.xres.XResQueryClientIds(self.display, 1, ctypes.byref(spec), ctypes.byref(count),
                                     ctypes.byref(values))
        found = [values[i].spec[0] for i in range(count.value)
                 if self.xres.XResGetClientPid(ctypes.byref(values[i])) == pid]
        self.x11.XFree(values)
        return found

    def resource_counts(self, client):
        count = ctypes.c_int()
        types = ctypes.POINTER(self._Type)()
        self.xres.XResQueryClientResources(self.display, client, ctypes.byref(count),
                                           ctypes.byref(types))
        found = {}
        for i in range(count.value):
            name = self.x11.XGetAtomName(self.display, types[i].resource_type)
            found[ctypes.string_at(name).decode()] = types[i].count
            self.x11.XFree(name)
        self.x11.XFree(types)
        return found

    def kill_client(self, client):
        self.x11.XKillClient(self.display, client)
        self.x11.XSync(self.display, 0)


def lose_the_display_mid_recording(test, work, file_format="matroska", extension="mkv"):
    """Records through serve on a private display, kills its X server mid-recording and
    returns (exit code, standard error, socket path, recording path)."""
    display = PrivateDisplay()
    try:
        server = Server(work, env_extra={"DISPLAY": display.name}, watch_stderr=True)
        test.addCleanup(server.kill)
        server.wait_listening()
        path = os.path.join(work, "display-lost." + extension)
        client = start_recording(test, server, path, file_format=file_format)
        # Lost once the output has been handed more than ten frames, which the file must keep
        # (not after a fixed while, in which a busy machine may encode fewer).
        frames_out(client, "r1", at_least=11)
        display.kill_server()
        code, _, err = server.finish()
        client.close()
    finally:
        display.close()
    return code, err, server.socket_path, path


STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


class Launched:
    """`tolvar-recorder` with `args` in a process group of its own (a terminal's for a Ctrl-C),
    in the test's session (scripts/with-display.sh says why), both output streams read as they
    come."""

    def __init__(self, work, args, env_extra=None, stdin_data=None, program=None, env_drop=(),
                 signals_blocked=False):
        env = dict(os.environ)
        for name in ("SPDLOG_LEVEL",) + tuple(env_drop):
            env.pop(name, None)
        env["NO_COLOR"] = "1"
        env["TOLVAR_RECORDER_LOG_DIR"] = os.path.join(work, "logs")
        env.update(env_extra or {})
        self.process = subprocess.Popen(
            (program if program is not None else [EXE]) + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, cwd=work, process_group=0,
            # As a launcher may start it, so that no stop signal is lost while it loads.
            preexec_fn=(lambda: signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS))
            if signals_blocked else None)
        self.pid = self.process.pid
        self.streams = {"out": b"", "err": b""}
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.process.stdout),
                                             ("err", self.process.stderr))]
        for reader in self.readers:
            reader.start()
        if stdin_data is not None:
            self.process.stdin.write(stdin_data)
            self.process.stdin.flush()

    def _read(self, name, stream):
        for line in iter(lambda: stream.read1(65536), b""):
            with self.changed:
                self.streams[name] += line
                self.changed.notify_all()

    @property
    def out(self):
        return self.streams["out"]

    @property
    def err(self):
        return self.streams["err"]

    def wait_for(self, name, text, timeout_s=120):
        with self.changed:
            if not self.changed.wait_for(lambda: text in self.streams[name], timeout_s):
                raise AssertionError(f"no {text!r} on std{name}: {self.streams[name][-2000:]!r}")

    def wait_exit(self, timeout_s, awaited=None):
        """The exit code, or None when the process still runs after `timeout_s`; given
        `awaited` (what the end stands for), a failure saying so in place of None."""
        try:
            code = self.process.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            if awaited is None:
                return None
            raise late(awaited, timeout_s, lambda: self.err[-2000:]) from None
        # A muxer process that outlives us (held, or finishing its file) keeps the pipes open.
        for reader in self.readers:
            reader.join(2)
        self.process.stdin.close()
        if not any(reader.is_alive() for reader in self.readers):
            self.process.stdout.close()
            self.process.stderr.close()
        return code

    def kill(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.wait_exit(120, f"the end of process {self.pid} killed with SIGKILL")


def thread_stacks(pid):
    """Every thread's stack of process `pid`, taken by gdb (which stops the process for the
    moment it reads them), or why it could not be had."""
    try:
        taken = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex",
                                "thread apply all bt"], capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as failed:
        return f"no stacks: {failed}"
    return taken.stdout.decode(errors="replace")


def keep_for_diagnosis(name, text):
    """Writes `text` to `name` in the folder TOLVAR_SOAK_LOGS names, when it does; returns the
    path written, else None."""
    folder = os.environ.get("TOLVAR_SOAK_LOGS")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w", errors="replace") as out:
        out.write(text)
    return path


def keep_log_and_threads(name, launched, threads):
    """Keeps the log of `launched` and `threads` (what each thread did) for diagnosis as
    "`name`-<pid>.txt"; returns the path written, else None."""
    return keep_for_diagnosis(
        f"{name}-{launched.pid}.txt",
        launched.err.decode(errors="replace") + "\n--- threads ---\n" + threads)


def with_what_was_left(run, runtime, work, problems, name, threads):
    """`problems` of a fault row's run with what it left behind (`leftovers`) added; when there
    are any, its log and `threads` (what each thread did) are kept for diagnosis as
    "`name`-<pid>.txt", and the row says where."""
    problems = problems + leftovers(run.launched, runtime, os.path.join(work, "rec.sock"))
    if problems:
        kept = keep_log_and_threads(name, run.launched, threads)
        if kept:
            problems.append(f"log and threads kept in {kept}")
    return problems


def process_stat(pid):
    """(name, state, parent, process group) of process `pid` from /proc, or None once it is
    gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return None
    close = text.rfind(b")")
    fields = text[close + 2:].split()
    return text[text.find(b"(") + 1:close], fields[0], int(fields[1]), int(fields[2])


def live_processes():
    """(pid, name, parent, process group) of every process not yet ended (zombies left out)."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = process_stat(entry)
            if stat and stat[1] != b"Z":
                yield int(entry), stat[0], stat[2], stat[3]


def group_members(group):
    """The processes still alive in process group `group`."""
    return [pid for pid, _, _, member_of in live_processes() if member_of == group]


def children_of(parent):
    """The live processes whose parent is `parent`."""
    return [pid for pid, _, ppid, _ in live_processes() if ppid == parent]


def alive(pid):
    stat = process_stat(pid)
    return stat is not None and stat[1] != b"Z"


def playable_and_shorter(path, at_least_s, below_s):
    """Problems with the recording at `path`: unplayable, or not between the two lengths."""
    try:
        frames, duration = frames_and_duration(path)
    except AssertionError as unplayable:
        return [f"unplayable: {unplayable}"]
    if frames == 0 or not at_least_s <= duration < below_s:
        return [f"{frames} frames, {duration:.2f} s; wanted {at_least_s} to {below_s} s"]
    return []


def shared_memory_of(pid):
    """The System V shared memory segments process `pid` created that still exist."""
    with open("/proc/sysvipc/shm") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [row[1] for row in rows if int(row[4]) == pid]


def leftovers(launched, runtime, socket_path=None):
    """What an ended run left behind: processes of its group (given 30 s to end: a muxer
    finishes its file once its pipe closes), a socket, private muxer folders, shared memory."""
    found = []
    end = time.monotonic() + 30
    while group_members(launched.pid) and time.monotonic() < end:
        time.sleep(0.1)
    if group_members(launched.pid):
        found.append(f"processes left: {group_members(launched.pid)}")
    if socket_path and os.path.exists(socket_path):
        found.append("socket left")
    folders = [name for name in os.listdir(runtime) if name.startswith("tolvar-muxer-")]
    if folders:
        found.append(f"private folders left: {folders}")
    if shared_memory_of(launched.pid):
        found.append(f"shared memory left: {shared_memory_of(launched.pid)}")
    return found


def wait_file_opened(path, launched, timeout_s=120):
    """Waits until the recording's muxer has opened its file at `path`, which it does once it
    is handed the first packets of every track: the recording is capturing from then on. What
    reaches the disk comes in the muxer's buffer-sized writes, as often as the content's
    bitrate fills one (a still window's: one in several seconds), so a size is no sign."""
    end = time.monotonic() + timeout_s
    while not os.path.exists(path):
        if launched.process.poll() is not None or time.monotonic() > end:
            muxers = muxer_pids(launched.pid) if launched.process.poll() is None else []
            raise AssertionError(f"nothing recorded to {path} (muxers running: {muxers}): "
                                 f"{launched.err[-2000:]!r}")
        time.sleep(0.05)


def serve_args(work):
    return ["serve", "--pipe-name", os.path.join(work, "rec.sock"), "--module-config-dir",
            os.path.join(work, "obs-config")]


def connect(work):
    client = Client(os.path.join(work, "rec.sock"))
    client.read_message()  # hello
    client.send({"authenticate": {"token": "s3cret-token"}})
    return client


def wait_listening(launched, work, timeout_s=120):
    wait_for_socket(os.path.join(work, "rec.sock"), launched.process, lambda: launched.err,
                    timeout_s=timeout_s)


class HeldProcess:
    """A process of the recorder's held with SIGSTOP, signalled through a pidfd: once the
    recorder has reaped it (killed, or its file done), its pid may already be another
    process's, another test's among them."""

    def __init__(self, pid):
        self.pid = pid
        self.fd = os.pidfd_open(pid)
        weakref.finalize(self, os.close, self.fd)

    def signal(self, signum):
        try:
            signal.pidfd_send_signal(self.fd, signum)
        except ProcessLookupError:
            pass


def hold_the_muxer(launched, held):
    """Stops the recording's muxer process (SIGSTOP), so that a drain cannot end; it goes to
    `held` (a HeldProcess) for the caller to continue."""
    end = time.monotonic() + 60
    while not muxer_pids(launched.pid) and time.monotonic() < end:
        time.sleep(0.05)
    for pid in muxer_pids(launched.pid):
        try:
            process = HeldProcess(pid)
        except ProcessLookupError:
            continue
        process.signal(signal.SIGSTOP)
        held.append(process)
    if not held:
        raise AssertionError("no muxer process to hold")


# The moments of a run's life, in the order a run passes them: start-up (before libobs is
# ready), serve's wait for its token, the prepare, a started recording whose first packet has
# not come, capturing, a drain (the end of record's time, a client's stop, or a first
# signal), a client's `shutdown` whose drain is under way, and after the completion.
PHASES = ["start-up", "token wait", "prepare", "first packet pending", "capturing", "drain",
          "shutdown", "completion"]
SERVE_ONLY_PHASES = {"token wait", "shutdown"}

# Why a recording whose muxer was killed may fail: its status, or what is wrong with the file.
MUXER_KILLED = re.compile(r"^(the muxer process exited with status 137|the recording's file "
                          r"(is not playable: .+|holds no video frames|holds no video stream|"
                          r"is empty))$")


def private_runtime(work):
    """A runtime folder of the run's own (private muxer folders are looked for there)."""
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    return runtime


class PhaseRun:
    """`record` of xclock, or `serve` with a client recording xclock as "r1", in a process group
    of its own, taken to a moment of its life by `reach`; `end` waits for its exit and `judge`
    lists what a user and a supervisor would find wrong with what it showed and left."""

    def __init__(self, work, command, env, file_format="mp4", seconds=600,
                 token=b"s3cret-token\n", signals_blocked=False):
        self.work = work
        self.command = command
        self.runtime = env["XDG_RUNTIME_DIR"]
        self.seconds = seconds
        self.file_format = file_format
        # record takes its format from what the recorder offers, whatever the extension.
        self.path = os.path.join(work, "phase.mkv" if file_format == "matroska" and
                                 command == "serve" else "phase.mp4")
        self.held = []  # muxer processes stopped with SIGSTOP, continued by `release`
        self.client = None
        self.messages = []  # everything the client read, in order
        self.asked = {}  # request id -> command, every request the client sent
        self.next_id = 1
        self.started = False  # a recording was started: it must complete
        self.first_packet_pending = None  # whether the first packet was still to come
        self.muxer_seen_at = None
        self.file_at_fault = False  # the recording's file was there when the fault came
        self.connection_left = False  # the client's connection outlived the process
        if command == "record":
            self.launched = Launched(work, ["record", self.path, "--window-exe", "xclock",
                                            "--seconds", str(seconds)], env,
                                     signals_blocked=signals_blocked)
        else:
            self.launched = Launched(work, serve_args(work), env, stdin_data=token,
                                     signals_blocked=signals_blocked)

    # The client's side.
    def send(self, command):
        request_id = self.next_id
        self.next_id += 1
        self.client.send({"request": {"id": request_id, "command": command}})
        self.asked[request_id] = command
        return request_id

    def read_until(self, wanted, deadline_s=120, what="the message awaited"):
        """Reads messages until one satisfies `wanted` (returned) or the stream ends (None);
        fails after `deadline_s` saying it waited for `what`."""
        for message in self.messages:
            if wanted(message):
                return message
        deadline = Deadline(deadline_s, what, lambda: self.messages[-3:])
        while True:
            message = self.client.read_message(deadline)
            if message is None:
                return None
            self.messages.append(message)
            if wanted(message):
                return message

    def request(self, command):
        request_id = self.send(command)
        answer = self.read_until(lambda m: m.get("response", {}).get("id") == request_id,
                                 what=f"the answer to {command}")
        if answer is None:
            raise AssertionError(f"connection closed before the answer to {command}")
        return answer["response"]["body"]

    def event_seen(self, kind):
        return any(kind in m.get("event", {}).get("event", {}) for m in self.messages)

    def wait_event(self, kind):
        if self.read_until(lambda m: kind in m.get("event", {}).get("event", {}),
                           what=f"a {kind} event") is None:
            raise AssertionError(f"connection closed waiting for {kind}")

    def wait_muxer(self):
        end = time.monotonic() + 120
        while not muxer_pids(self.launched.pid):
            if self.launched.process.poll() is not None:
                raise AssertionError(f"no muxer process: {self.launched.err[-2000:]!r}")
            if time.monotonic() > end:
                # A start that never reaches its muxer: where each thread waits tells why.
                kept = keep_log_and_threads("no-muxer", self.launched,
                                            thread_stacks(self.launched.pid))
                raise AssertionError(f"no muxer process within 120 s"
                                     f"{f' (threads kept in {kept})' if kept else ''}: "
                                     f"{self.launched.err[-2000:]!r}")
            time.sleep(0.02)
        self.muxer_seen_at = time.monotonic()

    def reach(self, phase, drain_by="stop"):
        """Takes the run to `phase`. A drain is begun by `drain_by`: "stop" (record: the end of
        its time; serve: `stop_recording`) or "signal" (SIGTERM); its muxer is held. Serve's
        completion follows `recording_stopped`, or with `drain_by` "shutdown" the answer to a
        `shutdown` sent without a recording."""
        launched = self.launched
        if phase in ("start-up", "token wait"):
            launched.wait_for("err", b"tolvar-recorder starting")
            if phase == "token wait":
                time.sleep(0.2)
            return
        if self.command == "record":
            if phase == "prepare":
                launched.wait_for("err", b"libobs initialized")
                return
            if phase == "completion":
                launched.wait_for("out", b"recording saved to")
                return
            self.wait_muxer()
            self.started = True
            if phase == "first packet pending":
                self.first_packet_pending = not os.path.exists(self.path)
                return
            wait_file_opened(self.path, launched)
            if phase == "drain" and drain_by == "signal":
                hold_the_muxer(launched, self.held)
                launched.process.send_signal(signal.SIGTERM)
                launched.wait_for("err", b"signal received; stopping")
            elif phase == "drain":
                # The stop comes `seconds` after the start, which the muxer's start marks. The
                # muxer is held only from just before it: a muxer held for seconds makes the
                # encoder give up ("Encoding queue duration surpassed 5 seconds").
                stop_at = self.muxer_seen_at + self.seconds
                time.sleep(max(0.0, stop_at - 0.5 - time.monotonic()))
                hold_the_muxer(launched, self.held)
                time.sleep(max(0.0, stop_at + 1.0 - time.monotonic()))
            return
        wait_listening(launched, self.work)
        self.client = connect(self.work)
        settings = recording_settings(self.path, file_format=self.file_format)
        stored = self.request({"set_recorder_settings": {"expected_revision": 0,
                                                         "settings": settings}})
        if "settings" not in stored:
            raise AssertionError(f"settings refused: {stored}")
        if phase == "prepare":
            self.send({"prepare_scene": {"settings": settings}})
            return
        if phase == "completion" and drain_by == "shutdown":
            if self.request("shutdown") != "ack":
                raise AssertionError("shutdown refused")
            return
        prepared = self.request({"prepare_scene": {"settings": settings}})
        if "scene_prepared" not in prepared:
            raise AssertionError(f"prepare failed: {prepared}")
        started = self.request({"start_recording": {"recording": "r1"}})
        if "recorder_state" not in started:
            raise AssertionError(f"start failed: {started}")
        self.started = True
        if phase == "first packet pending":
            self.first_packet_pending = not self.event_seen("recording_first_packet")
            return
        # The first video packet reached the recorder's own tap; the recording's muxer may be
        # handed its first packets a moment later. It is capturing once the muxer has opened
        # the file, as record's is.
        self.wait_event("recording_first_packet")
        wait_file_opened(self.path, launched)
        if phase == "capturing":
            return
        if phase in ("drain", "shutdown"):
            hold_the_muxer(launched, self.held)
        if phase == "drain" and drain_by == "signal":
            launched.process.send_signal(signal.SIGTERM)
            launched.wait_for("err", b"signal received; stopping")
        elif phase == "drain":
            self.request({"stop_recording": {"recording": "r1"}})
        elif phase == "shutdown":
            # No sign shows when the worker has taken it: it drains a moment later.
            self.send("shutdown")
            time.sleep(0.5)
        else:
            self.request({"stop_recording": {"recording": "r1"}})
            self.wait_event("recording_stopped")

    def note_the_fault(self):
        self.file_at_fault = os.path.exists(self.path)

    def kill_the_muxer(self):
        """Kills the recording's muxer process (waiting for it to appear)."""
        if not self.held:
            self.wait_muxer()
        self.note_the_fault()
        if self.held:
            for process in self.held:
                process.signal(signal.SIGKILL)
            return
        for pid in muxer_pids(self.launched.pid):
            os.kill(pid, signal.SIGKILL)

    def release(self):
        for process in self.held:
            process.signal(signal.SIGCONT)

    def end(self, timeout_s):
        """The exit code once the process has ended (None: still running after `timeout_s`),
        with the rest of what the client was sent read."""
        code = self.launched.wait_exit(timeout_s)
        if code is not None:
            self.read_to_the_end()
        return code

    def read_to_the_end(self):
        """Reads what the client was sent up to the end of its connection, which must come
        with the end of the process, whatever its muxer does; `connection_left` tells."""
        if self.client:
            try:
                self.read_until(lambda m: False, deadline_s=10, what="the end of the connection")
            except (OSError, AssertionError):
                self.connection_left = True

    def close(self):
        self.release()
        if self.client:
            self.client.close()
        if self.launched.wait_exit(0.1) is None:
            self.launched.kill()

    # What it showed.
    def completion(self):
        """How the recording ended as its user learnt it: ("saved", None), ("failed", why) or
        (None, None) when it told of no end."""
        if self.command == "record":
            if b"recording saved to " + os.fsencode(self.path) + b"\n" in self.launched.out:
                return "saved", None
            failure = re.search(rb"^Error: recording failed: (.*)$", self.launched.err,
                                re.MULTILINE)
            return ("failed", failure.group(1).decode()) if failure else (None, None)
        for message in self.messages:
            event = message.get("event", {}).get("event", {})
            if event.get("recording_stopped", {}).get("recording") == "r1":
                return "saved", None
            if event.get("encoder_error", {}).get("recording") == "r1":
                return "failed", event["encoder_error"]["message"]
        return None, None

    def judge(self, expected_code, must_save=False, failure=None, bound_s=None):
        """What is wrong with how the run ended: the exit code, the recording's end as told
        and its file (saved: plays with frames; failed: says why, matching `failure` when
        given), the client's messages (every request answered, the completion of a started
        recording, nothing after the answer to `shutdown`), and what was left behind."""
        problems = []
        code = self.launched.process.returncode
        if code != expected_code:
            problems.append(f"exit {code}, wanted {expected_code}: {self.launched.err[-1500:]!r}")
        outcome, why = self.completion()
        if outcome == "saved":
            if failure is not None:
                problems.append("saved, though its muxer was killed")
            problems += playable_and_shorter(self.path, 0, 10000)
        elif outcome == "failed":
            if must_save:
                problems.append(f"failed: {why}: {self.launched.err[-1500:]!r}")
            elif failure is not None and not failure.match(why):
                problems.append(f"failed with {why!r}")
            elif not why:
                problems.append("failed without saying why")
            if why != "the recording's file is gone" and self.file_at_fault and \
                    not os.path.exists(self.path):
                problems.append("the file was deleted")
        elif self.started or must_save:
            problems.append("no end of the recording was told")
        if self.connection_left:
            problems.append("the client's connection outlived the process")
        if self.command == "serve" and self.client:
            answered = {m["response"]["id"]: m["response"]["body"] for m in self.messages
                        if "response" in m}
            unanswered = [command for request_id, command in self.asked.items()
                          if request_id not in answered]
            if unanswered:
                problems.append(f"unanswered: {unanswered}")
            for request_id, command in self.asked.items():
                if command == "shutdown" and request_id in answered:
                    last = self.messages[-1].get("response", {})
                    if last.get("id") != request_id:
                        problems.append(f"messages after the answer to shutdown: "
                                        f"{self.messages[-3:]}")
        problems += leftovers(self.launched, self.runtime, os.path.join(self.work, "rec.sock"))
        return problems

def record_with_its_muxer(test, work, name, seconds, cpus=None):
    """Starts `record` of xclock to `work`/`name` for `seconds` (standard error to
    `work`/stderr, logs in `work`; on the CPUs `cpus`, a set, when given) and returns the
    process and its muxer processes once the muxer runs; `test` checks there is exactly one
    and kills the process at its end."""
    env = dict(os.environ, TOLVAR_RECORDER_LOG_DIR=work, NO_COLOR="1")
    env.pop("SPDLOG_LEVEL", None)
    with open(os.path.join(work, "stderr"), "wb") as stderr:
        process = subprocess.Popen(
            [EXE, "record", os.path.join(work, name), "--window-exe", "xclock", "--seconds",
             str(seconds)], stdout=subprocess.PIPE, stderr=stderr, env=env, cwd=work,
            preexec_fn=None if cpus is None else lambda: os.sched_setaffinity(0, cpus))
    test.addCleanup(process.kill)

    def said():
        with open(os.path.join(work, "stderr"), "rb") as err:
            return err.read()[-2000:]
    muxers = wait_until(lambda: muxer_pids(process.pid), 120, "the muxer process of record",
                        said)
    test.assertEqual(len(muxers), 1)
    return process, muxers


def muxer_pids(parent):
    """The obs-ffmpeg-mux processes started (through a shell) by process `parent`."""
    shells = set(children_of(parent))
    return [pid for pid, name, ppid, _ in live_processes()
            if name == b"obs-ffmpeg-mux" and ppid in shells]


def kernel_keeps_reaped_status():
    """Linux keeps a reaped child's status for its pidfd from 6.15 on: there the recorder
    learns how a muxer ended even when libobs reaped it first."""
    major, minor = (int(part) for part in re.match(r"(\d+)\.(\d+)", os.uname().release).groups())
    return (major, minor) >= (6, 15)


def video_frames(path):
    """How many video frames ffprobe reads from `path`; 0 when it cannot read the file."""
    try:
        return frames_and_duration(path)[0]
    except (AssertionError, IndexError, KeyError, ValueError):
        return 0


def seen_event(client, kinds, recording):
    """(kind, body) of the first event of one of `kinds` for `recording` among those the
    client has read, or None."""
    for message in client.events:
        event = message.get("event", {}).get("event", {})
        for kind in kinds:
            if event.get(kind, {}).get("recording") == recording:
                return kind, event[kind]
    return None


def seen_completion(client, recording):
    """(kind, body) of the recording's completion event among those the client has
    read, or None."""
    return seen_event(client, ("recording_stopped", "encoder_error"), recording)

def frames_out(client, recording, at_least=1, deadline_s=180):
    """How many video frames the output of `recording` had been handed by its first statistics
    tick (`recording_stats`, every 5 s while it records) that counts at least `at_least`: the
    file holds at least as many once the recording is stopped. A wait for frames that a busy
    machine cannot cut short, as it does the frames of a fixed sleep. Fails when the recording
    completes first, or after `deadline_s`."""
    deadline = Deadline(deadline_s, f"statistics of {recording} with {at_least} frames",
                        client.seen)
    taken = 0
    while True:
        for message in client.events[taken:]:
            event = message.get("event", {}).get("event", {})
            stats = event.get("recording_stats", {})
            if stats.get("recording") == recording and \
                    stats["stats"]["output_total_frames"] >= at_least:
                return stats["stats"]["output_total_frames"]
            for kind in ("recording_stopped", "encoder_error"):
                if event.get(kind, {}).get("recording") == recording:
                    raise AssertionError(f"{recording} ended before {at_least} frames: "
                                         f"{kind} {event[kind]}")
        taken = len(client.events)
        if deadline.passed():
            deadline.fail()
        message = client.read_message(deadline)
        if message is None:
            raise AssertionError(f"connection closed waiting for frames of {recording}")
        client.events.append(message)


def last_stats(client, recording):
    """The last statistics of `recording` among the events the client has read (with its
    completion come those of the whole recording), or None. Their `output_total_frames` is no
    count of the file's frames: it takes in packets the encoder delivered past the stop's
    time, which libobs leaves out of the file."""
    found = [event["recording_stats"]["stats"]
             for event in (m.get("event", {}).get("event", {}) for m in client.events)
             if event.get("recording_stats", {}).get("recording") == recording]
    return found[-1] if found else None


def completion_event(client, recording, deadline_s=180):
    """(kind, body) of the recording's completion event; None when the connection
    closes first. Fails when neither has come within `deadline_s`."""
    deadline = Deadline(deadline_s, f"the completion of {recording}", client.seen)
    while True:
        seen = seen_completion(client, recording)
        if seen is not None:
            return seen
        if deadline.passed():
            deadline.fail()
        message = client.read_message(deadline)
        if message is None:
            return None
        client.events.append(message)


def start_with_a_held_muxer(test, server, client, path):
    """Prepares a matroska recording `r1` to `path` and starts it; once its first packet is
    out, holds its one muxer (SIGSTOP), which is killed at the test's end. Returns the muxer's
    pid."""
    settings = recording_settings(path, file_format="matroska")
    test.assertIn("scene_prepared", client.request({"prepare_scene": {"settings": settings}}))
    client.request({"start_recording": {"recording": "r1"}})
    client.wait_event("recording_first_packet", deadline_s=120)
    held = []
    hold_the_muxer(server.process, held)
    for process in held:
        test.addCleanup(process.signal, signal.SIGKILL)
    test.assertEqual(len(held), 1, [process.pid for process in held])
    return held[0].pid


class ToldAtOnceResult(unittest.TextTestResult):
    """Writes each failure as it happens, not only in the closing list: a CI run keeps a part
    of a long output, and a file's tests can run for many minutes after its first failure."""

    def _tell(self, test, kind, listed):
        """Writes the failure the base class has just added to `listed`."""
        self.stream.writeln(f"\n{kind} (told at once): {test}\n{listed[-1][1]}")
        self.stream.flush()

    def startTest(self, test):
        super().startTest(test)
        TIMELINE.begin(test.id().removeprefix("__main__."))
        if WATCHDOG is not None:
            WATCHDOG.result = self

    def stopTest(self, test):
        TIMELINE.end()
        super().stopTest(test)

    def addError(self, test, err):
        super().addError(test, err)
        TIMELINE.failed("error")
        self._tell(test, "ERROR", self.errors)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        TIMELINE.failed("failed")
        self._tell(test, "FAIL", self.failures)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            failed = issubclass(err[0], test.failureException)
            TIMELINE.failed("failed" if failed else "error")
            self._tell(subtest, "FAIL" if failed else "ERROR",
                       self.failures if failed else self.errors)


class EachTestOwnsItsRuntime(ToldAtOnceResult):
    """Runs each test with a runtime folder (XDG_RUNTIME_DIR) of its own, made in TMPDIR and
    removed after it. A recorder makes its socket and private muxer folder there, and at its
    start removes, with a warning, the muxer folders that no live recorder holds: in a folder
    shared by the job's tests, a recorder another test killed would leave one that this test's
    recorder removes and warns of, depending on which test ran before."""

    def startTest(self, test):
        self._runtime = tempfile.mkdtemp(prefix="tolvar-rt-")  # 0700
        self._saved_runtime = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = self._runtime
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        if self._saved_runtime is None:
            os.environ.pop("XDG_RUNTIME_DIR", None)
        else:
            os.environ["XDG_RUNTIME_DIR"] = self._saved_runtime
        shutil.rmtree(self._runtime, ignore_errors=True)


def threads_of(pid):
    """Each thread of process `pid` still there: its id, name, state and where in the kernel
    it waits."""
    rows = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return rows
    for tid in tids:
        # A thread's id names it in /proc as a process's does.
        stat = process_stat(tid)
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                wchan = f.read()
        except OSError:
            continue
        if stat is not None:
            name, state = stat[0].decode(errors="replace"), stat[1].decode()
            rows.append(f"{tid} {name} {state} {wchan}")
    return rows


class Timeline:
    """When each test and each of its rows (a subTest) began and ended, and how each row went:
    each is written as it ends, and those still running are in an overrun's report."""

    def __init__(self):
        self.done = []  # "name: seconds, outcome", in the order they ended
        self.running = []  # [name, started, outcome], the innermost last

    def begin(self, name):
        self.running.append([name, time.monotonic(), "passed"])

    def failed(self, outcome):
        """The innermost row running went `outcome`, and so did each that holds it."""
        for entry in self.running:
            if entry[2] == "passed":
                entry[2] = outcome

    def end(self):
        name, started, outcome = self.running.pop()
        line = f"{name}: {time.monotonic() - started:.1f} s, {outcome}"
        self.done.append(line)
        print(f"[took] {line}", file=sys.stderr, flush=True)

    def lines(self):
        now = time.monotonic()
        return self.done + [f"{name}: running for {now - started:.1f} s"
                            for name, started, _ in self.running]


TIMELINE = Timeline()
WATCHDOG = None  # the file's Watchdog, when it runs under one
_plain_subtest = unittest.TestCase.subTest


@contextlib.contextmanager
def _timed_subtest(test, msg=None, **params):
    """unittest's subTest, with the row's time kept in TIMELINE."""
    described = ", ".join([repr(msg)] * (msg is not None) +
                          [f"{key}={value!r}" for key, value in params.items()])
    TIMELINE.begin(f"{test.id().removeprefix('__main__.')} ({described})")
    try:
        with (_plain_subtest(test, msg, **params) if msg is not None else
              _plain_subtest(test, **params)):
            yield
    finally:
        TIMELINE.end()


class Overran(BaseException):
    """The test file ran past its own bound. Not an Exception: no `except Exception` of a test
    takes it for a failure to go on from."""


class Watchdog:
    """Stops a test file before ctest kills it at its TIMEOUT (TOLVAR_TEST_LIMIT_S, which
    CMake passes), since a killed test shows nothing of where its time went. At its bound (a
    tenth of the limit before it, at least 60 s) it writes where the time went: each row's
    time, every Python thread's stack (the main thread's names the line the test waits on),
    and each of the test's processes with every thread's state and kernel wait; then it raises
    Overran in the main thread, which fails the test there and ends the file once the test's
    own clean-ups have ended its processes and removed its folders. Clean-ups still running
    20 s before the limit are cut short: the processes are killed, the file's scratch folder
    removed, and the file exits with 1."""

    def __init__(self, limit_s, scratch):
        self.limit_s = limit_s
        self.scratch = scratch
        self.started = time.monotonic()
        self.bound_s = limit_s - max(60.0, limit_s / 10)
        self.result = None  # the run's result, told to stop once the bound has passed
        self.fired = False
        signal.signal(signal.SIGALRM, self._overrun)
        signal.setitimer(signal.ITIMER_REAL, self.bound_s)
        self.cut_at = limit_s - 20
        threading.Thread(target=self._cut_short, daemon=True, name="watchdog").start()
        # Should even that thread get no turn, the stacks still come out before the kill.
        faulthandler.dump_traceback_later(limit_s - 5, exit=True)

    def report(self, headline, main_frame=None):
        elapsed = time.monotonic() - self.started
        lines = [f"\nOVERRUN: {headline} ({elapsed:.0f} s in; the test's limit is "
                 f"{self.limit_s:.0f} s)", "The time each test and row took:"]
        lines += [f"  {line}" for line in TIMELINE.lines()]
        lines.append("Where each of the test's threads was:")
        names = {thread.ident: thread.name for thread in threading.enumerate()}
        for ident, frame in sys._current_frames().items():
            if ident == threading.main_thread().ident and main_frame is not None:
                frame = main_frame
            lines.append(f"  thread {names.get(ident, ident)}:")
            lines += [f"    {line}" for entry in traceback.format_stack(frame)
                      for line in entry.rstrip().split("\n")]
        lines.append("The test's processes and each of their threads (id, name, state, "
                     "kernel wait):")
        for pid in descendants(os.getpid()):
            stat = process_stat(pid)
            if stat is None:
                continue
            lines.append(f"  {pid} {stat[0].decode(errors='replace')} {stat[1].decode()}")
            lines += [f"    {row}" for row in threads_of(pid)]
        print("\n".join(lines), file=sys.stderr, flush=True)

    def _overrun(self, _signum, frame):
        if self.fired:
            return
        self.fired = True
        self.report(f"the test ran past its bound of {self.bound_s:.0f} s; stopping it where "
                    f"it waits", frame)
        if self.result is not None:
            self.result.failfast = True  # no further row or test once this one has failed
        raise Overran(f"the test ran past its bound of {self.bound_s:.0f} s (its limit "
                      f"{self.limit_s:.0f} s); the report above says where its time went")

    def _cut_short(self):
        time.sleep(max(0.0, self.cut_at - (time.monotonic() - self.started)))
        self.report("the test's clean-ups did not end in time; killing its processes")
        for pid in descendants(os.getpid()):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.scratch, ignore_errors=True)
        os._exit(1)


def descendants(pid):
    """The live processes descended from process `pid`, parents before their children."""
    children = {}
    for child, _, parent, _ in live_processes():
        children.setdefault(parent, []).append(child)
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(0), []):
            found.append(child)
            queue.append(child)
    return found


def main():
    """Runs the calling test file's tests against the executable named by the first
    argument (further arguments select tests, as unittest's do). The file's temporary folders
    go to a scratch folder of its own in TMPDIR, removed at its end. With TOLVAR_TEST_LIMIT_S
    (ctest's TIMEOUT for it) a Watchdog stops it before that limit."""
    global EXE
    EXE = os.path.abspath(sys.argv.pop(1))
    scratch = tempfile.mkdtemp(prefix="tolvar-test-")
    tempfile.tempdir = scratch
    os.environ["TMPDIR"] = scratch
    unittest.TestCase.subTest = _timed_subtest
    global WATCHDOG
    limit = os.environ.get("TOLVAR_TEST_LIMIT_S")
    WATCHDOG = Watchdog(float(limit), scratch) if limit else None
    try:
        program = unittest.main(
            module="__main__", exit=False, testRunner=unittest.TextTestRunner(
                resultclass=EachTestOwnsItsRuntime))
    finally:
        if WATCHDOG:
            signal.setitimer(signal.ITIMER_REAL, 0)
        shutil.rmtree(scratch, ignore_errors=True)
    # ctest counts each file as one test that passed: name each skip in the form the test
    # command's closing summary collects.
    for skipped, reason in program.result.skipped:
        print(f"[  SKIPPED ] {skipped.id().removeprefix('__main__.')}: {reason}", flush=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)
