"""What the job view shows: every post the stand-in received, sorted by task and rank.

`JobView.add_post` takes each post as it arrives (from the stand-in's connection threads);
`snapshot`, `timeline` and `rank` answer the page. Nothing a client sends can make any of
them raise: a body that is not JSON, or JSON of an unexpected shape, is kept in the list
of posts not understood, and the rest of its post is used where it can be.

Locking. One lock guards everything; a post holds it while it files its records. A read
holds it only to pick up references (and, for a page that is up to date but for a few
posts, to walk the records those posts changed): every record a read may hold (a rank's
status, its finding, its trace) is replaced, never changed, when a newer post arrives. So
the page's answers, whatever the size of the job, are made outside the lock, and posts
never wait for them.

Versions. One counter numbers the changes; every post that changes a task stamps what it
changed (the task, the rank statuses, the findings, the traces) with the next number. A
page that holds the state of version V asks for what changed since V and gets just that:
an update costs in proportion to what changed, not to the size of the job. The events
stream tells each page the version of every task, so a page refetches only when its own
task changed, or the list of tasks (their counts in the tabs) did.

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

Where each rank is: its newest stacks, from its finding's "stack" item or taken through
its server from the page (add_taken_stacks), whichever came last; call_tree() makes the
job's tree of them (stacks/call_tree.py).
"""

import collections
import json
import math
import re
import threading
import time

from stacks import call_tree
from stacks import frames as stack_frames

from . import attach
from . import timeline as timeline_rows
from . import wait_for

STATUS_NAMES = {1: "running", 2: "failed"}
UNREPORTED = "unreported"

# What the agents' statuses say of a rank beyond status 1 (its debugger server runs) and 2
# (failure), each in the message of a record of the usual form (src/debugger_sessions.h):
# status 1 with no message while the rank waits for its first debugger, with HELD while a
# debugger is attached, with ATTACHABLE once it runs free; status 2 with a message that
# ENDED matches once its program has ended, and port "".
HELD = "A debugger holds the rank."
ATTACHABLE = "The rank runs; a debugger can attach to it on this port."
ENDED = re.compile(r"The rank's program \(pid (\d+)\) (?:exited with status (\d+)|was killed by signal (\d+) "
                   r"\(([^()]*)\)(, by its agent as the job was ending)?)\.")
# A rank's state, the status's "state": where a debugger can attach ("waiting" for its
# first, "attachable"), "held" by one, "ended" (with "end"), "failed", or the status name.
ATTACHABLE_STATES = ("waiting", "attachable")


def rank_state(name, msg):
    """(state, end): the state of a rank whose newest status is `name` ("running",
    "failed", ...) with `msg`, and for an ended rank how it ended ({"pid", "exit_status"
    or "signal" and "signal_name", "by_agent", "clean"}), else None."""
    if name == "running":
        if msg == HELD:
            return "held", None
        if msg == ATTACHABLE:
            return "attachable", None
        return ("waiting" if msg == "" else "running"), None
    if name == "failed":
        match = ENDED.fullmatch(msg)
        if match is None:
            return "failed", None
        pid, exit_status, signal, signal_name, by_agent = match.groups()
        end = {"pid": int(pid), "by_agent": bool(by_agent)}
        if exit_status is not None:
            end["exit_status"] = int(exit_status)
        else:
            end["signal"] = int(signal)
            end["signal_name"] = signal_name
        # An orderly end, or the agent's own kill as the job ended, is no failure of the rank.
        end["clean"] = end.get("exit_status") == 0 or end["by_agent"]
        return "ended", end
    return name, None
