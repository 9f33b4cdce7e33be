#!/usr/bin/python3
"""How fast the ranks of a job are let go: release_ranks against one lldb per rank.

Starts the stand-in central server and `mpirun --oversubscribe -np RANKS` of the agents
of an installed root, each serving the ring (mpi_ring, one lap) under the real
lldb-server, waits until every rank is reported, every program waits in its stop and
every server listens (a server attaches before it listens, and a status only tells that
it has not ended in its first 5 seconds: with 64 starting on 2 cores some listen
later), then lets every rank go and prints

  - how long tools/release/release_ranks took, as a person runs it: the whole command
    (Python's start, reading the job view over TLS, one gdb-remote detach per rank, in
    parallel), and its detaches alone;
  - when the last program had left its stop (each runs from there), and when the ring
    had gone round, which needs every rank to run as it would without the agent.

For comparison, a job of REFERENCE ranks is let go the old way, one `lldb --batch -o
"gdb-remote ..." -o "process detach"` per rank, all at once.

Usage: release_ranks.py --root ROOT [--ranks 64] [--runs 2] [--reference 8] MPI_RING
Run it under `flock /tmp/agent-ports.lock`: the debugger servers take the ports from
10000 up.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from job_teardown import alive, comm, descendants, start_standin, start_time  # noqa: E402

RELEASE_RANKS = os.path.join(HERE, "..", "tools", "release", "release_ranks")
TASK = "bench_release_%d"  # one task a job, so that no status of an earlier job is read
GOAL_SECONDS = 2.0


def state_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class Job:
    """mpirun of `ranks` agents with the ring; ends everything of its own at close()."""

    def __init__(self, root, server_port, posts, ranks, ring, out_dir, task):
        env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        for name in ("OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_LOCAL_RANK", "PMI_RANK", "PMI_FD", "SLURM_PROCID"):
            env.pop(name, None)
        self.ranks = ranks
        self.posts = posts
        self.output_path = os.path.join(out_dir, "mpirun-%d.out" % ranks)
        self.started_wall = time.time()
        with open(self.output_path, "w") as out:
            self.mpirun = subprocess.Popen(
                ["mpirun", "--oversubscribe", "-np", str(ranks), os.path.join(root, "bin", "agent"),
                 "-a", "127.0.0.1", "-p", str(server_port), "-n", task, ring, "1"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.processes = []

    def wait_until_waiting(self, seconds=300):
        """Every rank reported running, every program in its stop, every server listening:
        (the programs, each (pid, start time); the ports); None when the job did not
        come up."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.mpirun.poll() is None:
            ports = reported_ports(self.posts, self.started_wall)
            self.processes = [(pid, start_time(pid)) for pid in descendants(self.mpirun.pid)]
            programs = [p for p in self.processes if p[1] is not None and comm(p[0]) == "mpi_ring"]
            if (len(ports) == self.ranks and len(programs) == self.ranks
                    and all(state_of(pid) in ("t", "T") for pid, _ in programs)
                    and set(ports) <= listening_ports()):
                return programs, sorted(ports)
            time.sleep(0.05)
        return None

    def output(self):
        with open(self.output_path, errors="replace") as text:
            return text.read()

    def close(self):
        if self.mpirun.poll() is None:
            self.mpirun.send_signal(signal.SIGINT)
            try:
                self.mpirun.wait(10)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left of this job, and only of it.
        for process in [(pid, start_time(pid)) for pid in descendants(self.mpirun.pid)] + self.processes:
            if process[1] is not None and alive(process):
                os.kill(process[0], signal.SIGKILL)
        self.mpirun.kill()
        self.mpirun.wait()


def watch(programs, job, started, seconds=120):
    """Seconds from `started` (monotonic) until no program is stopped any more, and until
    the ring's end."""
    running = done = None
    wanted = "ring of %d ranks done" % job.ranks
    while time.monotonic() - started < seconds and done is None:
        if running is None and not any(state_of(pid) in ("t", "T") for pid, _ in programs):
            running = time.monotonic() - started
        if running is not None and wanted in job.output():
            done = time.monotonic() - started
        time.sleep(0.002 if running is None else 0.05)
    return running, done


class Watcher(threading.Thread):
    """watch() beside the release, from its start."""

    def __init__(self, programs, job):
        super().__init__(daemon=True)
        self.programs, self.job = programs, job
        self.started = time.monotonic()
        self.result = (None, None)
        self.start()

    def run(self):
        self.result = watch(self.programs, self.job, self.started)

    def wait(self):
        self.join()
        return self.result


