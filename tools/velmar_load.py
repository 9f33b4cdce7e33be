#!/usr/bin/python3
"""Posts what the node masters of a large MPI job post, to the central server (the
stand-in, tools/velmar_server.py), for the job view's benchmark (bench/job_view_scale.py)
and its large-job test (tests/job_view_scale_test.py).

The job: RANKS ranks, PER_NODE to a node. Every node master runs on a thread of its own,
over one kept-alive HTTPS connection from a loopback address of its own (127.1.X.Y, so
that the server sees one host per node), and posts what the agent's node master posts,
on the same paths, with bodies of the same shape:

  second 0      the probe ("group_info_list": ""), then its own rank's status
  seconds 1-3   the trace records of its ranks, TRACES per rank, at most 100 a post (the
                node master's pool holds 100), one post a second
  second 5      the statuses of the node's other ranks, in one batch
  second 13     the deadlock findings of its ranks, each with its stack: ranks 0 and 1
                receive from each other, every other rank waits in MPI_Barrier (one in
                1024, 7, 1031, ..., called from elsewhere), of MPI_COMM_WORLD; the
                calls began at second 2, and the interception library reports a call
                blocked for the deadlock interval (10 s at least)

All node masters connect at once, as a job's do when it starts; after that each keeps a
phase of its own within the second, as their report threads do. A connection may take 5 s
(the agent's connect timeout, TLS included; it is tried three times, as the probe is) and
a post 15 s, as the agent allows.

    python3 tools/velmar_load.py --port PORT --ca STATE/ca.crt --ranks 32768 [--per-node 64]
"""

import argparse
import json
import random
import socket
import ssl
import sys
import threading
import time

AGENT_ROOT_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"
CONNECT_SECONDS = 5
CONNECT_TRIES = 3
POST_SECONDS = 15
POOL = 100  # trace records a node master forwards at most, per post
TICK_SECONDS = 1.0
STATUS_BATCH_TICK = 5
FINDINGS_TICK = 13
DEADLOCK_WAITED = "10.180"


def rank_status(rank, local_rank, pid):
    return {"port": 10000 + 40 * local_rank, "rank": rank, "pid": pid, "status": 1, "msg": ""}


def trace_records(rank, ranks, base):
    """A rank's first calls, as the node master parses the interception library's records."""
    right, left = (rank + 1) % ranks, (rank - 1) % ranks
    world = {"comm": "MPI_COMM_WORLD", "comm_size": str(ranks)}
    return [
        dict(operation="MPI_Init", rank=str(rank), start="%.6f" % (base + 0.0001 * (rank % 64)),
             duration_us="1200000.000"),
        dict(operation="MPI_Send", rank=str(rank), peer=str(right), tag="0", count="1", datatype="MPI_INT",
             **world, start="%.6f" % (base + 1.3), duration_us="12.417"),
        dict(operation="MPI_Recv", rank=str(rank), peer=str(left), tag="0", count="1", datatype="MPI_INT",
             **world, start="%.6f" % (base + 1.31), duration_us="%.3f" % (280 + rank % 40)),
        dict(operation="MPI_Allreduce", rank=str(rank), count="1", datatype="MPI_DOUBLE", **world,
             start="%.6f" % (base + 1.5), duration_us="%.3f" % (700 + rank % 300)),
    ]


# Where the ranks wait, as the interception library writes a finding's stack
# (trovik/stack_text.h): ranks 0 and 1 in receives of two functions of their own, one
# rank in 1024 (7, 1031, ...) in the barrier of a checkpoint, every other rank in the
# barrier at the end of a step: one collective, called from two places.
STACK_MAIN = "solve,solver.c@88|main,solver.c@31"
STACKS = {
    0: "MPI_Recv|exchange_halo,halo.c@212|" + STACK_MAIN,
    1: "MPI_Recv|receive_boundary,halo.c@250|" + STACK_MAIN,
    "checkpoint": "MPI_Barrier|write_checkpoint,io.c@55|solve,solver.c@95|main,solver.c@31",
    "barrier": "MPI_Barrier|end_step,solver.c@171|" + STACK_MAIN,
}


def stack_of(rank):
    if rank in (0, 1):
        return STACKS[rank]
    return STACKS["checkpoint" if rank % 1024 == 7 else "barrier"]


def finding(rank, base):
    record = {"rank": str(rank)}
    if rank in (0, 1):
        record.update(call="MPI_Recv", peer=str(1 - rank), tag="99")
    else:
        record.update(call="MPI_Barrier")
    record.update(comm="MPI_COMM_WORLD", start="%.6f" % (base + 2.0), waited=DEADLOCK_WAITED, stack=stack_of(rank))
    return record


