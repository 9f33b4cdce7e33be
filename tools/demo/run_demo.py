#!/usr/bin/python3
"""The demo behind `make demo` and `make demo-cluster`: a real MPI job under the agents.

Starts the stand-in central server on loopback with a fresh CA, puts its ca.crt into the
root directory's client directory, runs a ring of MPI messages on four ranks under the
agents (deadlock interval 10 s) and the real lldb-server, shows what the server received,
lets every rank but 1 go (tools/release/release_ranks), attaches a real lldb to rank 1
with the job view's command and prints its backtrace, lets the ring run to the deadlock
it ends in (ranks 0 and 1 both receive from each other first, ranks 2 and 3 wait in a
barrier), shows the MPI traces and then the deadlock findings that the node masters
forwarded, and ends every process it started.

Without `--cluster` the ranks run on this node under `mpirun -np 4`. With `--cluster` a
cluster of separate hosts is started on this machine (tools/cluster/cluster: hosts made of
Linux namespaces, each with its own network, name, processes and /tmp) and the story is
told across them: the launcher runs on the login host `head`, ranks 0 and 2 on the
compute host n1 and ranks 1 and 3 on n2 (each host with a node master of its own), the
stand-in central server on its own host `velmar`, and lldb and release_ranks on the host
`debugger`, which shares neither network nor processes with the ranks. `--launcher
mpirun` (the default) starts the ranks with `mpirun --map-by node` through the cluster's
rsh agent (MPICH: `mpirun.mpich -launcher rsh`); `--launcher slurm` with `srun -N 2 -n 4
-m cyclic --mpi=pmix` (MPICH: `--mpi=pmi2`) on the cluster's Slurm.

Every agent starts its rank itself, stopped, and lldb-server attaches to it, so once a
debugger has let the ranks go the demo shows the ring's own output as it reached the
launcher. With --mpi mpich the ring (built with mpicc.mpich) runs under MPICH's launcher,
`mpirun.mpich -np 4`, whose ranks also keep their PMI descriptor; the demo tells the same
story, the same interception library tracing the MPICH ranks.

The stand-in serves a page of the job on its own address (the "Job view" line); with
--view the demo keeps the job and the page up after its story, until Ctrl-C.

Usage: run_demo.py [--mpi openmpi|mpich] [--cluster [--launcher mpirun|slurm]] [--view] --root ROOT --ring MPI_RING
                   --state DIR
"""

import argparse
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from job_view import attach  # noqa: E402

AGENT_PATHS = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"
RANKS = 4
TASK = "ring_demo"
LAPS = 3
DEADLOCK_INTERVAL = 10  # seconds, the agent's -t


def say(text=""):
    print(text, flush=True)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit("demo: gave up waiting for " + what)


def read_posts(state):
    try:
        with open(os.path.join(state, "posts.jsonl")) as lines:
            return [json.loads(line) for line in lines if line.strip()]
    except FileNotFoundError:
        return []


def posts_to(state, name):
    return [p for p in read_posts(state) if p["path"] == AGENT_PATHS + name + "/"]


def rank_records(state):
    records = []
    for post in posts_to(state, "rank_info"):
        records.extend(json.loads(post["body"])["rank_info_list"])
    return records


def trace_records(state):
    """The records of every group_info post, the start-up probe's empty list left out."""
    records = []
    for post in posts_to(state, "group_info"):
        listed = json.loads(post["body"])["group_info_list"]
        if isinstance(listed, list):
            records.extend(listed)
    return records


def deadlock_records(state):
    records = []
    for post in posts_to(state, "deadlock"):
        records.extend(json.loads(post["body"]))
    return records


def ranks_in(records):
    return {r.get("rank") for r in records}


def all_ranks():
    return {str(rank) for rank in range(RANKS)}


def items_text(record, skip=()):
    """A record's items as "key=value", in the order received, so that every key shows."""
    return " ".join("%s=%s" % (key, value) for key, value in record.items() if key not in skip)


def trace_summary(records, rank):
    """One rank's calls in order, repeats of the same call, peer and tag counted:
    "MPI_Init, 3 x MPI_Send peer 1 tag 17, ..." (calls without a peer or tag show none)."""
    groups = []
    counts = {}
    for record in records:
        if record.get("rank") != rank:
            continue
        words = [record.get("operation", "?")]
        for key in ("peer", "tag"):
            if record.get(key, "-1") != "-1":
                words.append("%s %s" % (key, record[key]))
        text = " ".join(words)
        if text not in counts:
            groups.append(text)
            counts[text] = 0
        counts[text] += 1
    return ", ".join(text if counts[text] == 1 else "%d x %s" % (counts[text], text) for text in groups)


