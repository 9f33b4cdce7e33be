#!/usr/bin/python3 -IS
"""Runs a command on a host of a cluster made by tools/cluster/cluster, as ssh would.

    on_host.py DIR [-x] [-T] [-q] HOST WORD...

DIR is the cluster's directory; DIR/rsh runs this with DIR given, for launchers that
take an ssh-like agent (ssh's options -x, -T and -q, which hydra's ssh launcher passes,
change nothing here and are taken for ssh's sake). WORD... is joined by blanks and run by the user's login shell on
HOST, with this process's standard input, output and error, which are passed over the
host's socket DIR/run/HOST.sock. SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2
are forwarded to the command. The exit status is the command's (128 + N when signal N
ended it), or 255 when the host cannot be reached or the connection is lost.

This also holds the callers' side of the hosts' protocol for tools/cluster/cluster. It
runs at every remote start of a launcher, so it imports no more than it needs.
"""

import os
import signal
import socket
import sys

FORWARDED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                     signal.SIGUSR2)
MESSAGE_SIZE = 1 << 20  # the largest request: a command line

# Messages, one a datagram of a UNIX seqpacket socket:
#   caller -> host  "run\nCOMMAND", with the command's standard input, output and
#                   error attached; then "signal N" for the command
#   host -> caller  "pid N" once started (or "error TEXT"); "status N" once it ended


class HostUnreachable(Exception):
    pass


def host_socket(directory, host):
    return os.path.join(directory, "run", host + ".sock")


def send_message(connection, text, fds=()):
    data = text.encode()
    if fds:
        socket.send_fds(connection, [data], list(fds))
    else:
        connection.send(data)


def connect(directory, host):
    path = host_socket(directory, host)
    if "/" in host or not os.path.exists(path):
        hosts = sorted(name[:-5] for name in os.listdir(os.path.dirname(path)) if name.endswith(".sock")) \
            if os.path.isdir(os.path.dirname(path)) else []
        raise HostUnreachable("no host %s in the cluster in %s (hosts: %s)"
                              % (host, directory, ", ".join(hosts) or "none running"))
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
    try:
        connection.connect(path)
    except OSError as error:
        connection.close()
        raise HostUnreachable("host %s does not answer at %s: %s" % (host, path, error.strerror)) from error
    return connection


def receive(connection, expected):
    """The number in the host's next message, which must be `expected` ("pid",
    "status"); None when the connection ends first. A refusal raises HostUnreachable."""
    data = connection.recv(MESSAGE_SIZE)
    if not data:
        return None
    kind, _, text = data.decode(errors="replace").partition(" ")
    if kind != expected:
        raise HostUnreachable(text if kind == "error" else "unexpected answer %r" % data)
    return int(text)


def start_command(directory, host, command, fds):
    """Starts `command` on `host` with `fds` as its standard input, output and error;
    the connection to wait on (finish()) and the command's pid in the host."""
    connection = connect(directory, host)
    try:
        send_message(connection, "run\n" + command, fds)
        pid = receive(connection, "pid")
    except (OSError, HostUnreachable) as error:
        connection.close()
        raise HostUnreachable("host %s cannot run %r: %s" % (host, command, error)) from error
    if pid is None:
        connection.close()
        raise HostUnreachable("host %s cannot run %r: no answer" % (host, command))
    return connection, pid


def finish(connection):
    """The status of the command on `connection` once it has ended; 255 when the
    connection is lost first."""
    try:
        status = receive(connection, "status")
    except (OSError, HostUnreachable):
        status = None
    finally:
        connection.close()
    return 255 if status is None else status


def on(directory, host, words):
    """Runs WORD... on HOST with this process's standard streams; its status."""
    # The command writes to this process's streams from its start, before there is a
    # connection to forward a signal on: a signal that comes meanwhile waits, blocked,
    # and is forwarded once the handlers are in place.
    signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED_SIGNALS)
    try:
        connection, _ = start_command(directory, host, " ".join(words), (0, 1, 2))
    except HostUnreachable as error:
        print("on_host: %s" % error, file=sys.stderr)
        return 255

    def forward(signum, frame):
        try:
            send_message(connection, "signal %d" % signum)
        except OSError:
            pass
    for signum in FORWARDED_SIGNALS:
        signal.signal(signum, forward)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED_SIGNALS)
    status = finish(connection)
    if status == 255:
        print("on_host: the connection to host %s was lost" % host, file=sys.stderr)
    return status


def main(argv):
    words = argv[2:]
    while words and words[0] in ("-x", "-T", "-q"):
        words = words[1:]
    if len(words) < 2:
        print("usage: on_host.py DIR [-x] [-T] [-q] HOST WORD...", file=sys.stderr)
        return 255
    return on(os.path.abspath(argv[1]), words[0], words[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
