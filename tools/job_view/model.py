"""What the job view shows: every post the stand-in received, sorted by task and rank.

`JobView.add_post` takes each post as it arrives (from the stand-in's connection
threads); `JobView.snapshot` gives the page its data as plain JSON-ready values. Both
take one lock, held for one call. Nothing a client sends can make either raise: a body
that is not JSON, or JSON of an unexpected shape, is kept in the list of posts not
understood, and the rest of its post is used where it can be.

Which task a post belongs to: rank statuses and traces name it ("task_name"); deadlock
bodies are a bare list, so they belong to the task that their connection last named
(every node master's connection starts with a probe that names it), else to the task
last named by a connection from the same host, else to the task "" (unattributed).

Which node master posted a status: every node master opens its connection with the
probe (a group_info post with an empty list) and then posts its own rank's status, one
record, before any batch of its node's other ranks. So the first status on a connection
that began with the probe names the connection's node master. A connection that began
otherwise (a node master that had to reconnect) is credited to the node master that
earlier posted the same ranks.

The host of a rank is the peer address of the connection that carried its status: the
node master runs on the rank's node.
"""

import collections
import json
import math
import threading
import time

from . import attach, wait_for

STATUS_NAMES = {1: "running", 2: "failed"}
UNREPORTED = "unreported"
# The newest trace records kept per rank. A node master forwards at most 100 records a
# second for its whole node, so this is at least the last second of every rank.
TRACE_KEEP = 100
# The page is sent at most this many calls of all ranks together (each rank's newest,
# at least TRACE_MIN_PER_RANK of each): what a browser redraws every second with ease.
TRACE_SEND_TOTAL = 20000
TRACE_MIN_PER_RANK = 10
FINDINGS_KEEP = 1000
UNREAD_KEEP = 100
EXCERPT_CHARS = 300
TEXT_CHARS = 200


class NotJson(ValueError):
    pass


def _reject_constant(name):
    raise NotJson("%s is not JSON" % name)


def _finite_float(text):
    value = float(text)
    if not math.isfinite(value):
        raise NotJson("number out of range: %s" % text[:40])
    return value


def parse_json(body):
    """(value, None) for a JSON body, (None, reason) for anything else. JSON here is
    strict: no NaN or Infinity, no number beyond a double's range (the page's own JSON
    must stay valid)."""
    try:
        return json.loads(body, parse_constant=_reject_constant, parse_float=_finite_float), None
    except RecursionError:
        return None, "not JSON: nested too deeply"
    except (ValueError, TypeError) as error:
        return None, "not JSON: %s" % str(error)[:TEXT_CHARS]


def text_of(value):
    """A short string for any value of a body: strings as they are, others as JSON."""
    if value is None:
        return ""
    if isinstance(value, str):
        text = value
    else:
        try:
            text = json.dumps(value)
        except (ValueError, RecursionError):
            text = repr(type(value))
    return text[:TEXT_CHARS]