class Job:
    """The bodies every node master posts, by tick, made before the first post."""

    def __init__(self, ranks, per_node=64, task="big_job", traces=4, base=None):
        self.ranks = ranks
        self.per_node = per_node
        self.task = task
        base = time.time() if base is None else base
        self.nodes = []
        for first in range(0, ranks, per_node):
            members = list(range(first, min(first + per_node, ranks)))
            plan = {0: [("group_info", {"task_name": task, "group_info_list": ""}),
                        ("rank_info", {"task_name": task, "rank_info_list": [rank_status(first, 0, 100000 + first)]})]}
            records = [record for rank in members for record in trace_records(rank, ranks, base)[:traces]]
            for tick, start in enumerate(range(0, len(records), POOL), start=1):
                plan.setdefault(tick, []).append(
                    ("group_info", {"task_name": task, "group_info_list": records[start:start + POOL]}))
            if len(members) > 1:
                plan.setdefault(STATUS_BATCH_TICK, []).append(("rank_info", {"task_name": task, "rank_info_list": [
                    rank_status(rank, rank - first, 100000 + rank) for rank in members[1:]]}))
            plan.setdefault(max(FINDINGS_TICK, max(plan) + 1), []).append(
                ("deadlock", [finding(rank, base) for rank in members]))
            self.nodes.append([(tick, [(name, json.dumps(body).encode()) for name, body in plan[tick]])
                               for tick in sorted(plan)])

    def host_of(self, node):
        return "127.1.%d.%d" % (node // 250, 1 + node % 250)


class Results:
    def __init__(self):
        self.lock = threading.Lock()
        self.connects = []   # seconds each connection took (TCP and TLS)
        self.refused = 0     # connection attempts that failed or took longer than the agent waits
        self.latencies = []  # seconds from a post's send to its answer
        self.failed = []     # posts without a 2xx answer: (path name, what happened)
        self.last_answer = 0.0  # time.monotonic() of the last answer

    def percentile(self, values, fraction):
        if not values:
            return float("nan")
        ordered = sorted(values)
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def connect(host, port, context, source):
    raw = socket.create_connection((host, port), timeout=CONNECT_SECONDS, source_address=(source, 0))
    try:
        connection = context.wrap_socket(raw, server_hostname=host)
    except BaseException:
        raw.close()
        raise
    connection.settimeout(POST_SECONDS)
    return connection


class Connection:
    """One kept-alive HTTPS connection of a node master; reconnects when the server closed it."""

    def __init__(self, host, port, context, source, results):
        self.host, self.port, self.context, self.source, self.results = host, port, context, source, results
        self.socket = None
        self.reader = None

    def open(self):
        for _ in range(CONNECT_TRIES):
            started = time.monotonic()
            try:
                self.socket = connect(self.host, self.port, self.context, self.source)
            except OSError:
                with self.results.lock:
                    self.results.refused += 1
                continue
            took = time.monotonic() - started
            with self.results.lock:
                self.results.connects.append(took)
                if took > CONNECT_SECONDS:
                    self.results.refused += 1
            self.reader = self.socket.makefile("rb")
            return True
        return False

    def close(self):
        for part in (self.reader, self.socket):
            if part is not None:
                try:
                    part.close()
                except OSError:
                    pass
        self.socket = self.reader = None

    def post(self, name, body):
        """Posts `body` (bytes) to the agent's path `name`; returns the answer's status or None."""
        if self.socket is None and not self.open():
            self.note(name, "no connection", None)
            return None
        request = (b"POST " + (AGENT_ROOT_URL + name + "/").encode() + b" HTTP/1.1\r\nHost: " + self.host.encode() +
                   b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
                   b"\r\n\r\n" + body)
        started = time.monotonic()
        try:
            self.socket.sendall(request)
            status = int(self.reader.readline().split()[1])
            length = 0
            keep = True
            while True:
                line = self.reader.readline()
                if line in (b"\r\n", b"\n", b""):
                    break
                key, _, value = line.decode("latin-1").partition(":")
                if key.strip().lower() == "content-length":
                    length = int(value.strip())
                elif key.strip().lower() == "connection" and value.strip().lower() == "close":
                    keep = False
            self.reader.read(length)
        except (OSError, ValueError, IndexError) as error:
            self.close()
            self.note(name, repr(error), started)
            return None
        if not keep:
            self.close()
        self.note(name, None if 200 <= status < 300 else "HTTP %d" % status, started)
        return status

    def note(self, name, problem, started):
        now = time.monotonic()
        with self.results.lock:
            if started is not None:
                self.results.latencies.append(now - started)
                self.results.last_answer = max(self.results.last_answer, now)
            if problem is not None:
                self.results.failed.append((name, problem))


def run(job, port, ca_file, host="127.0.0.1", tick=TICK_SECONDS, results=None):
    """Runs every node master of `job` against the server at host:port; returns Results
    once every one has posted everything (or given up)."""
    results = results or Results()
    context = ssl.create_default_context(cafile=ca_file)
    start = threading.Event()
    began = [0.0]
    phases = random.Random(len(job.nodes))

    def node_master(index, plan, phase):
        link = Connection(host, port, context, job.host_of(index), results)
        start.wait()
        try:
            for number, bodies in plan:
                delay = began[0] + (number * tick + (phase if number else 0)) - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                for name, body in bodies:
                    link.post(name, body)
        finally:
            link.close()

    threads = [threading.Thread(target=node_master, args=(index, plan, phases.random() * tick), daemon=True)
               for index, plan in enumerate(job.nodes)]
    for thread in threads:
        thread.start()
    began[0] = time.monotonic()
    start.set()
    for thread in threads:
        thread.join()
    return results


def main():
    parser = argparse.ArgumentParser(description="Posts what the node masters of a large MPI job post.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True, help="the server's CA certificate (the stand-in's STATE/ca.crt)")
    parser.add_argument("--ranks", type=int, default=32768)
    parser.add_argument("--per-node", type=int, default=64)
    parser.add_argument("--task", default="big_job")
    parser.add_argument("--traces", type=int, default=4, help="trace records per rank, 0 to 4")
    args = parser.parse_args()
    job = Job(args.ranks, args.per_node, args.task, args.traces)
    results = run(job, args.port, args.ca, args.host)
    print("%d node masters, %d posts: p50 %.3f s, p99 %.3f s, slowest %.3f s; slowest connection %.3f s, "
          "%d not accepted in %d s; %d posts failed" % (
              len(job.nodes), len(results.latencies), results.percentile(results.latencies, 0.5),
              results.percentile(results.latencies, 0.99), max(results.latencies, default=float("nan")),
              max(results.connects, default=float("nan")), results.refused, CONNECT_SECONDS, len(results.failed)))
    return 0 if not results.failed and not results.refused else 1


if __name__ == "__main__":
    sys.exit(main())
