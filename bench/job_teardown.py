#!/usr/bin/python3
"""How long an MPI job under the agents takes to come up and to go away.

Starts the stand-in central server and `mpirun --oversubscribe -np RANKS` of the agents
of an installed root, each running WORKLOAD under the real lldb-server, and prints

  - the time from mpirun's start to the last rank status at the server (every rank
    reported with status 1), and
  - the time from SIGINT to mpirun (what Ctrl-C sends) to the moment the last program
    (rank) is gone, and the last process of the job (agents, debugger servers) with it;
    programs still running some seconds later are counted, then killed.

Processes are followed by pid and start time, taken from mpirun's process tree before
the SIGINT, so that nobody else's processes are counted.

Usage: job_teardown.py --root ROOT [--ranks 64] [--runs 2] WORKLOAD [ARGS...]
Run it under `flock /tmp/agent-ports.lock`: the ranks' debugger servers take the ports
from 10000 up.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STANDIN_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "velmar_server.py")
LEFTOVER_SECONDS = 20


def start_time(pid):
    """The start time of `pid` in clock ticks, or None once it is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    if fields[0] in ("Z", "X"):
        return None
    return int(fields[19])


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def descendants(root):
    found, frontier = [], [root]
    while frontier:
        for child in children(frontier.pop()):
            found.append(child)
            frontier.append(child)
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def alive(process):
    pid, started = process
    return start_time(pid) == started


def statuses(posts_path, since):
    """rank -> (status, time of the post) for every rank status received since `since`."""
    found = {}
    try:
        with open(posts_path) as f:
            lines = f.readlines()
    except OSError:
        return found
    for line in lines:
        try:
            post = json.loads(line)
            if not post["path"].endswith("/rank_info/") or post["time"] < since:
                continue
            for record in json.loads(post["body"])["rank_info_list"]:
                found.setdefault(record["rank"], (record["status"], post["time"]))
        except (ValueError, KeyError, TypeError):
            continue
    return found


def one_run(args, root, server_port, posts_path, out_dir):
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    for name in ("OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_LOCAL_RANK", "PMI_RANK", "PMI_FD", "SLURM_PROCID"):
        env.pop(name, None)
    argv = ["mpirun", "--oversubscribe", "-np", str(args.ranks), os.path.join(root, "bin", "agent"),
            "-a", "127.0.0.1", "-p", str(server_port), "-n", "bench_job"] + args.workload
    started_wall = time.time()
    with open(os.path.join(out_dir, "mpirun.out"), "w") as out:
        mpirun = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
    program = os.path.basename(args.workload[0])[:15]
    job = []
    try:
        deadline = time.monotonic() + 300
        while True:
            now = statuses(posts_path, started_wall)
            if len(now) >= args.ranks or time.monotonic() > deadline or mpirun.poll() is not None:
                break
            time.sleep(0.05)
        running = [rank for rank, (status, _) in now.items() if status == 1]
        if len(running) < args.ranks:
            print(f"  only {len(running)} of {args.ranks} ranks reported running", file=sys.stderr)
            return None
        up = max(when for _, when in now.values()) - started_wall

        # Reported does not mean launched yet: a debugger server may still be starting
        # its program. Ctrl-C comes once every program runs.
        deadline = time.monotonic() + 120
        while True:
            job = [(pid, start_time(pid)) for pid in descendants(mpirun.pid)]
            job = [p for p in job if p[1] is not None]
            programs = [p for p in job if comm(p[0]) == program]
            if len(programs) >= args.ranks or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if len(programs) != args.ranks:
            names = {}
            for pid, _ in job:
                names[comm(pid)] = names.get(comm(pid), 0) + 1
            print(f"  found {len(programs)} programs in the job: {names}", file=sys.stderr)
        sent = time.monotonic()
        os.kill(mpirun.pid, signal.SIGINT)
        if os.environ.get("JOB_TEARDOWN_KEEP"):
            print(f"  SIGINT at {time.strftime('%H:%M:%S')}.{int(time.time() * 1000) % 1000:03d}", file=sys.stderr)
        programs_gone = job_gone = None
        deaths = {}
        while time.monotonic() - sent < LEFTOVER_SECONDS:
            for p in programs:
                if p not in deaths and not alive(p):
                    deaths[p] = time.monotonic() - sent
            if programs_gone is None and not any(alive(p) for p in programs):
                programs_gone = time.monotonic() - sent
            if programs_gone is not None and not any(alive(p) for p in job):
                job_gone = time.monotonic() - sent
                break
            time.sleep(0.002)
        left = [p for p in programs if alive(p)]
        left_other = [p for p in job if alive(p) and p not in programs]
        ordered = sorted(deaths.values())
        return {"first": ordered[0] if ordered else None, "median": ordered[len(ordered) // 2] if ordered else None,
                "up": up, "programs": len(programs), "programs_gone": programs_gone, "job_gone": job_gone,
                "left": len(left), "left_other": len(left_other)}
    finally:
        # Whatever is left of this job, and only of it.
        for process in [(pid, start_time(pid)) for pid in descendants(mpirun.pid)] + job:
            if process[1] is not None and alive(process):
                os.kill(process[0], signal.SIGKILL)
        mpirun.kill()
        mpirun.wait()


def start_standin(installed_root, work):
    """A copy of the installed root in `work` and the stand-in server, its CA in the
    copy's client directory: (root, server process, port, CA certificate)."""
    root = os.path.join(work, "root")
    shutil.copytree(installed_root, root, symlinks=True)
    state = os.path.join(work, "server")
    server = subprocess.Popen([sys.executable, STANDIN_SERVER, "--state-dir", state],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_path = os.path.join(state, "port")
    for _ in range(300):
        if os.path.exists(port_path) and open(port_path).read().strip():
            break
        time.sleep(0.1)
    port = int(open(port_path).read())
    ca = os.path.join(state, "ca.crt")
    os.makedirs(os.path.join(root, "zandrel"), exist_ok=True)
    shutil.copy(ca, os.path.join(root, "zandrel", "ca.crt"))
    return root, server, port, ca


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="an installed root directory")
    parser.add_argument("--ranks", type=int, default=64)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("workload", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if not args.workload:
        parser.error("no workload given")

    with tempfile.TemporaryDirectory(prefix="job_teardown-") as work:
        if os.environ.get("JOB_TEARDOWN_KEEP"):
            work = os.environ["JOB_TEARDOWN_KEEP"]
        root, server, port, _ = start_standin(args.root, work)
        try:
            print(f"job_teardown: mpirun -np {args.ranks} of agents, real lldb-server, "
                  f"{len(os.sched_getaffinity(0))} cores")
            for run in range(args.runs):
                result = one_run(args, root, port, os.path.join(work, "server", "posts.jsonl"), work)
                if result is None:
                    print(f"  run {run + 1}: the job did not come up")
                    continue
                gone = "never" if result["programs_gone"] is None else f"{result['programs_gone']:.2f} s"
                job = "never" if result["job_gone"] is None else f"{result['job_gone']:.2f} s"
                print(f"  run {run + 1}: start to last status {result['up']:.1f} s; "
                      f"Ctrl-C to last program gone {gone} (first {result['first']:.2f} s, median "
                      f"{result['median']:.2f} s; whole job {job}); "
                      f"programs left running after {LEFTOVER_SECONDS} s: {result['left']} of {result['programs']}"
                      + (f", other job processes left: {result['left_other']}" if result["left_other"] else ""))
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
