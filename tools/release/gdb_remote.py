"""Letting one rank go by its debugger server, in the gdb-remote protocol: connect,
leave acknowledgement mode, ask for the process's pid, detach, close. What a debugger
does at "process detach", without a debugger.

What lldb-server (gdbserver mode, lldb 14) does, measured:
  - it serves one debugger session: once it has accepted a connection it stops
    listening. The agent holds the rank's port for the rank's whole life and serves each
    later debugger with a session server of its own (src/debugger_sessions.h), so a rank
    let go before is served again; a second connection while a debugger holds the rank
    is reset before any answer (by the agent; by lldb-server alone, one that came in
    just before it stopped listening, on a busy node even before connect() returns), and
    one after the rank's end is refused. Either thus means "a debugger holds the rank,
    or its rank has ended"; nobody outside can tell which. A rank whose agent could not
    keep its port (lldb-server launched it) refuses after its first session too.
  - it attaches to its rank before it listens, and the agent reports its rank running
    once the server has not ended within its 5-second window: on a busy node (64
    servers starting on 2 cores) it may not listen yet when the status arrives, and
    refuses then too.
  - it answers "QStartNoAckMode" with "+" and "OK", "qProcessInfo" with the traced
    process's "pid:HEX;...", and "D" with "OK"; it detaches from the rank then, and
    exits within about 50 ms of the client closing the connection. The agent runs the
    rank on from there, as after any debugger's detach.
  - it reads its connection in order and answers each packet in turn, so the three
    packets, with the acknowledgement of the first answer, go out in one write: one
    round trip, which matters when many servers share a busy node's cores (20 of 20
    pipelined releases answered in order).
"""

import socket
import struct
import time

LET_GO = "let go"
REFUSED = "refused"
NOT_SERVED = "a debugger holds it, its rank has ended, or its server is not listening yet"
NO_ANSWER = "no answer"
FAILED = "failed"

_MAX_PACKET = 64 * 1024


class ProtocolError(Exception):
    pass


def frame(payload):
    """One packet: $payload#checksum, the checksum the sum of its bytes modulo 256."""
    return b"$%s#%02x" % (payload, sum(payload) & 0xFF)


class Outcome:
    """What became of one attempt: `result` one of LET_GO, REFUSED, NO_ANSWER, FAILED,
    `pid` the rank's pid as its server reported it (LET_GO only), `detail` the reason
    in words for the others, `seconds` how long the attempt took, `attachable` (LET_GO
    only) whether the rank's port still takes a debugger after the detach."""

    def __init__(self, result, pid=None, detail="", seconds=0.0):
        self.result = result
        self.pid = pid
        self.detail = detail
        self.seconds = seconds
        self.attachable = None


SERVED_WAIT = 1.0  # seconds a port just let go is given to take connections again


def served(host, port, timeout, wait=SERVED_WAIT):
    """True when something listens on host:port within `wait` seconds: after a detach,
    the rank's agent, which serves the next debugger there (at once, or, where a debugger
    came before the agent could take the first server's socket, once that server has
    ended). Each connection is reset at once, without a word, so that the agent starts no
    session for it (it waits for a debugger to speak first)."""
    started = time.monotonic()
    while True:
        try:
            sock = socket.create_connection((host, port), timeout=timeout)
        except OSError:
            if time.monotonic() - started + RETRY_GAP / 2 > wait:
                return False
            time.sleep(RETRY_GAP / 2)
            continue
        with sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return True


class _NotServed(Exception):
    """The server reset or closed the connection before its first answer (at the send of
    the packets, or at the first receive)."""


class _Session:
    def __init__(self, sock):
        self._sock = sock
        self._pending = b""
        self._answered = False

    def _more(self):
        try:
            chunk = self._sock.recv(4096)
        except ConnectionResetError:
            if self._answered:
                raise
            raise _NotServed()
        if not chunk:
            if not self._answered:
                raise _NotServed()
            raise ProtocolError("the server closed the connection")
        self._answered = True
        self._pending += chunk
        if len(self._pending) > _MAX_PACKET:
            raise ProtocolError("an answer longer than %d bytes" % _MAX_PACKET)

    def expect_ack(self):
        while not self._pending:
            self._more()
        if self._pending[:1] != b"+":
            raise ProtocolError("no acknowledgement: %r" % self._pending[:40])
        self._pending = self._pending[1:]

    def reply(self):
        """The payload of the next packet, its checksum checked."""
        while True:
            start = self._pending.find(b"$")
            end = self._pending.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self._pending) >= end + 3:
                break
            self._more()
        if self._pending[:start].strip(b"+"):
            raise ProtocolError("unexpected bytes: %r" % self._pending[:start][:40])
        payload = self._pending[start + 1:end]
        checksum = self._pending[end + 1:end + 3]
        self._pending = self._pending[end + 3:]
        if checksum != b"%02x" % (sum(payload) & 0xFF):
            raise ProtocolError("a packet with a wrong checksum")
        return payload


def _pid_of(process_info):
    for item in process_info.split(b";"):
        key, _, value = item.partition(b":")
        if key == b"pid":
            try:
                return int(value, 16)
            except ValueError:
                return None
    return None


RETRY_GAP = 0.1  # seconds between connections to a server that refused, while waiting


def let_go(host, port, timeout, wait=0.0):
    """Detaches the debugger server at host:port from its rank, so that the rank runs
    on; returns an Outcome. `timeout` bounds the connect and each answer, in seconds. A
    server that refuses is tried again until `wait` seconds have passed: for a job that
    has just started, whose servers may not listen yet."""
    started = time.monotonic()
    while True:
        outcome = _let_go_once(host, port, timeout)
        if outcome.result != REFUSED or time.monotonic() - started + RETRY_GAP > wait:
            if outcome.result == LET_GO:
                outcome.attachable = served(host, port, timeout)
            outcome.seconds = time.monotonic() - started
            return outcome
        time.sleep(RETRY_GAP)


def _let_go_once(host, port, timeout):
    started = time.monotonic()

    def outcome(result, pid=None, detail=""):
        return Outcome(result, pid, detail, time.monotonic() - started)

    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except ConnectionRefusedError:
        return outcome(REFUSED, detail=NOT_SERVED)
    except ConnectionResetError:
        # Accepted into the listen queue just before the server stopped listening, and
        # reset before connect() returned.
        return outcome(REFUSED, detail=NOT_SERVED + " (the connection was reset at once)")
    except socket.timeout:
        return outcome(NO_ANSWER, detail="no connection within %g s" % timeout)
    except OSError as error:
        return outcome(FAILED, detail=error.strerror or str(error))
    try:
        with sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            session = _Session(sock)
            try:
                sock.sendall(frame(b"QStartNoAckMode") + b"+" + frame(b"qProcessInfo") + frame(b"D"))
            except (ConnectionResetError, BrokenPipeError):
                raise _NotServed()
            session.expect_ack()
            if session.reply() != b"OK":
                raise ProtocolError("the server kept acknowledgement mode")
            pid = _pid_of(session.reply())
            answer = session.reply()
            if answer != b"OK":
                raise ProtocolError("detach answered %r" % answer[:40])
            return outcome(LET_GO, pid=pid)
    except _NotServed:
        return outcome(REFUSED, detail=NOT_SERVED + " (the connection was closed before any answer)")
    except socket.timeout:
        return outcome(NO_ANSWER, detail="no answer within %g s" % timeout)
    except ProtocolError as error:
        return outcome(FAILED, detail=str(error))
    except OSError as error:
        return outcome(FAILED, detail=error.strerror or str(error))