def forwarders(state):
    """Which node master forwarded what: each node master posts over a TLS connection of
    its own, and its first status post is its own report. Connection -> node master rank."""
    masters = {}
    for post in posts_to(state, "rank_info"):
        if post["connection"] not in masters:
            masters[post["connection"]] = json.loads(post["body"])["rank_info_list"][0]["rank"]
    return masters


def records_with_forwarder(state, name, records_of_body):
    """The records posted to `name`, each with the rank of the node master that posted it."""
    masters = forwarders(state)
    out = []
    for post in posts_to(state, name):
        for record in records_of_body(json.loads(post["body"])):
            out.append((record, masters.get(post["connection"], "?")))
    return out


def session_processes(sid):
    """Every process of the session `sid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            found.append(int(entry))
    return found


def end_session(sid):
    for _ in range(50):
        pids = session_processes(sid)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


class Hosts:
    """The cluster of separate hosts (tools/cluster/cluster) that the demo runs on, in
    `directory`; stopped when the demo ends, or by itself once the demo has gone."""

    # Where the demo's launchers put each rank: ranks 0 and 2 on n1, 1 and 3 on n2.
    RANK_HOSTS = ("n1", "n2", "n1", "n2")

    def __init__(self, here, directory, slurm, shares):
        self.script = os.path.join(here, "..", "cluster", "cluster")
        self.dir = directory
        subprocess.run([sys.executable, "-I", "-S", self.script, "start", directory, "--owner", str(os.getpid())]
                       + (["--slurm"] if slurm else []) + [arg for path in shares for arg in ("--share", path)],
                       check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(directory, "cluster.json")) as text:
            self.record = json.load(text)
        self.rsh = self.record["rsh"]

    def address(self, host):
        return self.record["hosts"][host]["address"]

    def on(self, host, argv):
        """The command line that runs `argv` on `host`, as ssh would."""
        return [self.rsh, host, shlex.join(argv)]

    def stop(self):
        subprocess.run([sys.executable, "-I", "-S", self.script, "stop", self.dir], stdin=subprocess.DEVNULL)


def rank_address(hosts, rank, port):
    """Where a debugger reaches the rank's server, as the job view gives it."""
    host = "127.0.0.1" if hosts is None else hosts.address(Hosts.RANK_HOSTS[rank])
    return "%s:%d" % (host, port)


def lldb(hosts, ring, rank, port, *commands):
    """Runs a real lldb attached to `rank` on `port` with the job view's command, and
    `commands` after it; its output. On the cluster it runs on the debugger's host."""
    args = shlex.split(attach.lldb_command(ring, rank_address(hosts, rank, port))) + ["--batch"]
    for command in commands:
        args += ["-o", command]
    if hosts is not None:
        args = hosts.on("debugger", args)
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60).stdout


def show_ring_end(job_log_path):
    """Waits for the ring's last line in the launcher's output and shows all of it."""
    def ring_output():
        with open(job_log_path) as text:
            output = text.read()
        return output if "ranks done after" in output else None
    output = wait_for(ring_output, 60, "the ring's end")
    say()
    say("The ring ran its laps; its output so far, as the launcher printed it:")
    for line in output.splitlines():
        say("  " + line)