# The newest trace records kept of each rank, while the task holds fewer than
# TRACE_TASK_KEEP: a node master forwards at most 100 records a second for its whole node,
# so this is at least the last second of every rank. A task of more ranks keeps an equal
# share of TRACE_TASK_KEEP for each (4 each at 32,768 ranks), one at least.
TRACE_KEEP = 100
TRACE_TASK_KEEP = 200000
UNREAD_KEEP = 100
EXCERPT_CHARS = 300
TEXT_CHARS = 200
# Findings the page lists in its table: those in a deadlock first, then the other blocked.
FINDINGS_LISTED = 64
# The newest calls of a rank in its detail.
DETAIL_CALLS = 10
# The wait-for graph of a task of more than GRAPH_CHEAP_FINDINGS findings is made anew at
# most every GRAPH_MIN_GAP_SECONDS while its findings keep changing (the last change less
# than GRAPH_QUIET_SECONDS ago): at 32,768 findings it takes a few tenths of a second, at
# 2,000 ten milliseconds.
GRAPH_CHEAP_FINDINGS = 2000
GRAPH_MIN_GAP_SECONDS = 1.0
GRAPH_QUIET_SECONDS = 0.3
# A finding's stack is longer than its other items (the library bounds it at 2 kB).
STACK_CHARS = 4096
# The call tree of a task of more than TREE_CHEAP_RANKS ranks with stacks is made anew
# at most every GRAPH_MIN_GAP_SECONDS while stacks keep arriving, as the graph is.
TREE_CHEAP_RANKS = 2000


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
    if type(value) is str:
        return value[:TEXT_CHARS]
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
    if type(value) is str:  # what the agents post, made quickly
        try:
            value = float(value)
        except ValueError:
            return None
        return value if math.isfinite(value) else None
    if value is None:
        return None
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
    if type(value) is str and 0 < len(value) <= 9 and value.isdigit() and value.isascii():
        return int(value)  # what the agents post, made quickly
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


def unreported(rank):
    """The status of a rank known from its traces or findings only."""
    return {"rank": rank, "status": UNREPORTED, "state": UNREPORTED, "end": None, "msg": "", "port": None,
            "pid": None, "host": None, "node_master": None, "reports": 0, "time": None, "gdb_remote": None}


def status_class(status):
    if status["status"] in ("running", UNREPORTED):
        return status["status"]
    if status.get("state") == "ended" and status["end"]["clean"]:
        return "ended"
    return "failed"


class Connection:
    def __init__(self, host, opened_with_probe):
        self.host = host
        self.opened_with_probe = opened_with_probe
        self.saw_status = False
        self.master = None
        self.task = None


class RankTrace:
    """A rank's trace records: replaced, never changed, once made."""
    __slots__ = ("calls", "received", "dropped", "stamp")

    def __init__(self, calls, received, dropped, stamp):
        self.calls = calls  # tuple of (start, duration_us, operation, peer, tag, comm), oldest first
        self.received = received
        self.dropped = dropped
        self.stamp = stamp  # the version of the post that made it


