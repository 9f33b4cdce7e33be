"""How a debugger on another host attaches to a rank: the address its gdb-remote
connects to, the lldb command, and a VS Code launch configuration. The job view's page
(static/attach.js writes the same command) and the stand-in's /view/launch.json use it.

What lldb 14 needs, measured from a host other than the rank's (its own pid namespace):
`lldb -o "gdb-remote HOST:PORT"` alone treats the rank's pid as a pid of the debugger's
own host, so it finds no program and no symbols, or, where that pid exists there, takes
that local process's program for the rank's. It needs the program's file on the
debugger's host (on a cluster, the shared file system's path) and the remote-linux
platform chosen before the target is made:

    lldb -O "platform select remote-linux" PROGRAM -o "gdb-remote HOST:PORT"

(-O runs before the target of PROGRAM is made, -o after it.) The VS Code adapter
(lldb-vscode) makes its target from "program" and "platformName" before it runs the
"attachCommands"; without "platformName" its breakpoints are never resolved.

Neither the rank statuses nor lldb-server can tell the program's path: the statuses
carry the agent's pid and port only, and lldb-server serves a single debugger session,
which asking it would use up. So the person attaching gives the path (on the page,
once per task); until then the command shows PROGRAM_PLACEHOLDER.

A port is taken only as a whole number from 1 to 65535 and a host only as an address
(the peer address of the node master's connection), so that nothing a client posted
can become part of a shell command.
"""

import ipaddress
import shlex

PLATFORM = "remote-linux"
PROGRAM_PLACEHOLDER = "PROGRAM"
ADAPTER_TYPE = "lldb-vscode"  # Debian's lldb-vscode-14, with LLVM's extension for it


def port_number(port):
    """The port as an int when it is a whole number from 1 to 65535 (an int or its
    decimal text), else None."""
    if isinstance(port, bool):
        return None
    if isinstance(port, str):
        if not port.isascii() or not port.isdigit() or len(port) > 5:
            return None
        port = int(port)
    if isinstance(port, int) and 1 <= port <= 65535:
        return port
    return None


def address(host, port):
    """"HOST:PORT" for gdb-remote ("[HOST]:PORT" for IPv6), or None when either is
    missing or not an address and a port."""
    number = port_number(port)
    if number is None or not isinstance(host, str):
        return None
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        return None
    return ("[%s]:%d" if ip.version == 6 else "%s:%d") % (ip.compressed, number)


def lldb_command(program, gdb_remote_address):
    """The shell command that attaches lldb to the rank at `gdb_remote_address` with
    `program` (a path on the debugger's host) as its target; the placeholder for a
    program not given yet."""
    target = shlex.quote(program) if program else PROGRAM_PLACEHOLDER
    return 'lldb -O "platform select %s" %s -o "gdb-remote %s"' % (PLATFORM, target, gdb_remote_address)


def configuration(task, rank, program, gdb_remote_address):
    """One VS Code attach configuration for one rank."""
    return {
        "name": "%s rank %s" % (task, rank),
        "type": ADAPTER_TYPE,
        "request": "attach",
        "program": program or PROGRAM_PLACEHOLDER,
        "platformName": PLATFORM,
        "attachCommands": ["gdb-remote " + gdb_remote_address],
    }


def launch_json(task, program, ranks):
    """A launch.json (as a dict) for `ranks`, a list of (rank, gdb-remote address) in
    the order wanted: one attach configuration per rank, and for more than one rank a
    compound that starts them all at once."""
    configurations = [configuration(task, rank, program, where) for rank, where in ranks]
    document = {"version": "0.2.0", "configurations": configurations}
    if len(configurations) > 1:
        document["compounds"] = [{"name": "%s ranks %s" % (task, rank_ranges([rank for rank, _ in ranks])),
                                  "configurations": [c["name"] for c in configurations]}]
    return document


def parse_ranks(text):
    """The ranks of "0-3, 7,9": a sorted list of ints. Raises ValueError, with a message
    for a person, for anything else."""
    ranks = set()
    for part in text.replace(" ", "").split(","):
        if part == "":
            continue
        low, dash, high = part.partition("-")
        if not low.isdigit() or (dash and not high.isdigit()):
            raise ValueError("not a rank or a range of ranks: %r" % part[:40])
        first, last = int(low), int(high) if dash else int(low)
        if last < first:
            raise ValueError("a range that goes down: %r" % part[:40])
        if last - first > 1 << 20:
            raise ValueError("a range of more than a million ranks: %r" % part[:40])
        ranks.update(range(first, last + 1))
    return sorted(ranks)


def rank_ranges(ranks):
    """"0-3, 7, 9" for a list of ranks; the inverse of parse_ranks for ints."""
    numbers = sorted(r for r in ranks if isinstance(r, int))
    parts = []
    i = 0
    while i < len(numbers):
        j = i
        while j + 1 < len(numbers) and numbers[j + 1] == numbers[j] + 1:
            j += 1
        parts.append(str(numbers[i]) if i == j else "%d-%d" % (numbers[i], numbers[j]))
        i = j + 1
    return ", ".join(parts + [str(r) for r in ranks if not isinstance(r, int)])