def hold(port, records, hosts, ring):
    """Keeps everything up until Ctrl-C, saying how to look and attach."""
    say()
    if hosts is None:
        say("The job and its page stay up: https://127.0.0.1:%d/  (Ctrl-C ends both)" % port)
    else:
        say("The job and its page stay up: https://velmar:%d/ on the cluster's hosts (Ctrl-C ends both),"
            % port)
        say("for example: %s debugger curl --cacert %s https://velmar:%d/view/state.json"
            % (hosts.rsh, os.path.join(os.path.dirname(hosts.dir), "ca.crt"), port))
    say("Every rank, deadlocked now, still takes a debugger on its port (again after each detach),")
    say("with the page's command%s:" % ("" if hosts is None else ", from the debugger's host"))
    ports = {record["rank"]: record["port"] for record in records if record["status"] == 1}
    for rank in sorted(ports):
        command = attach.lldb_command(ring, rank_address(hosts, rank, ports[rank]))
        say("  rank %d: %s%s" % (rank, "" if hosts is None else hosts.rsh + " debugger ", command))

    def stop(signum, frame):
        raise KeyboardInterrupt
    # Also when started in the background, where SIGINT comes ignored, and on SIGTERM.
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        say()
        say("Ending the job and the page.")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--ring", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--cluster", action="store_true", help="tell the story across a cluster of separate hosts")
    parser.add_argument("--launcher", choices=("mpirun", "slurm"), default="mpirun")
    parser.add_argument("--mpi", choices=("openmpi", "mpich"), default="openmpi")
    parser.add_argument("--view", action="store_true", help="keep the job and its page up until Ctrl-C")
    args = parser.parse_args()
    if args.launcher == "slurm" and not args.cluster:
        parser.error("--launcher slurm runs on the cluster: add --cluster")
    mpich = args.mpi == "mpich"
    root = os.path.abspath(args.root)
    state = os.path.abspath(args.state)
    ring = os.path.abspath(args.ring)
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    for entry in os.listdir(root):
        if entry.startswith("rank"):
            shutil.rmtree(os.path.join(root, entry), ignore_errors=True)

    here = os.path.dirname(os.path.abspath(__file__))
    hosts = None
    server = None
    job = None
    try:
        stand_in = [sys.executable, os.path.join(here, "..", "velmar_server.py"), "--state-dir", state]
        if args.cluster:
            hosts = Hosts(here, os.path.join(state, "cluster"), args.launcher == "slurm",
                          [root, os.path.dirname(ring), state])
            say("A cluster of separate hosts on this machine (state in %s):" % hosts.dir)
            say("  head (launchers%s), n1 and n2 (ranks), velmar (the central server), debugger (lldb),"
                % (", Slurm's controller" if args.launcher == "slurm" else ""))
            say("  each with its own network, host name, processes and /tmp; commands run on a host with")
            say("  %s HOST COMMAND" % hosts.rsh)
            stand_in = hosts.on("velmar", stand_in + ["--host", hosts.address("velmar"), "--cert-host", "velmar"])
        server = subprocess.Popen(stand_in, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        port_file = os.path.join(state, "port")
        wait_for(lambda: os.path.exists(port_file), 30, "the stand-in server")
        with open(port_file) as text:
            port = int(text.read())
        shutil.copy(os.path.join(state, "ca.crt"), os.path.join(root, "zandrel", "ca.crt"))
        server_host = "127.0.0.1" if hosts is None else "velmar"
        say("Stand-in central server: https://%s:%d (its CA in %s/zandrel/ca.crt)" % (server_host, port, root))
        if hosts is None:
            say("Job view in a browser: https://127.0.0.1:%d/ (trust that CA, or accept its certificate)" % port)

        agent = [os.path.join(root, "bin", "agent"), "-a", server_host, "-p", str(port), "-n", TASK]
        workload = ["-t", str(DEADLOCK_INTERVAL), ring, str(LAPS), "deadlock"]
        as_root = ["OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"]
        if hosts is None:
            launcher = ["mpirun.mpich"] if mpich else ["mpirun", "--oversubscribe"]
            command = ["env"] + as_root + launcher + ["-np", str(RANKS)] + agent + workload
        else:
            if args.launcher == "slurm":
                launcher = ["srun", "-N", "2", "-n", str(RANKS), "-m", "cyclic", "--overcommit",
                            "--mpi=pmi2" if mpich else "--mpi=pmix"]
            elif mpich:
                launcher = ["mpirun.mpich", "-launcher", "rsh", "-launcher-exec", hosts.rsh, "-hosts", "n1,n2",
                            "-np", str(RANKS)]
            else:
                launcher = ["mpirun", "--host", "n1:2,n2:2", "--map-by", "node", "--mca", "plm_rsh_agent",
                            hosts.rsh, "-np", str(RANKS)]
            say("On head: " + shlex.join(launcher + agent + workload))
            command = hosts.on("head", ["env"] + as_root + launcher + agent + workload)
        if hosts is None:
            say("Starting: " + " ".join(command[len(as_root) + 1:]))
        job_log_path = os.path.join(state, "mpirun.log")
        job_log = open(job_log_path, "w")
        job = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=job_log, stderr=subprocess.STDOUT,
                               start_new_session=True)

        records = wait_for(lambda: len(rank_records(state)) >= RANKS and rank_records(state), 60,
                           "every rank's status")
        say()
        say("Each agent started its rank stopped, with the launcher's standard streams (and, under")
        say("mpirun.mpich, its PMI descriptor), and lldb-server attached to it")
        say("(\"lldb-server g 0.0.0.0:PORT --attach PID\"): once let go, the rank runs as it would without")
        say("the agent.")
        say("Rank statuses received by the central server:")
        forwarded = records_with_forwarder(state, "rank_info", lambda body: body["rank_info_list"])
        for record, master in sorted(forwarded, key=lambda item: item[0]["rank"]):
            state_text = "lldb-server running" if record["status"] == 1 else "failed: " + record["msg"]
            on_host = "" if hosts is None else "on %s  " % Hosts.RANK_HOSTS[record["rank"]]
            say("  rank %d  %sport %-6s agent pid %-7d %-20s posted by node master rank %s"
                % (record["rank"], on_host, record["port"], record["pid"], state_text, master))
        batches = posts_to(state, "rank_info")
        masters = len(forwarders(state))
        say("  (%d posts from %d node master%s: each one's own report, then its node's others in batches)"
            % (len(batches), masters, "" if masters == 1 else "s"))

        if any(r["status"] != 1 for r in records):
            raise SystemExit("demo: not every rank's debugger server started")
        ports = {r["rank"]: r["port"] for r in records}
        say()
        server_url = "https://%s:%d" % (server_host, port)
        say("Letting every rank but 1 go, all at once (a gdb-remote detach each)%s:"
            % ("" if hosts is None else ", on the host debugger"))
        say("  tools/release/release_ranks --server %s --task %s --ca ca.crt --all-but 1" % (server_url, TASK))
        release = [sys.executable, os.path.join(here, "..", "release", "release_ranks"), "--server", server_url,
                   "--task", TASK, "--ca", os.path.join(state, "ca.crt"), "--all-but", "1", "--wait", "10"]
        if hosts is not None:
            release = hosts.on("debugger", release)
        released = subprocess.run(release, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=60)
        for line in released.stdout.splitlines():
            say("  " + line)
        if released.returncode != 0:
            raise SystemExit("demo: not every rank but 1 was let go")
        say()
        if hosts is None:
            say("Attaching lldb to rank 1 with the job view's command, stopping it in pass_token:")
        else:
            say("On the host debugger, lldb attaches to rank 1 on n2 with the job view's command and stops it")
            say("in pass_token:")
        say("  " + attach.lldb_command(ring, rank_address(hosts, 1, ports[1])))
        if hosts is not None:
            say("  (the platform before the target, the program from the shared file system: lldb 14 would")
            say("  otherwise look for the rank's pid among the debugger host's own processes)")
        output = lldb(hosts, ring, 1, ports[1], "breakpoint set -n pass_token", "process continue", "bt",
                      "process detach")
        in_backtrace = False
        for line in output.splitlines():
            if line.startswith("(lldb) "):
                in_backtrace = line.strip() == "(lldb) bt"
            elif in_backtrace and line.strip():
                say("  " + line.strip())

        show_ring_end(job_log_path)

        # The first barrier comes right after the ring's last hop: once every rank's is
        # in, the ring's traces are complete.
        traces = wait_for(lambda: ranks_in(r for r in trace_records(state) if r.get("operation") == "MPI_Barrier")
                          == all_ranks() and trace_records(state), 30, "the ring's MPI traces")
        ring_done = time.monotonic()
        say()
        say("MPI operation traces forwarded by the node masters, %d records, per rank:" % len(traces))
        trace_masters = {}
        for record, master in records_with_forwarder(state, "group_info", lambda body: body["group_info_list"] or []):
            trace_masters.setdefault(record.get("rank"), set()).add(str(master))
        for rank in sorted(all_ranks()):
            say("  rank %s (via node master rank %s): %s"
                % (rank, ",".join(sorted(trace_masters.get(rank, {"?"}))), trace_summary(traces, rank)))
        say("  one record of each call, as posted:")
        shown = set()
        for record in traces:
            if record.get("operation") not in shown:
                shown.add(record.get("operation"))
                say("    " + items_text(record))

        say()
        say("The ring is done; ranks 0 and 1 now both wait to receive from each other, ranks 2 and 3")
        say("wait in a barrier. Waiting for the deadlock findings (interval %d s) ..." % DEADLOCK_INTERVAL)
        findings = wait_for(lambda: ranks_in(deadlock_records(state)) == all_ranks() and deadlock_records(state),
                            DEADLOCK_INTERVAL + 30, "the deadlock findings")
        say("Deadlock findings received by the central server, %.0f s after the ring's last traces:"
            % (time.monotonic() - ring_done))
        finding_masters = {}
        for record, master in records_with_forwarder(state, "deadlock", lambda body: body):
            finding_masters[record.get("rank")] = master
        for record in sorted(findings, key=lambda r: int(r.get("rank", "-1"))):
            say("  rank %s  %-12s %s  (via node master rank %s)"
                % (record.get("rank"), record.get("call"), items_text(record, skip=("rank", "call")),
                   finding_masters.get(record.get("rank"), "?")))
        if args.view:
            hold(port, records, hosts, ring)
        say()
        say("Demo finished; every process it started is ended.")
    finally:
        # The clean-up runs to its end, also after a second Ctrl-C.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if hosts is not None:
            hosts.stop()
        if job is not None:
            end_session(job.pid)
        if server is not None:
            end_session(server.pid)
            server.wait()
        if job is not None:
            job.wait()


if __name__ == "__main__":
    main()