def release_with_tool(server_port, ca, task):
    started = time.monotonic()
    done = subprocess.run([sys.executable, RELEASE_RANKS, "--server", "https://127.0.0.1:%d" % server_port,
                           "--task", task, "--ca", ca], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    whole = time.monotonic() - started
    summary = re.search(r"^let go (\d+) of (\d+) ranks in ([\d.]+) s", done.stdout, re.MULTILINE)
    return whole, summary, done


def release_with_lldb(ports):
    started = time.monotonic()
    sessions = [subprocess.Popen(["lldb", "--batch", "-o", "gdb-remote 127.0.0.1:%d" % port, "-o", "process detach"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for port in ports]
    failed = sum(1 for session in sessions if session.wait() != 0)
    return time.monotonic() - started, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="an installed root directory")
    parser.add_argument("--ranks", type=int, default=64)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--reference", type=int, default=8, help="ranks let go by one lldb each (0: none)")
    parser.add_argument("ring", help="mpi_ring")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="release_ranks-") as work:
        root, server, port, ca = start_standin(args.root, work)
        try:
            posts = os.path.join(work, "server", "posts.jsonl")

            print(f"release_ranks: mpirun -np {args.ranks} of agents with the ring, real lldb-server, "
                  f"{len(os.sched_getaffinity(0))} cores; goal: every rank let go in under {GOAL_SECONDS:g} s")
            for run in range(args.runs):
                job = Job(root, port, posts, args.ranks, os.path.abspath(args.ring), work, TASK % run)
                try:
                    waiting = job.wait_until_waiting()
                    if waiting is None:
                        print(f"  run {run + 1}: the job did not come up")
                        continue
                    programs, _ = waiting
                    watcher = Watcher(programs, job)
                    whole, summary, done = release_with_tool(port, ca, TASK % run)
                    running, ring_done = watcher.wait()
                    if summary is None or summary.group(1) != str(args.ranks):
                        print(f"  run {run + 1}: release_ranks did not let every rank go:\n{done.stdout}{done.stderr}")
                        continue
                    verdict = "met" if whole < GOAL_SECONDS else "NOT MET"
                    after = lambda seconds: "never" if seconds is None else f"{seconds:.2f} s"  # noqa: E731
                    print(f"  run {run + 1}: release_ranks let go {summary.group(1)} of {summary.group(2)} ranks: "
                          f"whole command {whole:.2f} s ({verdict}), its detaches {float(summary.group(3)):.2f} s; "
                          f"from its start, the last program out of its stop after {after(running)}, "
                          f"the ring gone round after {after(ring_done)}")
                finally:
                    job.close()

            if args.reference:
                job = Job(root, port, posts, args.reference, os.path.abspath(args.ring), work, TASK % args.runs)
                try:
                    waiting = job.wait_until_waiting()
                    if waiting is None:
                        print("  reference: the job did not come up")
                    else:
                        programs, ports = waiting
                        watcher = Watcher(programs, job)
                        seconds, failed = release_with_lldb(ports)
                        running, ring_done = watcher.wait()
                        print(f"  reference: one lldb per rank, {len(ports)} ranks at once: {seconds:.2f} s"
                              + (f" ({failed} lldb failed)" if failed else "")
                              + f"; the ring gone round after {'never' if ring_done is None else f'{ring_done:.2f} s'}")
                finally:
                    job.close()
        finally:
            server.kill()
            server.wait()


def reported_ports(posts, since):
    """The debugger ports of the ranks reported running since `since` (wall clock)."""
    ports = set()
    try:
        with open(posts) as lines:
            for line in lines:
                post = json.loads(line)
                if post["path"].endswith("/rank_info/") and post["time"] >= since:
                    for record in json.loads(post["body"])["rank_info_list"]:
                        if record.get("status") == 1:
                            ports.add(record["port"])
    except OSError:
        pass
    return ports


def listening_ports():
    """The TCP ports that something listens on in this network namespace (IPv4)."""
    with open("/proc/net/tcp") as table:
        return {int(fields[1].rsplit(":", 1)[1], 16) for fields in (line.split() for line in table.readlines()[1:])
                if fields[3] == "0A"}


if __name__ == "__main__":
    main()
