"""The processes below a test's own, read from /proc: for tests that end what they
started by pid and check that nothing of it is left.

    below = descendants(process.pid)   # every process below it, at this moment
    running(pid)                       # True while `pid` is alive and not a zombie
    left = still_running(below)        # those of them that have not ended within 10 s
"""

import os
import time


def descendants(pid):
    """Every process below `pid` (by parent pid), at this moment."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, pending = [], [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def still_running(pids, seconds=10):
    """Those of `pids` that still run once they have all ended, or `seconds` have gone."""
    deadline = time.monotonic() + seconds
    while any(running(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [pid for pid in pids if running(pid)]
