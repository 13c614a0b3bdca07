#!/usr/bin/env python3
"""A small client for `tolvar-recorder serve`: connects to the socket, authenticates with the
token, sends each command as a request (ids 1, 2, …), waits for its response and prints every
line the recorder writes (hello, responses, events) to standard output.

    scripts/client.py SOCKET TOKEN COMMAND…

A COMMAND is a bare command name (ping, get_version, get_recorder_snapshot, shutdown, …) or
a JSON value ('{"get_recorder_capabilities":{"refresh":false}}'). `sleep:N` waits N seconds
while printing the events that arrive. Uses Python's standard library only.
"""
import json
import socket
import sys
import time


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    path, token, commands = argv[1], argv[2], argv[3:]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    stream = sock.makefile("rwb")

    def read_line(timeout=None):
        sock.settimeout(timeout)
        try:
            line = stream.readline()
        except (socket.timeout, TimeoutError):
            return b""
        if line:
            sys.stdout.write(line.decode())
            sys.stdout.flush()
        return line

    def send(message):
        stream.write(json.dumps(message).encode() + b"\n")
        stream.flush()

    read_line()  # hello
    send({"authenticate": {"token": token}})
    for request_id, text in enumerate(commands, start=1):
        if text.startswith("sleep:"):
            end = time.monotonic() + float(text[len("sleep:"):])
            while (left := end - time.monotonic()) > 0:
                read_line(timeout=left)
            continue
        command = json.loads(text) if text[:1] in "{[\"" else text
        send({"request": {"id": request_id, "command": command}})
        while True:
            line = read_line()
            if not line:
                print("connection closed", file=sys.stderr)
                return 1
            message = json.loads(line)
            if message.get("response", {}).get("id") == request_id:
                break
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
