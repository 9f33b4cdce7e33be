"""A program waiting under the real lldb-server, stopped before its first instruction,
as a rank waits for its debugger; for the tests of letting ranks go.

    program = WaitingProgram(lldb_server, marker)   # serves on a free loopback port
    WaitingProgram(..., wait=False, port=PORT)       # returns at once; pid stays None
    programs = start_waiting(lldb_server, markers)   # several, started side by side
    program.port, program.pid                        # where it waits, the program's pid
    program.ran(seconds)                             # True once it ran (wrote `marker`)
    program.end()                                    # ends the server and the program

The program is /bin/sh writing "ran" to `marker`, so that a test sees whether it ran.
"""

import os
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """True while something listens on the loopback TCP port (read from /proc, so that
    asking does not use up a debugger server's one session)."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return True
    return False


class WaitingProgram:
    def __init__(self, lldb_server, marker, timeout=30, wait=True, port=None):
        self.marker = marker
        self.port = port or free_port()
        self.server = subprocess.Popen([lldb_server, "g", "127.0.0.1:%d" % self.port, "--",
                                        "/bin/sh", "-c", "echo ran > " + marker],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        self.pid = None
        self._pidfd = None  # the program's, so that it is signalled and no later owner of its pid
        if wait:
            self.wait_listening(timeout)

    def wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not listening(self.port):
            if self.server.poll() is not None or time.monotonic() > deadline:
                self.end()
                raise RuntimeError("lldb-server did not listen on port %d" % self.port)
            time.sleep(0.02)
        with open("/proc/%d/task/%d/children" % (self.server.pid, self.server.pid)) as children:
            self.pid = int(children.read().split()[0])
        self._pidfd = os.pidfd_open(self.pid)

    def ran(self, seconds=10):
        deadline = time.monotonic() + seconds
        while not os.path.exists(self.marker) and time.monotonic() < deadline:
            time.sleep(0.02)
        return os.path.exists(self.marker)

    def end(self):
        """Ends the server and the program (which may have outlived its server, whose
        child it was)."""
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait()
        if self._pidfd is not None:
            try:
                signal.pidfd_send_signal(self._pidfd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(self._pidfd)
            self._pidfd = None


def start_waiting(lldb_server, markers, timeout=30):
    """One WaitingProgram per marker, their servers started side by side."""
    programs = [WaitingProgram(lldb_server, marker, wait=False) for marker in markers]
    try:
        for program in programs:
            program.wait_listening(timeout)
    except BaseException:
        for program in programs:
            program.end()
        raise
    return programs
