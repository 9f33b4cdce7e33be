#!/usr/bin/python3
"""How fast every rank's stacks are taken: take_stacks against one debugger server per rank.

With --root (as `make bench` runs it): the job under the agents of that installed root,
the stand-in beside it; every rank is let go (release_ranks), the findings of the four
blocked places come, and take_stacks --server reads every rank through its own port,
twice, as the agents serve a debugger session at any time. Without it, as below.

Runs `mpirun --oversubscribe -np RANKS` of mpi_hang (ranks 0 and 1 in receives, rank 2
in a loop outside MPI, every other rank in MPI_Barrier; the interception library
preloaded, as under the agents), attaches one real lldb-server to each rank as the
agent does (`lldb-server g ADDRESS:PORT --attach PID`), and once every server listens
takes every thread's stack of every rank with tools/stacks/take_stacks --at ..., as a
person does from the debugger's host. It prints

  - the whole command (Python's and lldb's start, the symbols read, every rank attached,
    read and detached, the tree made) and the number of lldb workers;
  - how long each rank was stopped: from the worker's connect to the end of its detach,
    which holds the time its server had it stopped (median, 90th percentile, slowest);
  - the tree's groups, which must be the program's four places;
  - for comparison, the bare case: one `lldb --batch` per rank ("thread backtrace all",
    then "process detach"), REFERENCE ranks at once, and what that makes for RANKS.

On a machine of 6 cores or more the job runs on all but the first two, and the stacks
are taken from those two, as from a debugger's host of its own; on a smaller machine
they share every core. Goals: every rank's stacks within 10 s, each rank stopped well
under a second (the slowest under 1 s).

    bench/take_stacks.py --hang build/tools/mpi_hang --trovik build/trovik/libtrovik.so [--ranks 256]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from job_teardown import descendants, start_standin  # noqa: E402

RELEASE_RANKS = os.path.join(HERE, "..", "tools", "release", "release_ranks")
TAKE_STACKS = os.path.join(HERE, "..", "tools", "stacks", "take_stacks")
GOAL_SECONDS = 10.0
GOAL_STOPPED = 1.0


def free_ports(count):
    sockets = []
    for _ in range(count):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        sockets.append(probe)
    ports = [probe.getsockname()[1] for probe in sockets]
    for probe in sockets:
        probe.close()
    return ports


def listening_ports():
    ports = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A":
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def rank_pids(program, count, limit=120):
    pids = {}
    deadline = time.monotonic() + limit
    while len(pids) < count and time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in pids.values():
                continue
            try:
                if os.path.realpath("/proc/%s/exe" % entry) != program:
                    continue
                with open("/proc/%s/environ" % entry, "rb") as source:
                    variables = dict(item.split(b"=", 1) for item in source.read().split(b"\0") if b"=" in item)
            except OSError:
                continue
            rank = variables.get(b"OMPI_COMM_WORLD_RANK", b"")
            if rank.isdigit():
                pids[int(rank)] = int(entry)
        time.sleep(0.2)
    return pids


class AgentsJob:
    """The job under the agents of a copy of an installed root, reporting to the stand-in:
    every rank let go with release_ranks, then left until the findings of its blocked
    ranks have arrived. Its ranks' ports serve a debugger at any time from then on."""

    TASK = "bench_stacks"

    def __init__(self, root, work, ranks, hang, job_cores):
        sys.path.insert(0, os.path.join(HERE, "..", "tools"))
        from release import ranks as release_ranks  # noqa: E402
        self.fetch = release_ranks.fetch_task
        self.root, self.server, self.port, self.ca = start_standin(root, work)
        self.url = "https://127.0.0.1:%d" % self.port
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("OMPI_", "PMI_", "PMIX_", "MPI_", "SLURM_", "HYDRA_"))}
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        self.job = subprocess.Popen(["taskset", "-c", ",".join(map(str, job_cores)), "mpirun", "--oversubscribe",
                                     "-np", str(ranks), os.path.join(self.root, "bin", "agent"), "-a", "127.0.0.1",
                                     "-p", str(self.port), "-n", self.TASK, "-t", "10", hang],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
                                    start_new_session=True)
        deadline = time.monotonic() + 300
        while True:
            try:
                task = self.fetch(self.url, self.TASK, self.ca, None, None, 10)
                if sum(entry.get("port") is not None for entry in task["ranks"]) == ranks:
                    break
            except (OSError, LookupError, ValueError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the ranks were not all reported")
            time.sleep(1)
        release = subprocess.run([sys.executable, RELEASE_RANKS, "--server", self.url, "--task", self.TASK,
                                  "--ca", self.ca, "--wait", "60"], capture_output=True, text=True, timeout=300)
        if release.returncode != 0:
            raise RuntimeError("release_ranks: " + release.stdout[-500:])
        waiting = 0
        while waiting < ranks:
            line = self.job.stdout.readline()
            if not line:
                raise RuntimeError("the job ended with %d of %d ranks started" % (waiting, ranks))
            waiting += line.startswith("rank ")
        deadline = time.monotonic() + 120
        while self.fetch(self.url, self.TASK, self.ca, None, None, 10)["findings"] < ranks - 1:
            if time.monotonic() > deadline:
                raise RuntimeError("the findings did not all arrive")
            time.sleep(1)
        self.addresses = ["--server", self.url, "--task", self.TASK, "--ca", self.ca]

    def close(self):
        # The agents lead process groups of their own: each is ended by its pid.
        for pid in [self.job.pid] + descendants(self.job.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.job.wait()
        self.job.stdout.close()
        self.server.kill()
        self.server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hang", required=True)
    parser.add_argument("--trovik", required=True)
    parser.add_argument("--ranks", type=int, default=256)
    parser.add_argument("--reference", type=int, default=8)
    parser.add_argument("--workers", type=int, help="take_stacks --workers (default: its own)")
    parser.add_argument("--lldb-server", default=shutil.which("lldb-server"))
    parser.add_argument("--lldb", default=shutil.which("lldb"))
    parser.add_argument("--root", help="an installed root: the job under its agents (else one lldb-server each)")
    args = parser.parse_args()
    hang = os.path.realpath(args.hang)
    cores = sorted(os.sched_getaffinity(0))
    split = len(cores) >= 6
    job_cores, tool_cores = (cores[2:], cores[:2]) if split else (cores, cores)

    if args.root:
        return under_agents(args, hang, split, job_cores, tool_cores, cores)
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    job = subprocess.Popen(["taskset", "-c", ",".join(map(str, job_cores)), "mpirun", "--oversubscribe", "-np",
                            str(args.ranks), "-x", "LD_PRELOAD=" + os.path.realpath(args.trovik), hang],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
                           start_new_session=True)
    servers = []
    try:
        # Every rank past MPI_Init ("rank N waiting"), where it stays: its receive, loop or barrier.
        waiting = 0
        while waiting < args.ranks:
            line = job.stdout.readline()
            if not line:
                raise RuntimeError("the job ended with %d of %d ranks started" % (waiting, args.ranks))
            waiting += line.startswith("rank ")
        pids = rank_pids(hang, args.ranks)
        if len(pids) < args.ranks:
            raise RuntimeError("only %d of %d ranks found" % (len(pids), args.ranks))
        time.sleep(1)
        ports = free_ports(args.ranks)
        for rank, port in zip(range(args.ranks), ports):
            servers.append(subprocess.Popen(
                ["taskset", "-c", ",".join(map(str, job_cores)), args.lldb_server, "g", "127.0.0.1:%d" % port,
                 "--attach", str(pids[rank])], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 120
        while not set(ports) <= listening_ports():
            if time.monotonic() > deadline:
                raise RuntimeError("the debugger servers did not all listen")
            time.sleep(0.2)

        command = ["taskset", "-c", ",".join(map(str, tool_cores)), sys.executable, TAKE_STACKS, "--json",
                   "--program", hang] + ["--at=%d=127.0.0.1:%d" % (rank, port) for rank, port in enumerate(ports)]
        if args.workers:
            command += ["--workers", str(args.workers)]
        started = time.monotonic()
        done = subprocess.run(command, capture_output=True, text=True, timeout=600)
        whole = time.monotonic() - started
        answer = json.loads(done.stdout)
        taken = [entry for entry in answer["ranks"] if entry["stacks"] is not None]
        stopped = sorted(entry["stopped"] for entry in taken)
        tree = answer["tree"]
        places = sorted((root["count"], root["function"], root["where"]) for root in tree["roots"])

        # The bare case: lldb's own command, REFERENCE ranks at once (their servers are
        # new ones: the first have served their one session).
        reference = min(args.reference, args.ranks)
        more_ports = free_ports(reference)
        for rank, port in zip(range(reference), more_ports):
            servers.append(subprocess.Popen(
                ["taskset", "-c", ",".join(map(str, job_cores)), args.lldb_server, "g", "127.0.0.1:%d" % port,
                 "--attach", str(pids[rank])], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
        while not set(more_ports) <= listening_ports():
            time.sleep(0.1)
        started = time.monotonic()
        batch = [subprocess.Popen(["taskset", "-c", ",".join(map(str, tool_cores)), args.lldb, "--batch", "-O",
                                   "platform select remote-linux", hang, "-o", "gdb-remote 127.0.0.1:%d" % port,
                                   "-o", "thread backtrace all", "-o", "process detach"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for port in more_ports]
        for process in batch:
            process.wait()
        bare = time.monotonic() - started
    finally:
        for server in servers:
            server.kill()
            server.wait()
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
        job.wait()
        job.stdout.close()

    print("Every rank's stacks (mpi_hang under mpirun, %d ranks, one lldb-server attached to each; "
          "%s, %d lldb workers of take_stacks; load average %.1f)" % (
              args.ranks, "the job on %d cores, the stacks taken from 2 others" % len(job_cores) if split
              else "everything on %d cores" % len(cores), args.workers or min(args.ranks, 4 * len(tool_cores), 16),
              os.getloadavg()[0]))
    print("  take_stacks, the whole command: %.2f s for %d of %d ranks (goal: under %g s)" % (
        whole, len(taken), args.ranks, GOAL_SECONDS))
    if stopped:
        print("  each rank stopped: median %.3f s, p90 %.3f s, slowest %.3f s (goal: under %g s)" % (
            statistics.median(stopped), stopped[int(0.9 * (len(stopped) - 1))], stopped[-1], GOAL_STOPPED))
    print("  the tree's roots: %s" % "; ".join("%s %s: %d" % (function, where, count)
                                               for count, function, where in places[:12]))
    print("  for comparison, one lldb --batch per rank (backtrace all, detach), %d at once: %.2f s, "
          "%.2f s for %d ranks at that pace" % (reference, bare, bare * args.ranks / reference, args.ranks))
    met = len(taken) == args.ranks and whole < GOAL_SECONDS and stopped and stopped[-1] < GOAL_STOPPED
    print("  goals: %s" % ("met" if met else "NOT MET"))
    return 0


def under_agents(args, hang, split, job_cores, tool_cores, cores):
    with tempfile.TemporaryDirectory(prefix="take_stacks-") as work:
        job = AgentsJob(args.root, work, args.ranks, hang, job_cores)
        try:
            command = ["taskset", "-c", ",".join(map(str, tool_cores)), sys.executable, TAKE_STACKS, "--json",
                       "--program", hang] + job.addresses + (["--workers", str(args.workers)] if args.workers else [])
            runs = []
            for _ in range(2):  # the ports serve again: a second time, as a person looks again
                started = time.monotonic()
                done = subprocess.run(command, capture_output=True, text=True, timeout=600)
                runs.append((time.monotonic() - started, json.loads(done.stdout)))
                time.sleep(2)
            task = job.fetch(job.url, job.TASK, job.ca, None, None, 10)
            reference = min(args.reference, args.ranks)
            started = time.monotonic()
            batch = [subprocess.Popen(["taskset", "-c", ",".join(map(str, tool_cores)), args.lldb, "--batch", "-O",
                                       "platform select remote-linux", hang, "-o",
                                       "gdb-remote %s" % entry["gdb_remote"], "-o", "thread backtrace all",
                                       "-o", "process detach"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                     for entry in sorted(task["ranks"], key=lambda e: e["rank"])[:reference]]
            for process in batch:
                process.wait()
            bare = time.monotonic() - started
        finally:
            job.close()
    print("Every rank's stacks (mpi_hang under mpirun and the agents, %d ranks, every rank let go and its finding "
          "made; %s, %d lldb workers of take_stacks; load average %.1f)" % (
              args.ranks, "the job on %d cores, the stacks taken from 2 others" % len(job_cores) if split
              else "everything on %d cores" % len(cores), args.workers or min(args.ranks, 4 * len(tool_cores), 16),
              os.getloadavg()[0]))
    met = True
    for number, (whole, answer) in enumerate(runs, start=1):
        taken = [entry for entry in answer["ranks"] if entry["stacks"] is not None]
        stopped = sorted(entry["stopped"] for entry in taken)
        print("  take_stacks --server, look %d: %.2f s for %d of %d ranks (goal: under %g s); each rank stopped: "
              "median %.3f s, p90 %.3f s, slowest %.3f s" % (
                  number, whole, len(taken), args.ranks, GOAL_SECONDS, statistics.median(stopped),
                  stopped[int(0.9 * (len(stopped) - 1))], stopped[-1]) if stopped else "  look %d: no stacks" % number)
        met = met and len(taken) == args.ranks and whole < GOAL_SECONDS and stopped and stopped[-1] < GOAL_STOPPED
    roots = sorted((root["count"], root["function"], root["where"]) for root in runs[-1][1]["tree"]["roots"])
    print("  the tree's roots: %s" % "; ".join("%s %s: %d" % (f, w, c) for c, f, w in roots[:12]))
    print("  for comparison, one lldb --batch per rank (backtrace all, detach), %d at once: %.2f s, "
          "%.2f s for %d ranks at that pace" % (reference, bare, bare * args.ranks / reference, args.ranks))
    print("  goals: %s" % ("met" if met else "NOT MET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
