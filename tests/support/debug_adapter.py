"""A client of the Debug Adapter Protocol, as VS Code speaks it to a debug adapter over
the adapter's standard input and output: each message a JSON text after a
"Content-Length: N" header and an empty line.

    adapter = DebugAdapter(["lldb-vscode-14"])        # any argv that runs the adapter
    adapter.request("initialize", adapterID="lldb-vscode", ...)   # the response, or raises
    adapter.event("stopped", reason="breakpoint")     # the next such event (earlier ones kept)
    adapter.close()                                   # ends the adapter if it still runs

Events that arrive while waiting for something else are kept, in order, for a later
event(); every message is kept in `adapter.log` for a failing test to show.
"""

import json
import os
import select
import subprocess
import time


class AdapterError(Exception):
    pass


class DebugAdapter:
    def __init__(self, argv, stderr=subprocess.DEVNULL):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                        start_new_session=True)
        self.sequence = 0
        self.pending = b""
        self.events = []
        self.log = []

    def send(self, command, arguments):
        self.sequence += 1
        message = {"seq": self.sequence, "type": "request", "command": command, "arguments": arguments}
        body = json.dumps(message).encode()
        self.log.append("-> " + body.decode())
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        self.process.stdin.flush()
        return self.sequence

    def read(self, deadline):
        """The next message, or AdapterError once `deadline` (monotonic) has passed."""
        while True:
            header_end = self.pending.find(b"\r\n\r\n")
            if header_end >= 0:
                length = None
                for line in self.pending[:header_end].split(b"\r\n"):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if length is None:
                    raise AdapterError("a message without Content-Length: %r" % self.pending[:200])
                start = header_end + 4
                if len(self.pending) >= start + length:
                    message = json.loads(self.pending[start:start + length])
                    self.pending = self.pending[start + length:]
                    self.log.append("<- " + json.dumps(message))
                    return message
            left = deadline - time.monotonic()
            if left <= 0:
                raise AdapterError("no message from the adapter in time")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise AdapterError("the adapter closed its output (exit status %s)" % self.process.poll())
                self.pending += chunk

    def request(self, command, timeout=30, **arguments):
        """Sends a request and returns its response's body; raises AdapterError when the
        adapter answers it with success false."""
        sequence = self.send(command, arguments)
        deadline = time.monotonic() + timeout
        while True:
            message = self.read(deadline)
            if message.get("type") == "response" and message.get("request_seq") == sequence:
                if not message.get("success"):
                    raise AdapterError("%s failed: %s" % (command, message.get("message") or message.get("body")))
                return message.get("body", {})
            if message.get("type") == "event":
                self.events.append(message)

    def event(self, name, timeout=30, **body):
        """The first event `name` whose body has the items of `body`, kept or new."""
        def matches(message):
            return message.get("event") == name and all(message.get("body", {}).get(k) == v for k, v in body.items())
        for index, message in enumerate(self.events):
            if matches(message):
                return self.events.pop(index)
        deadline = time.monotonic() + timeout
        while True:
            message = self.read(deadline)
            if matches(message):
                return message
            if message.get("type") == "event":
                self.events.append(message)

    def close(self, timeout=10):
        """Waits for the adapter to end, and ends it if it does not; its exit status."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()
        finally:
            self.process.stdout.close()
