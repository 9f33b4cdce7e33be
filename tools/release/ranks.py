"""Letting many ranks go at once: which ranks, where their debugger servers listen, and
one gdb-remote detach each, in parallel. Used by release_ranks (the command) and by the
stand-in's page (POST /view/release).

Where the servers listen comes from the job view's data of a task (each rank's newest
status: "running" with its port, and the host it was posted from) or is given. A rank
whose newest status is no running server, or that has none yet, is skipped and said so.
"""

import concurrent.futures
import json
import ssl
import urllib.parse
import urllib.request

from job_view import attach

from . import gdb_remote

DEFAULT_TIMEOUT = 5.0
# Threads that connect at once: each spends its time waiting for one server.
MAX_WORKERS = 256


class Target:
    """One rank: where its debugger server listens, or why it cannot be let go."""

    def __init__(self, rank, host=None, port=None, skipped=""):
        self.rank = rank
        self.host = host
        self.port = port
        self.skipped = skipped

    @property
    def address(self):
        return attach.address(self.host, self.port)


def fetch_task(server, task, ca, cert, key, timeout):
    """The job view's detail of `task` from the stand-in at `server`, over verified TLS
    (`ca` its CA, `cert` and `key` the client certificate or None)."""
    context = ssl.create_default_context(cafile=ca)
    if cert:
        context.load_cert_chain(cert, key)
    url = server.rstrip("/") + "/view/state.json?task=" + urllib.parse.quote(task, safe="")
    with urllib.request.urlopen(url, context=context, timeout=timeout) as answer:
        data = json.load(answer)
    detail = data.get("task")
    if not detail or detail.get("name") != task:
        known = ", ".join(t.get("name", "?") for t in data.get("tasks", [])) or "none"
        raise LookupError("the server knows no task %r (its tasks: %s)" % (task, known))
    return detail


def targets_of_task(task):
    """Every rank of a task as the job view gives it: the ranks with a status ("ranks"),
    then those known from their traces or findings only ("unreported": {"ranges":
    [[first, last], ...], "other": [...]})."""
    targets = []
    for entry in task.get("ranks", []):
        rank = entry.get("rank")
        if entry.get("status") != "running":
            if entry.get("status") == "unreported":
                reason = "no status yet"
            elif entry.get("state") == "ended":
                reason = "it has ended: " + entry["msg"]
            else:
                reason = "its status is %s%s" % (entry.get("status"), ": " + entry["msg"] if entry.get("msg") else "")
            targets.append(Target(rank, skipped=reason))
        elif attach.address(entry.get("host"), entry.get("port")) is None:
            targets.append(Target(rank, skipped="no address a debugger can reach (host %s, port %s)" % (
                entry.get("host"), entry.get("port"))))
        else:
            targets.append(Target(rank, entry["host"], attach.port_number(entry["port"])))
    unreported = task.get("unreported") or {}
    for first, last in unreported.get("ranges", []):
        targets.extend(Target(rank, skipped="no status yet") for rank in range(first, last + 1))
    targets.extend(Target(rank, skipped="no status yet") for rank in unreported.get("other", []))
    return targets


def parse_given(text):
    """A target from "RANK=HOST:PORT" ("RANK=[HOST]:PORT" for IPv6). Raises ValueError."""
    rank, equals, where = text.partition("=")
    host, colon, port = where.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not equals or not colon or not rank.isdigit() or attach.address(host, port) is None:
        raise ValueError("not RANK=HOST:PORT with an IP address and a port: %r" % text[:80])
    return Target(int(rank), host, attach.port_number(port))


def choose(targets, only=None, all_but=None):
    """The targets of the ranks in `only` (every rank when None), less those in
    `all_but`. A rank asked for in `only` that the task does not have is returned as
    skipped."""
    known = {target.rank for target in targets}
    chosen = [t for t in targets if (only is None or t.rank in only) and not (all_but and t.rank in all_but)]
    for rank in sorted(set(only or ()) - known):
        chosen.append(Target(rank, skipped="the task has no such rank"))
    return chosen


def let_go(targets, timeout=DEFAULT_TIMEOUT, wait=0.0):
    """Detaches the debugger server of every target that has an address, all at once
    (gdb_remote.let_go: `timeout` and `wait` as there). Returns [(target, Outcome or
    None)] in the order given; None for a skipped target."""
    reachable = [t for t in targets if not t.skipped]
    outcomes = {}
    if reachable:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(MAX_WORKERS, len(reachable))) as pool:
            futures = {pool.submit(gdb_remote.let_go, t.host, t.port, timeout, wait): id(t) for t in reachable}
            for future in concurrent.futures.as_completed(futures):
                outcomes[futures[future]] = future.result()
    return [(t, outcomes.get(id(t))) for t in targets]


def describe(target, outcome):
    """One line for a person."""
    where = " (%s)" % target.address if target.address else ""
    if outcome is None:
        return "rank %s%s: skipped, %s" % (target.rank, where, target.skipped)
    if outcome.result == gdb_remote.LET_GO:
        return "rank %s%s: let go%s, %s" % (target.rank, where, " (pid %d)" % outcome.pid if outcome.pid else "",
                                            "attachable again" if outcome.attachable else "not attachable again")
    return "rank %s%s: %s, %s" % (target.rank, where, outcome.result, outcome.detail)


def as_json(target, outcome):
    """The same for the page: rank, address, result ("skipped" too) and detail."""
    return {"rank": target.rank, "address": target.address,
            "result": outcome.result if outcome else "skipped",
            "pid": outcome.pid if outcome else None,
            "attachable": outcome.attachable if outcome else None,
            "detail": outcome.detail if outcome else target.skipped}
