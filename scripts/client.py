#!/usr/bin/env python3
"""A small client for `tolvar-recorder serve`: connects to the socket, authenticates with the
token, sends each command as a request (its id is its place in the list: 1, 2, …), waits for
its response and prints every line the recorder writes (hello, responses, events) to standard
output.

    scripts/client.py SOCKET TOKEN COMMAND…

A COMMAND is a bare command name (ping, get_version, get_recorder_snapshot, shutdown, …) or
a JSON value ('{"get_recorder_capabilities":{"refresh":false}}'). `sleep:N` waits N seconds
while printing the events that arrive. `wait:EVENT` waits until an event named EVENT has
arrived (at once if one came earlier), at most 120 seconds. Ends with code 1 when the
recorder closes the connection or an awaited event does not come. Uses Python's standard
library only.
"""
import json
import socket
import sys
import time

EVENT_WAIT_S = 120


class Lines:
    """The recorder's lines, read with a time limit that leaves the connection usable after it
    passes (a socket's file object refuses every read after its first time-out)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read(self, deadline=None):
        """The next line; None when the deadline passed first; b"" once the connection closed."""
        while b"\n" not in self.buffer:
            if deadline is None:
                self.sock.settimeout(None)
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                return None
            if not data:
                return b""  # an unfinished last line is no message
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    path, token, commands = argv[1], argv[2], argv[3:]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    lines = Lines(sock)
    events_seen = set()

    def read_message(deadline=None):
        """The next message, printed; None at the deadline; raises EOFError once closed."""
        line = lines.read(deadline)
        if line is None:
            return None
        if not line:
            raise EOFError
        sys.stdout.write(line.decode())
        sys.stdout.flush()
        message = json.loads(line)
        event = message.get("event", {}).get("event")
        # An event without data is written as its bare name.
        events_seen.update([event] if isinstance(event, str) else event or ())
        return message

    def send(message):
        sock.sendall(json.dumps(message).encode() + b"\n")

    try:
        read_message()  # hello
        send({"authenticate": {"token": token}})
        for request_id, text in enumerate(commands, start=1):
            if text.startswith("sleep:"):
                end = time.monotonic() + float(text[len("sleep:"):])
                while read_message(end) is not None:
                    pass
                continue
            if text.startswith("wait:"):
                name = text[len("wait:"):]
                end = time.monotonic() + EVENT_WAIT_S
                while name not in events_seen:
                    if read_message(end) is None:
                        print(f"no {name} event within {EVENT_WAIT_S} s", file=sys.stderr)
                        return 1
                continue
            command = json.loads(text) if text[:1] in "{[\"" else text
            send({"request": {"id": request_id, "command": command}})
            while read_message().get("response", {}).get("id") != request_id:
                pass
    except EOFError:
        print("connection closed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