class Task:
    def __init__(self, name, now, stamp):
        self.name = name
        self.first_seen = now
        self.last_seen = now
        self.created = stamp
        self.version = stamp
        # rank key -> (stamp, status): every rank known, in the order of their last change
        self.statuses = {}
        self.counts = {"running": 0, "failed": 0, "ended": 0, UNREPORTED: 0}
        self.world_version = 0  # the last time a rank became known
        self.unnumbered = collections.deque(maxlen=UNREAD_KEEP)
        self.unnumbered_version = 0
        self.traces = {}  # rank key -> RankTrace
        self.traces_kept = 0
        self.trace_records = 0
        self.trace_dropped = 0
        self.trace_version = 0
        self.first_call = math.inf  # the calls' first start and last end
        self.last_call = -math.inf
        self.first_event = math.inf  # ... and the findings'
        self.last_event = -math.inf
        self.findings = {}  # rank key -> the newest finding of that rank
        self.blocked = {}  # rank key -> (since, until) of the newest finding that says when
        self.findings_received = 0
        self.findings_version = 0
        self.findings_changed = 0.0  # monotonic time of the last finding
        self.graph = None  # Graph, made when asked for
        # rank key -> (source, time, stacks): where each rank is, by the newest of its
        # finding's stack ("finding") and the stacks taken through its server ("taken")
        self.stacks = {}
        self.stacks_version = 0
        self.stacks_changed = 0.0  # monotonic time of the last change
        self.tree = None  # (stacks_version, made, answer), made when asked for
        self.timeline_rows = {}  # the calls of rows of many ranks, as last counted: see timeline.rows

    def summary(self):
        return {"name": self.name, "ranks": len(self.statuses), "running": self.counts["running"],
                "failed": self.counts["failed"], "ended": self.counts["ended"], "findings": len(self.findings),
                "last_seen": self.last_seen}

    def summary_key(self):
        return (len(self.statuses), self.counts["running"], self.counts["failed"], self.counts["ended"],
                len(self.findings))

    def graph_key(self):
        return (self.findings_version, self.world_version)

    def graph_version(self):
        """The last change to the wait-for graph: a finding, or a rank that a group of
        MPI_COMM_WORLD waits for (none without findings)."""
        return max(self.graph_key()) if self.findings else 0

    def set_status(self, rank, stamp, status):
        earlier = self.statuses.pop(rank, None)
        if earlier is None:
            self.world_version = stamp
        else:
            self.counts[status_class(earlier[1])] -= 1
        self.statuses[rank] = (stamp, status)
        self.counts[status_class(status)] += 1

    def know(self, rank, stamp):
        if rank not in self.statuses:
            self.set_status(rank, stamp, unreported(rank))

    def trace_share(self):
        return min(TRACE_KEEP, max(1, TRACE_TASK_KEEP * 4 // 5 // max(1, len(self.traces))))

    def keep_traces_within_bound(self):
        """Cuts every rank down to its share once the task holds more than TRACE_TASK_KEEP
        records: rarely, since a cut leaves a fifth of the bound free."""
        if self.traces_kept <= TRACE_TASK_KEEP:
            return
        share = self.trace_share()
        for rank, trace in self.traces.items():
            if len(trace.calls) > share:
                self.traces_kept -= len(trace.calls) - share
                self.traces[rank] = RankTrace(trace.calls[-share:], trace.received, trace.dropped, trace.stamp)


class Graph:
    """A task's wait-for graph as of one version of its findings and ranks."""

    def __init__(self, key, version, made, numbered, world, findings_without_number):
        self.key = key
        self.version = version  # the task's graph_version() it is of
        self.made = made
        graph = self.graph = wait_for.build(numbered, world)
        self.page = wait_for.page_form(graph)
        self.listed = wait_for.listed_findings(graph, numbered, findings_without_number, FINDINGS_LISTED)
        self.node_of = {node["rank"]: node for node in graph["nodes"]}
        self.cycle_of = {rank: cycle for cycle in graph["cycles"] for rank in cycle}
        self.deadlocked = {node["rank"] for node in graph["nodes"] if node["role"] == wait_for.DEADLOCK}


class Picked:
    """What a read of the page took from a task under the lock: references only."""

    def __init__(self, task, since, graph_held, version):
        self.full = since is None or since < task.created or since > version
        self.statuses = []
        if self.full:
            self.statuses = list(task.statuses.values())
        else:
            for stamped in reversed(task.statuses.values()):
                if stamped[0] <= since:
                    break
                self.statuses.append(stamped)
            self.statuses.reverse()
        self.unnumbered = list(task.unnumbered) if self.full or task.unnumbered_version > since else None
        self.graph_held = 0 if self.full else since if graph_held is None else graph_held
        self.with_graph = self.full or task.graph_version() > self.graph_held
        self.info = {
            "name": task.name, "version": task.version, "first_seen": task.first_seen, "last_seen": task.last_seen,
            "full": self.full, "counts": dict(task.counts, ranks=len(task.statuses)),
            "traces": {"version": task.trace_version, "records": task.trace_records,
                       "dropped": task.trace_dropped, "ranks": len(task.traces), "kept": task.traces_kept,
                       "first": task.first_call if math.isfinite(task.first_call) else None,
                       "last": task.last_call if math.isfinite(task.last_call) else None},
            "findings": len(task.findings), "all_findings": task.findings_received,
            "graph_version": task.graph_version(),
            "stacks_version": task.stacks_version, "stacks": len(task.stacks),
        }


class JobView:
    def __init__(self, clock=time.time, monotonic=time.monotonic, graph_gap=None):
        self._clock = clock
        self._monotonic = monotonic
        self._graph_gap = GRAPH_MIN_GAP_SECONDS if graph_gap is None else graph_gap
        self._lock = threading.Lock()
        self._version = 0
        self._summary_version = 0
        self._unread_version = 0
        self._posts = 0
        self._tasks = {}
        self._connections = {}
        self._host_task = {}
        self._rank_master = {}  # (task name, rank key) -> node master rank
        self._unread = collections.deque(maxlen=UNREAD_KEEP)
        self._names = {}  # operation and communicator names, kept once each
        self._stack_forms = {}  # finding stack texts -> frames, kept once each

    # --- taking posts -------------------------------------------------------------

    def add_post(self, name, body, connection, host, path="", parsed=None):
        """One post as received: `name` is "rank_info", "group_info", "deadlock", or None
        for a path the agent does not post to; `body` the decoded text; `connection` the
        stand-in's number of the TCP connection and `host` its peer address; `parsed`
        what parse_json(body) gave, when the caller has it already."""
        now = self._clock()
        host = plain_host(host)
        data, error = parsed if parsed is not None else parse_json(body)
        with self._lock:
            self._posts += 1
            self._version += 1
            stamp = self._version
            before = {title: task.summary_key() for title, task in self._tasks.items()}
            opened_with_probe = (name == "group_info" and isinstance(data, dict)
                                 and data.get("group_info_list") == "")
            if connection not in self._connections:
                self._connections[connection] = Connection(host, opened_with_probe)
            link = self._connections[connection]
            post = (now, stamp, path, link, connection, body)
            if name is None:
                self._note(post, "a path the agent does not post to")
            elif error is not None:
                self._note(post, error)
            elif name == "rank_info":
                self._add_statuses(post, data)
            elif name == "group_info":
                self._add_traces(post, data)
            else:
                self._add_findings(post, data)
            if {title: task.summary_key() for title, task in self._tasks.items()} != before:
                self._summary_version = stamp

    def _note(self, post, reason):
        now, stamp, path, link, connection, body = post
        self._unread.append({"time": now, "path": path, "connection": connection, "host": link.host,
                             "reason": reason, "body": body[:EXCERPT_CHARS], "length": len(body)})
        self._unread_version = self._summary_version = stamp

    def _task_named(self, post, data):
        """The task a body names, noted for its connection and host; None when the body
        names none."""
        link = post[3]
        name = data.get("task_name") if isinstance(data, dict) else None
        if not isinstance(name, str) or name == "":
            return None
        task = self._task(name, post)
        link.task = name
        self._host_task[link.host] = name
        return task

    def _task(self, name, post):
        now, stamp = post[0], post[1]
        if name not in self._tasks:
            self._tasks[name] = Task(name, now, stamp)
        task = self._tasks[name]
        task.last_seen = now
        return task

    def _task_of_connection(self, post):
        link = post[3]
        return self._task(link.task or self._host_task.get(link.host) or "", post)

    def _name(self, value):
        """The text of a name that recurs in every record (an operation, a communicator),
        kept once: a task holds a few hundred thousand records."""
        kept = self._names.get(value) if type(value) is str else None
        if kept is None:
            kept = text_of(value)
            if len(self._names) < 10000:
                kept = self._names.setdefault(kept, kept)
        return kept

    def _add_statuses(self, post, data):
        now, stamp, _, link, connection, _ = post
        records = data.get("rank_info_list") if isinstance(data, dict) else None
        if not isinstance(records, list):
            self._note(post, "a rank status needs a list in rank_info_list")
            return
        task = self._task_named(post, data)
        if task is None:
            self._note(post, "a rank status without a task_name")
            task = self._task_of_connection(post)
        usable = [record for record in records if isinstance(record, dict)]
        if len(usable) != len(records):
            self._note(post, "records that are not JSON objects were left out")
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
        task.version = stamp
        # A node master's batch lists the newest status first: the first record of a rank
        # is the one that stands.
        for record in reversed(usable):
            rank = rank_key(record.get("rank"))
            code = record.get("status")
            port = record.get("port")
            if type(code) is int and code in STATUS_NAMES:
                name = STATUS_NAMES[code]
            else:
                name = "status %s" % (text_of(code) or "missing")
            msg = text_of(record.get("msg"))
            state, end = rank_state(name, msg)
            status = {
                "rank": rank,
                "status": name,
                "state": state,
                "end": end,
                "msg": msg,
                "port": None if port in (None, "") else text_of(port),
                "pid": text_of(record.get("pid")) or None,
                "host": link.host,
                "node_master": link.master,
                "time": now,
            }
            # Where a debugger attaches (attach.py makes the commands of it): only where one
            # can, a rank waiting for its first debugger or running free; not one that a
            # debugger holds, or that has ended.
            status["gdb_remote"] = attach.address(link.host, port) if state in ATTACHABLE_STATES else None
            if rank is None:
                task.unnumbered.append(status)
                task.unnumbered_version = stamp
                continue
            earlier = task.statuses.get(rank)
            status["reports"] = earlier[1]["reports"] + 1 if earlier else 1
            task.set_status(rank, stamp, status)
            if link.master is not None:
                self._rank_master[(task.name, rank)] = link.master

    def _add_traces(self, post, data):
        records = data.get("group_info_list") if isinstance(data, dict) else None
        if not isinstance(records, list) and records != "":
            self._note(post, "traces need a list in group_info_list")
            return
        task = self._task_named(post, data)
        if task is None:
            self._note(post, "traces without a task_name")
            task = self._task_of_connection(post)
        if records == "":
            return  # a node master's probe
        stamp = post[1]
        skipped = 0
        arrived = {}  # rank -> [calls, records, dropped]
        first, last = task.first_call, task.last_call
        name = self._name
        for record in records:
            rank = rank_key(record.get("rank")) if type(record) is dict else None
            if rank is None:
                skipped += 1
                continue
            entry = arrived.get(rank)
            if entry is None:
                entry = arrived[rank] = [[], 0, 0]
            entry[1] += 1
            if "dropped" in record:
                dropped = number_of(record["dropped"])
                if dropped is not None and dropped > 0:
                    entry[2] += int(dropped)
            start = number_of(record.get("start"))
            if start is None:
                continue
            micros = number_of(record.get("duration_us")) or 0.0
            entry[0].append((start, micros, name(record.get("operation")), text_of(record.get("peer")),
                             text_of(record.get("tag")), name(record.get("comm"))))
            if start < first:
                first = start
            end = start + micros * 1e-6
            if end > last:
                last = end
        task.first_call, task.last_call = first, last
        for rank in arrived:
            task.know(rank, stamp)
        share = task.trace_share()
        for rank, (calls, count, dropped) in arrived.items():
            earlier = task.traces.get(rank)
            if earlier is None:
                earlier = RankTrace((), 0, 0, 0)
            kept = (earlier.calls + tuple(calls))[-share:] if calls else earlier.calls
            task.traces[rank] = RankTrace(kept, earlier.received + count, earlier.dropped + dropped, stamp)
            task.traces_kept += len(kept) - len(earlier.calls)
            task.trace_records += count
            task.trace_dropped += dropped
        task.keep_traces_within_bound()
        if arrived:
            task.version = task.trace_version = stamp
        if skipped:
            self._note(post, "%d trace record%s without a rank" % (skipped, "" if skipped == 1 else "s"))

    def _add_findings(self, post, data):
        now, stamp, _, link, connection, _ = post
        if not isinstance(data, list):
            self._note(post, "deadlock findings need a JSON list")
            return
        task = self._task_of_connection(post)
        skipped = 0
        for record in data:
            rank = rank_key(record.get("rank")) if isinstance(record, dict) else None
            if rank is None:
                skipped += 1
                continue
            finding = {key: text_of(value) for key, value in list(record.items())[:32]}
            finding.update(rank=rank, host=link.host, connection=connection, node_master=link.master, time=now)
            task.know(rank, stamp)
            task.findings[rank] = finding
            stack = record.get("stack")
            if type(stack) is str and stack:
                finding["stack"] = stack[:STACK_CHARS]
                self._set_stacks(task, rank, stamp, "finding", now, (self._stack(finding["stack"]),))
            since = number_of(finding.get("start"))
            if since is None:
                task.blocked.pop(rank, None)
            else:
                until = since + max(0.0, number_of(finding.get("waited")) or 0.0)
                task.blocked[rank] = (since, until)
                task.first_event = min(task.first_event, since)
                task.last_event = max(task.last_event, until)
            task.findings_received += 1
            task.version = task.findings_version = stamp
            task.findings_changed = self._monotonic()
        if skipped:
            self._note(post, "%d deadlock finding%s without a rank" % (skipped, "" if skipped == 1 else "s"))

    def _stack(self, text):
        """The frames of a finding's stack, kept once for every rank that has the same."""
        kept = self._stack_forms.get(text)
        if kept is None:
            kept = stack_frames.from_finding(text)
            if len(self._stack_forms) < 10000:
                self._stack_forms[text] = kept
        return kept

    def _set_stacks(self, task, rank, stamp, source, now, stacks):
        task.stacks[rank] = (source, now, stacks)
        task.version = task.stacks_version = stamp
        task.stacks_changed = self._monotonic()

    def add_taken_stacks(self, task_name, taken):
        """Stacks taken through the ranks' servers (stacks/take.py's Taken, those with
        stacks): each replaces what its rank had. Returns False for a task not known."""
        now = self._clock()
        with self._lock:
            task = self._tasks.get(task_name)
            if task is None:
                return False
            self._version += 1
            stamp = self._version
            for result in taken:
                if result.ok and rank_key(result.rank) in task.statuses:
                    self._set_stacks(task, rank_key(result.rank), stamp, "taken", now, tuple(result.stacks))
            return True

    # --- giving the page its data -------------------------------------------------

    @property
    def version(self):
        with self._lock:
            return self._version

    def versions(self):
        """What the events stream tells the pages: the version of the list of tasks
        (their counts, the posts not understood) and of each task."""
        with self._lock:
            return {"summary": self._summary_version,
                    "tasks": {name: task.version for name, task in self._tasks.items()}}

    def _chosen(self, task_name):
        chosen = self._tasks.get(task_name) if task_name is not None else None
        if chosen is None and self._tasks:
            chosen = max(self._tasks.values(), key=lambda t: (t.last_seen, t.name != ""))
        return chosen

    def snapshot(self, task_name=None, since=None, graph_held=None):
        """What the page shows: a summary of every task, and the detail of `task_name`
        (of the task heard from last when it is None or unknown). With `since`, the
        version of an earlier answer for the same task, the detail holds only what changed
        after it ("full" is then false): the statuses of the ranks that changed, and the
        wait-for graph and the posts not understood only when they did. The ranks known
        only from their traces or findings come as "unreported": {"ranges": [[first,
        last], ...], "other": [ranks that are no number]}, 32,768 of them in a few bytes.

        The wait-for graph of a large job takes a while to make, so while findings keep
        arriving it is made at most every GRAPH_MIN_GAP_SECONDS: the answer may hold one a
        little older than the task ("wait_for_version" below "graph_version"). A page
        that holds such a graph says so with `graph_held` (the wait_for_version it
        holds), and asks again a little later."""
        with self._lock:
            version = self._version
            tasks = sorted(self._tasks.values(), key=lambda t: (t.name == "", t.name))
            summaries = [task.summary() for task in tasks]
            chosen = self._chosen(task_name)
            if since is not None and task_name is not None and (chosen is None or chosen.name != task_name):
                since = None
            picked = Picked(chosen, since, graph_held, version) if chosen is not None else None
            unread = list(self._unread) if since is None or self._unread_version > since else None
            now = self._clock()
            posts = self._posts
            summary_version = self._summary_version
        answer = {"version": version, "summary_version": summary_version, "now": now, "posts": posts,
                  "tasks": summaries, "task": None}
        if unread is not None:
            answer["unread"] = unread
        if picked is not None:
            reported = [status for _, status in picked.statuses if status["status"] != UNREPORTED]
            unreported = [status["rank"] for _, status in picked.statuses if status["status"] == UNREPORTED]
            numbers = sorted(rank for rank in unreported if isinstance(rank, int))
            detail = dict(picked.info, ranks=reported, unreported={
                "ranges": wait_for.ranges(numbers), "other": [rank for rank in unreported if not isinstance(rank, int)]})
            if picked.unnumbered is not None:
                detail["unnumbered"] = picked.unnumbered
            if picked.with_graph:
                graph = self._graph(chosen)
                if picked.full or graph.version > picked.graph_held:
                    detail["wait_for"] = graph.page
                    detail["wait_for_version"] = graph.version
                    detail["listed_findings"] = graph.listed
            answer["task"] = detail
        return answer

    def _graph(self, task):
        """The Graph of `task`, made outside the lock: anew for a change of its findings or
        ranks, but for a large task, while findings keep arriving, no more often than every
        GRAPH_MIN_GAP_SECONDS."""
        with self._lock:
            key = task.graph_key()
            now = self._monotonic()
            cached = task.graph
            if cached is not None and (cached.key == key or (
                    len(task.findings) > GRAPH_CHEAP_FINDINGS and now - cached.made < self._graph_gap and
                    now - task.findings_changed < GRAPH_QUIET_SECONDS)):
                return cached
            version = task.graph_version()
            findings = list(task.findings.items())
            world = list(task.statuses)
        numbered = {rank: finding for rank, finding in findings if isinstance(rank, int)}
        made = Graph(key, version, now, numbered, [rank for rank in world if isinstance(rank, int)],
                     [finding for rank, finding in findings if not isinstance(rank, int)])
        with self._lock:
            if task.graph is None or task.graph.key <= key:
                task.graph = made
        return made

    def timeline(self, task_name, ranks=None, window=None, buckets=timeline_rows.DEFAULT_BUCKETS):
        """The rows of the trace timeline of `task_name` (see timeline.rows), or None for a
        task not known. `ranks` (first, last) narrows it to a range of rank numbers,
        `window` (from, to) to a span of time."""
        with self._lock:
            task = self._tasks.get(task_name)
            if task is None:
                return None
            traces = list(task.traces.items())
            findings = dict(task.findings)
            blocked = dict(task.blocked)
            span = (min(task.first_call, task.first_event), max(task.last_call, task.last_event))
            version = task.version
        answer = timeline_rows.rows(traces, findings, blocked, self._graph(task).deadlocked, span, ranks, window,
                                    buckets, task.timeline_rows)
        answer.update(task=task_name, version=version)
        return answer

    def call_tree(self, task_name):
        """The call tree of `task_name` (stacks/call_tree.py) from every rank's newest
        stacks, or None for a task not known. Made outside the lock, once for each
        change, but for a large task, while stacks keep arriving, no more often than
        every GRAPH_MIN_GAP_SECONDS (its "version" then lags behind "stacks_version")."""
        with self._lock:
            task = self._tasks.get(task_name)
            if task is None:
                return None
            version = task.stacks_version
            now = self._monotonic()
            cached = task.tree
            if cached is not None and (cached[0] == version or (
                    len(task.stacks) > TREE_CHEAP_RANKS and now - cached[1] < self._graph_gap and
                    now - task.stacks_changed < GRAPH_QUIET_SECONDS)):
                return dict(cached[2], stacks_version=version)
            stacks = list(task.stacks.items())
        sources = collections.Counter(source for _, (source, _, _) in stacks)
        taken = [when for _, (source, when, _) in stacks if source == "taken"]
        tree = call_tree.build((rank, stack) for rank, (_, _, rank_stacks) in stacks if isinstance(rank, int)
                               for stack in rank_stacks)
        answer = {"task": task_name, "version": version, "tree": tree,
                  "from_findings": sources["finding"], "taken": sources["taken"],
                  "taken_at": [min(taken), max(taken)] if taken else None}
        with self._lock:
            if task.tree is None or task.tree[0] <= version:
                task.tree = (version, now, answer)
        return dict(answer, stacks_version=version)

    def rank(self, task_name, rank):
        """Everything known of one rank (its status, finding, traces, place in the
        wait-for graph), or None for a rank or task not known."""
        key = rank_key(rank)
        with self._lock:
            task = self._tasks.get(task_name)
            if task is None or key not in task.statuses:
                return None
            status = task.statuses[key][1]
            finding = task.findings.get(key)
            trace = task.traces.get(key)
            stacks = task.stacks.get(key)
            version = task.version
        graph = self._graph(task) if finding is not None else None
        node = graph.node_of.get(key) if graph else None
        cycle = graph.cycle_of.get(key) if graph else None
        return {
            "task": task_name, "version": version, "status": status, "finding": finding,
            "role": node["role"] if node else None, "depth": node["depth"] if node else None,
            "cycle": cycle if cycle is None or len(cycle) <= FINDINGS_LISTED else None,
            "stacks": None if stacks is None else {"source": stacks[0], "time": stacks[1], "threads": [
                [{"function": function, "where": where} for function, where in stack] for stack in stacks[2]]},
            "trace": None if trace is None else {"received": trace.received, "dropped": trace.dropped,
                                                 "kept": len(trace.calls),
                                                 "calls": list(trace.calls[-DETAIL_CALLS:])},
        }