def number_of(value):
    """A finite float from a number or a numeric string, else None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        value = float(value)
    elif isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return None
    else:
        return None
    return value if math.isfinite(value) else None


def rank_key(value):
    """A rank's key: its number, or its text for a rank that is no number; None when
    the record names no rank at all."""
    number = wait_for.rank_number(value)
    if number is not None:
        return number
    if value is None or value == "":
        return None
    return text_of(value)


def sort_key(rank):
    return (0, rank, "") if isinstance(rank, int) else (1, 0, rank)


def plain_host(host):
    """The peer address as a person would type it: an IPv4 address that reached an IPv6
    socket loses its ::ffff: prefix."""
    if host.startswith("::ffff:") and "." in host:
        return host[len("::ffff:"):]
    return host


class Connection:
    def __init__(self, host, opened_with_probe):
        self.host = host
        self.opened_with_probe = opened_with_probe
        self.saw_status = False
        self.master = None
        self.task = None


class Task:
    def __init__(self, name, now):
        self.name = name
        self.first_seen = now
        self.last_seen = now
        self.statuses = {}  # rank key -> the newest status
        self.unnumbered = collections.deque(maxlen=UNREAD_KEEP)
        self.traces = {}  # rank key -> RankTrace
        self.findings = collections.deque(maxlen=FINDINGS_KEEP)
        self.latest_finding = {}  # rank key -> the newest finding of that rank

    def known_ranks(self):
        return set(self.statuses) | set(self.traces) | set(self.latest_finding)


class RankTrace:
    def __init__(self):
        self.calls = collections.deque(maxlen=TRACE_KEEP)
        self.received = 0
        self.dropped = 0


class JobView:
    def __init__(self, clock=time.time):
        self._clock = clock
        self._changed = threading.Condition()
        self._version = 0
        self._posts = 0
        self._tasks = {}
        self._connections = {}
        self._host_task = {}
        self._rank_master = {}  # (task name, rank key) -> node master rank
        self._unread = collections.deque(maxlen=UNREAD_KEEP)

    # --- taking posts -------------------------------------------------------------

    def add_post(self, name, body, connection, host, path=""):
        """One post as received: `name` is "rank_info", "group_info", "deadlock", or None
        for a path the agent does not post to; `body` the decoded text; `connection` the
        stand-in's number of the TCP connection and `host` its peer address."""
        now = self._clock()
        host = plain_host(host)
        data, error = parse_json(body)
        with self._changed:
            self._posts += 1
            opened_with_probe = (name == "group_info" and isinstance(data, dict)
                                 and data.get("group_info_list") == "")
            if connection not in self._connections:
                self._connections[connection] = Connection(host, opened_with_probe)
            link = self._connections[connection]
            if name is None:
                self._note(now, path, link, connection, body, "a path the agent does not post to")
            elif error is not None:
                self._note(now, path, link, connection, body, error)
            elif name == "rank_info":
                self._add_statuses(now, path, link, connection, body, data)
            elif name == "group_info":
                self._add_traces(now, path, link, connection, body, data)
            else:
                self._add_findings(now, path, link, connection, body, data)
            self._version += 1
            self._changed.notify_all()

    def _note(self, now, path, link, connection, body, reason):
        self._unread.append({"time": now, "path": path, "connection": connection, "host": link.host,
                             "reason": reason, "body": body[:EXCERPT_CHARS], "length": len(body)})

    def _task_named(self, now, link, data):
        """The task a body names, noted for its connection and host; None when the body
        names none."""
        name = data.get("task_name") if isinstance(data, dict) else None
        if not isinstance(name, str) or name == "":
            return None
        task = self._task(name, now)
        link.task = name
        self._host_task[link.host] = name
        return task

    def _task(self, name, now):
        if name not in self._tasks:
            self._tasks[name] = Task(name, now)
        task = self._tasks[name]
        task.last_seen = now
        return task

    def _task_of_connection(self, now, link):
        return self._task(link.task or self._host_task.get(link.host) or "", now)

    def _add_statuses(self, now, path, link, connection, body, data):
        records = data.get("rank_info_list") if isinstance(data, dict) else None
        if not isinstance(records, list):
            self._note(now, path, link, connection, body, "a rank status needs a list in rank_info_list")
            return
        task = self._task_named(now, link, data)
        if task is None:
            self._note(now, path, link, connection, body, "a rank status without a task_name")
            task = self._task_of_connection(now, link)
        usable = [record for record in records if isinstance(record, dict)]
        if len(usable) != len(records):
            self._note(now, path, link, connection, body, "records that are not JSON objects were left out")
        if link.master is None:
            if link.opened_with_probe and not link.saw_status and len(usable) == 1:
                link.master = rank_key(usable[0].get("rank"))
            else:
                for record in usable:
                    known = self._rank_master.get((task.name, rank_key(record.get("rank"))))
                    if known is not None:
                        link.master = known
                        break
        link.saw_status = True
        for record in usable:
            rank = rank_key(record.get("rank"))
            code = record.get("status")
            port = record.get("port")
            if type(code) is int and code in STATUS_NAMES:
                name = STATUS_NAMES[code]
            else:
                name = "status %s" % (text_of(code) or "missing")
            status = {
                "rank": rank,
                "code": code if type(code) is int else text_of(code),
                "status": name,
                "msg": text_of(record.get("msg")),
                "port": None if port in (None, "") else text_of(port),
                "pid": text_of(record.get("pid")) or None,
                "host": link.host,
                "connection": connection,
                "node_master": link.master,
                "time": now,
            }
            # Where a debugger attaches (attach.py makes the commands of it); only for a running server.
            status["gdb_remote"] = attach.address(link.host, port) if status["status"] == "running" else None
            if rank is None:
                task.unnumbered.append(status)
                continue
            earlier = task.statuses.get(rank)
            status["reports"] = earlier["reports"] + 1 if earlier else 1
            task.statuses[rank] = status
            if link.master is not None:
                self._rank_master[(task.name, rank)] = link.master

    def _add_traces(self, now, path, link, connection, body, data):
        records = data.get("group_info_list") if isinstance(data, dict) else None
        if not isinstance(records, list) and records != "":
            self._note(now, path, link, connection, body, "traces need a list in group_info_list")
            return
        task = self._task_named(now, link, data)
        if task is None:
            self._note(now, path, link, connection, body, "traces without a task_name")
            task = self._task_of_connection(now, link)
        if records == "":
            return  # a node master's probe
        skipped = 0
        for record in records:
            rank = rank_key(record.get("rank")) if isinstance(record, dict) else None
            if rank is None:
                skipped += 1
                continue
            trace = task.traces.setdefault(rank, RankTrace())
            trace.received += 1
            dropped = number_of(record.get("dropped"))
            if dropped is not None and dropped > 0:
                trace.dropped += int(dropped)
            start = number_of(record.get("start"))
            if start is None:
                continue
            trace.calls.append([start, number_of(record.get("duration_us")) or 0.0,
                                text_of(record.get("operation")), text_of(record.get("peer")),
                                text_of(record.get("tag")), text_of(record.get("comm"))])
        if skipped:
            self._note(now, path, link, connection, body,
                       "%d trace record%s without a rank" % (skipped, "" if skipped == 1 else "s"))

    def _add_findings(self, now, path, link, connection, body, data):
        if not isinstance(data, list):
            self._note(now, path, link, connection, body, "deadlock findings need a JSON list")
            return
        task = self._task_of_connection(now, link)
        skipped = 0
        for record in data:
            rank = rank_key(record.get("rank")) if isinstance(record, dict) else None
            if rank is None:
                skipped += 1
                continue
            finding = {key: text_of(value) for key, value in list(record.items())[:32]}
            finding["rank"] = rank
            finding["host"] = link.host
            finding["connection"] = connection
            finding["node_master"] = link.master
            finding["time"] = now
            task.findings.append(finding)
            task.latest_finding[rank] = finding
        if skipped:
            self._note(now, path, link, connection, body,
                       "%d deadlock finding%s without a rank" % (skipped, "" if skipped == 1 else "s"))

    # --- giving the page its data -------------------------------------------------

    @property
    def version(self):
        with self._changed:
            return self._version

    def wait_for_change(self, version, timeout):
        """Waits until the view has changed since `version` or `timeout` seconds have
        passed; returns the version then."""
        with self._changed:
            self._changed.wait_for(lambda: self._version != version, timeout)
            return self._version

    def snapshot(self, task_name=None):
        """Everything the page shows: a summary of every task, and the detail of
        `task_name` (of the task heard from last when it is None or unknown)."""
        with self._changed:
            tasks = sorted(self._tasks.values(), key=lambda t: (t.name == "", t.name))
            chosen = self._tasks.get(task_name) if task_name is not None else None
            if chosen is None and tasks:
                chosen = max(tasks, key=lambda t: (t.last_seen, t.name != ""))
            return {
                "version": self._version,
                "now": self._clock(),
                "posts": self._posts,
                "tasks": [self._summary(task) for task in tasks],
                "task": self._detail(chosen) if chosen is not None else None,
                "unread": list(self._unread),
            }

    @staticmethod
    def _summary(task):
        statuses = task.statuses.values()
        return {"name": task.name, "ranks": len(task.known_ranks()),
                "running": sum(1 for s in statuses if s["status"] == "running"),
                "failed": sum(1 for s in statuses if s["status"] != "running"),
                "findings": len(task.latest_finding), "last_seen": task.last_seen}

    def _detail(self, task):
        ranks = []
        for rank in sorted(task.known_ranks(), key=sort_key):
            status = task.statuses.get(rank)
            if status is None:
                status = {"rank": rank, "status": UNREPORTED, "code": None, "msg": "", "port": None, "pid": None,
                          "host": None, "connection": None, "node_master": None, "time": None, "reports": 0,
                          "gdb_remote": None}
            else:
                status = dict(status)
            finding = task.latest_finding.get(rank)
            status["blocked_in"] = finding.get("call", "") if finding else None
            ranks.append(status)

        traced = sorted(task.traces, key=sort_key)
        per_rank = max(TRACE_MIN_PER_RANK, TRACE_SEND_TOTAL // max(1, len(traced)))
        traces = []
        for rank in traced:
            trace = task.traces[rank]
            calls = list(trace.calls)[-per_rank:]
            traces.append({"rank": rank, "received": trace.received, "dropped": trace.dropped,
                           "kept": len(trace.calls), "calls": [list(call) for call in calls]})

        numbered = {rank: finding for rank, finding in task.latest_finding.items() if isinstance(rank, int)}
        world = [rank for rank in task.known_ranks() if isinstance(rank, int)]
        graph = wait_for.build(numbered, world)
        return {
            "name": task.name,
            "first_seen": task.first_seen,
            "last_seen": task.last_seen,
            "ranks": ranks,
            "unnumbered": list(task.unnumbered),
            "traces": traces,
            "trace_records": sum(t.received for t in task.traces.values()),
            "trace_dropped": sum(t.dropped for t in task.traces.values()),
            "findings": sorted((dict(f) for f in task.latest_finding.values()), key=lambda f: sort_key(f["rank"])),
            "all_findings": len(task.findings),
            "wait_for": graph,
        }
