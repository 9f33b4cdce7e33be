"""Debugging a job from the debugger's own host, as a person would from the job view.

On a cluster of separate hosts (tools/cluster/cluster: the ranks on n1 and n2, the
stand-in on velmar, which requires client certificates, and the debugger on a host of
its own), Open MPI's mpirun runs the ring of four ranks under the agents (ranks 0 and 2
on n1, 1 and 3 on n2). Then, on the debugger's host:

  - VS Code's lldb adapter (lldb-vscode-14, driven over its protocol) attaches to rank 2
    with the launch.json the stand-in's page gives, sets a breakpoint in the ring's
    source and continues it;
  - release_ranks lets every rank go but rank 1: ranks 0 and 3 go, rank 2 is held by the
    adapter and said so, rank 1 is kept back;
  - rank 1 still waits at its first instruction: lldb, run with the page's attach
    command while a process of the debugger's host has the rank's pid, gets the ring's
    program with its symbols, stops at a breakpoint and shows the source lines;
  - the adapter's rank stops at its breakpoint; its stack has the source lines; it
    detaches;
  - every rank, let go, runs the ring to its end, as without the agents.

    python3 tests/debugger_host_test.py --cluster CLUSTER --root ROOT --ring MPI_RING
        --mpirun MPIRUN [--lldb-vscode LLDB_VSCODE] [--work DIR]

ROOT is an installed root directory (the test makes its own from it); DIR, where the
cluster and the job keep their files (/var/tmp by default), must be seen by every host
(not under /tmp, which every host has of its own). The attach command runs as the job
view gives it, with the `lldb` of the debugger's host.
The cluster is stopped at the end, also when a check fails, and takes every process
of its hosts with it.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.realpath(os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, TOOLS)

from debug_adapter import DebugAdapter  # noqa: E402
from job_view import attach  # noqa: E402
from release import gdb_remote  # noqa: E402

STANDIN = os.path.join(TOOLS, "velmar_server.py")
RELEASE_RANKS = os.path.join(TOOLS, "release", "release_ranks")
RING_SOURCE = os.path.join(TOOLS, "demo", "mpi_ring.c")
BASE = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"
TASK = "ring_from_afar"
ATTACHABLE = "The rank runs; a debugger can attach to it on this port."  # the agents' own words
RANKS = 4
LAPS = 2
HOST_OF_RANK = ("n1", "n2", "n1", "n2")  # mpirun --map-by node
PORT_OF_RANK = (10000, 10000, 10040, 10040)

ARGS = None


def receive_line():
    """The line of the ring's receive in pass_token(), where the adapter stops."""
    with open(RING_SOURCE) as source:
        for number, line in enumerate(source, start=1):
            if "MPI_Recv(&token" in line:
                return number
    raise AssertionError("no receive in " + RING_SOURCE)


class FromTheDebuggersHost(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="debugger-host-", dir=ARGS.work)
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.cluster = os.path.join(self.scratch, "cluster")
        self.started = []  # the processes of `cluster on`, each standing for a command on a host
        # The installed root and the ring's build on every host, wherever they are.
        shares = [arg for path in (ARGS.root, os.path.dirname(ARGS.ring)) for arg in ("--share", path)]
        started = subprocess.run([sys.executable, ARGS.cluster, "start", self.cluster, "--owner", str(os.getpid())]
                                 + shares,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.addCleanup(self.stop_cluster)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        with open(os.path.join(self.cluster, "cluster.json")) as text:
            self.hosts = {name: host["address"] for name, host in json.load(text)["hosts"].items()}

    def stop_cluster(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
            process.wait()
        stopped = subprocess.run([sys.executable, ARGS.cluster, "stop", self.cluster], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)

    def on(self, host, command, log_name=None, **popen):
        """Starts the shell command `command` on `host`; its output goes to `log_name`."""
        if log_name is not None:
            log = open(os.path.join(self.scratch, log_name), "w")
            self.addCleanup(log.close)
            popen.update(stdout=log, stderr=subprocess.STDOUT)
        popen.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen([sys.executable, ARGS.cluster, "on", self.cluster, host, command], **popen)
        self.started.append(process)
        return process

    def run_on(self, host, command, timeout=120):
        """Runs the shell command `command` on `host`: (exit status, output)."""
        process = self.on(host, command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
            self.fail("on %s, after %d s still running: %s\n%s" % (host, timeout, command, output))
        return process.returncode, output

    def log(self, name):
        try:
            with open(os.path.join(self.scratch, name), errors="replace") as text:
                return text.read()[-6000:]
        except OSError:
            return ""

    def make_root(self, state):
        """An agent root from the installed one, with the stand-in's CA and the client
        certificate it requires."""
        root = os.path.join(self.scratch, "root")
        for directory in ("bin", "lib", "zandrel"):
            os.makedirs(os.path.join(root, directory))
        shutil.copy2(os.path.join(ARGS.root, "bin", "agent"), os.path.join(root, "bin", "agent"))
        for name in ("lib/libhttps_client.so", "libstdc++.so", "libtrovik.so", "lldb-server"):
            if os.path.lexists(os.path.join(ARGS.root, name)):
                os.symlink(os.path.realpath(os.path.join(ARGS.root, name)), os.path.join(root, name))
        for name in ("ca.crt", "client.crt", "client.key"):
            shutil.copy2(os.path.join(state, name), os.path.join(root, "zandrel", name))
        return root

    def statuses(self, state):
        statuses = {}
        try:
            with open(os.path.join(state, "posts.jsonl")) as lines:
                for line in lines:
                    post = json.loads(line)
                    if post["path"] == BASE + "rank_info/":
                        for record in json.loads(post["body"])["rank_info_list"]:
                            statuses[record["rank"]] = record
        except FileNotFoundError:
            pass
        return statuses

    def wait_for(self, what, predicate, seconds, explain=lambda: ""):
        deadline = time.monotonic() + seconds
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail("gave up waiting for %s: %s" % (what, explain()))
            time.sleep(0.1)

    def listening(self, host, ports):
        """True when every one of `ports` listens on `host` (its own /proc/net/tcp)."""
        status, table = self.run_on(host, "cat /proc/net/tcp", 30)
        self.assertEqual(status, 0, table)
        found = {int(fields[1].rsplit(":", 1)[1], 16) for fields in (line.split() for line in table.splitlines()[1:])
                 if len(fields) > 3 and fields[3] == "0A"}
        return set(ports) <= found

    def rank_pid(self, root, rank):
        """The rank's pid on its own host, as its agent logged it."""
        def logged():
            try:
                with open(os.path.join(root, "rank%d" % rank, "agent.log")) as text:
                    found = re.search(r"--attach (\d+)\.", text.read())
            except FileNotFoundError:
                return None
            return int(found.group(1)) if found else None
        return self.wait_for("rank %d's pid in its agent's log" % rank, logged, 30)

    def start_standin(self):
        """The stand-in on velmar, requiring client certificates: (its state directory,
        its address for https, and curl's options to reach it)."""
        state = os.path.join(self.scratch, "state")
        velmar = self.hosts["velmar"]
        self.on("velmar", " ".join(shlex.quote(word) for word in (
            sys.executable, STANDIN, "--state-dir", state, "--host", velmar, "--cert-host", velmar,
            "--require-client-cert")), "standin.log")
        port = int(self.wait_for("the stand-in", lambda: os.path.exists(os.path.join(state, "port")) and
                                 open(os.path.join(state, "port")).read(), 30, lambda: self.log("standin.log")))
        credentials = "--cacert {0}/ca.crt --cert {0}/client.crt --key {0}/client.key".format(shlex.quote(state))
        return state, "https://%s:%d" % (velmar, port), credentials

    def start_ring(self, root, server, laps, log_name="mpirun.log"):
        """mpirun of the ring under the agents on n1 and n2 (ranks 0 and 2 on n1)."""
        velmar, port = server[len("https://"):].rsplit(":", 1)
        return self.on("head", " ".join(shlex.quote(word) for word in (
            "env", "OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1", ARGS.mpirun,
            "--host", "n1:2,n2:2", "--map-by", "node", "-np", str(RANKS),
            "--mca", "plm_rsh_agent", os.path.join(self.cluster, "rsh"),
            os.path.join(root, "bin", "agent"), "-a", velmar, "-p", port, "-n", TASK, ARGS.ring, *laps)),
            log_name)

    def test_attach_stop_and_let_go_from_the_debuggers_host(self):
        state, server, credentials = self.start_standin()
        root = self.make_root(state)
        self.start_ring(root, server, [str(LAPS)])
        statuses = self.wait_for("every rank's status", lambda: len(self.statuses(state)) == RANKS and
                                 self.statuses(state), 90, lambda: self.log("mpirun.log"))
        for rank in range(RANKS):
            self.assertEqual((statuses[rank]["status"], statuses[rank]["port"]), (1, PORT_OF_RANK[rank]), statuses)
        address = {rank: "%s:%d" % (self.hosts[HOST_OF_RANK[rank]], PORT_OF_RANK[rank]) for rank in range(RANKS)}
        # A server attaches before it listens, and is reported once it has not ended in
        # 5 s: on a busy machine it may listen later.
        for host in ("n1", "n2"):
            self.wait_for("the debugger servers of " + host, lambda: self.listening(host, set(PORT_OF_RANK)), 60)

        # VS Code on rank 2, with the page's launch.json.
        query = "task=%s&ranks=2&program=%s" % (TASK, ARGS.ring)
        status, launch = self.run_on("debugger", "curl -sS --fail-with-body %s %s" % (
            credentials, shlex.quote(server + "/view/launch.json?" + query)), 30)
        self.assertEqual(status, 0, launch)
        self.assertEqual(json.loads(launch), attach.launch_json(TASK, ARGS.ring, [(2, address[2])]))
        configuration = json.loads(launch)["configurations"][0]
        adapter = DebugAdapter([sys.executable, ARGS.cluster, "on", self.cluster, "debugger", ARGS.lldb_vscode])
        self.started.append(adapter.process)
        self.addCleanup(adapter.close, 1)
        line = receive_line()
        try:
            adapter.request("initialize", adapterID="lldb-vscode", clientID="vscode", linesStartAt1=True,
                            columnsStartAt1=True, pathFormat="path")
            adapter.request("attach", **{key: value for key, value in configuration.items()
                                         if key not in ("name", "type", "request")})
            adapter.event("initialized")
            breakpoints = adapter.request("setBreakpoints", source={"path": RING_SOURCE},
                                          breakpoints=[{"line": line}])["breakpoints"]
            self.assertEqual([(b["verified"], b["line"]) for b in breakpoints], [(True, line)])
            adapter.request("configurationDone")
        except Exception:
            print("\n".join(adapter.log), file=sys.stderr)
            raise

        # Every rank but 1 let go: the adapter's rank 2 is held, and said so.
        status, released = self.run_on("debugger", " ".join(shlex.quote(word) for word in (
            sys.executable, RELEASE_RANKS, "--server", server, "--task", TASK, "--ca", state + "/ca.crt",
            "--cert", state + "/client.crt", "--key", state + "/client.key", "--all-but", "1")), 60)
        self.assertEqual(status, 1, released)
        lines = released.splitlines()
        # The agent resets a connection to a held rank at once; whether that comes before
        # connect() returns or after is the scheduler's.
        self.assertRegex(lines[0], r"^%s \(the connection was (reset at once|closed before any answer)\)$" % re.escape(
            "rank 2 (%s): refused, %s" % (address[2], gdb_remote.NOT_SERVED)))
        self.assertRegex(lines[1], r"^let go 2 of 3 ranks in \d+\.\d\d s: 0, 3 \(kept back: 1\)$")
        self.assertEqual(lines[2], "attachable again: 0, 3")

        # Rank 1 still waits at its first instruction. The page's command finds its
        # program and symbols, even though a process of the debugger's host has its pid.
        pid = self.rank_pid(root, 1)
        command = attach.lldb_command(ARGS.ring, address[1])
        status, shown = self.run_on("debugger", (
            "echo %d > /proc/sys/kernel/ns_last_pid; sleep 300 & holder=$!; "
            "[ -e /proc/%d ] && echo \"pid %d taken here by $(cat /proc/%d/comm)\"; "
            "%s --batch -o 'breakpoint set -n pass_token' -o 'process continue' -o bt -o 'process detach'; "
            "status=$?; kill $holder; exit $status") % (pid - 1, pid, pid, pid, command), 90)
        self.assertEqual(status, 0, shown)
        self.assertIn("pid %d taken here by sleep" % pid, shown)
        self.assertIn("Process %d stopped\n* thread #1, name = 'mpi_ring', stop reason = signal SIGSTOP" % pid, shown)
        self.assertRegex(shown, r"Breakpoint 1: where = mpi_ring`pass_token \+ \d+ at mpi_ring\.c:\d+")
        self.assertIn("stop reason = breakpoint 1.1", shown)
        self.assertRegex(shown, r"frame #0: 0x[0-9a-f]+ mpi_ring`pass_token\(rank=1, left=0\) at mpi_ring\.c:\d+")
        self.assertRegex(shown, r"frame #1: 0x[0-9a-f]+ mpi_ring`main\(argc=2, argv=0x[0-9a-f]+\) at mpi_ring\.c:\d+")
        self.assertIn("Process %d detached" % pid, shown)
        self.assertNotIn("sleep`", shown)

        # The adapter's rank at its breakpoint, its stack with the source lines; then it lets go.
        try:
            stopped = adapter.event("stopped", 60, reason="breakpoint")
            frames = adapter.request("stackTrace", threadId=stopped["body"]["threadId"], levels=3)["stackFrames"]
            self.assertEqual([(f["name"], f["source"]["path"], f["line"]) for f in frames[:2]],
                             [("pass_token", RING_SOURCE, line), ("main", RING_SOURCE, frames[1]["line"])])
            scopes = adapter.request("scopes", frameId=frames[0]["id"])["scopes"]
            variables = adapter.request("variables", variablesReference=scopes[0]["variablesReference"])["variables"]
            self.assertEqual({v["name"]: v["value"] for v in variables if v["name"] in ("rank", "left")},
                             {"rank": "2", "left": "1"})
            adapter.request("disconnect", terminateDebuggee=False)
        except Exception:
            print("\n".join(adapter.log), file=sys.stderr)
            raise
        self.assertEqual(adapter.close(), 0)

        # Every rank, let go, runs the ring to its end.
        self.wait_for("the ring's end", lambda: "ring of %d ranks done after %d laps" % (RANKS, LAPS)
                      in self.log("mpirun.log"), 60, lambda: self.log("mpirun.log"))
        output = self.log("mpirun.log")
        for rank in range(RANKS):
            hops = re.findall(r"^rank %d received token \d+ from rank (\d+)$" % rank, output, re.MULTILINE)
            self.assertEqual(hops, [str((rank + RANKS - 1) % RANKS)] * LAPS, output)


    def records(self, state):
        """Every rank status the stand-in received, by rank, oldest first (a batch lists
        its newest first)."""
        by_rank = {}
        try:
            with open(os.path.join(state, "posts.jsonl")) as lines:
                for line in lines:
                    post = json.loads(line)
                    if post["path"] == BASE + "rank_info/":
                        for record in reversed(json.loads(post["body"])["rank_info_list"]):
                            by_rank.setdefault(record["rank"], []).append(record)
        except FileNotFoundError:
            pass
        return by_rank

    def page_ranks(self, server, credentials):
        """The page's statuses of the task, by rank."""
        status, text = self.run_on("debugger", "curl -sS --fail-with-body %s %s" % (
            credentials, shlex.quote(server + "/view/state.json?task=" + TASK)), 30)
        self.assertEqual(status, 0, text)
        return {entry["rank"]: entry for entry in json.loads(text)["task"]["ranks"]}

    def release_in_window(self, address):
        """release_ranks from the debugger's host, as soon as each server listens."""
        status, released = self.run_on("debugger", " ".join(shlex.quote(word) for word in (
            sys.executable, RELEASE_RANKS, "--wait", "60", *("--at=%d=%s" % (rank, address[rank]) for rank in
                                                              range(RANKS)))), 120)
        self.assertEqual(status, 0, released)
        self.assertRegex(released, r"let go 4 of 4 ranks in \d+\.\d\d s: 0-3\nattachable again: 0-3\n")

    def left_on(self, host):
        """What of the jobs still runs on `host`, and its debugger ports that listen."""
        status, text = self.run_on(host, "ps -eo comm=; cat /proc/net/tcp", 30)
        self.assertEqual(status, 0, text)
        names = [line.strip() for line in text.splitlines() if line.strip() in
                 ("agent", "lldb-server", "mpi_ring", "orted")]
        ports = [int(fields[1].rsplit(":", 1)[1], 16) for fields in (line.split() for line in text.splitlines())
                 if len(fields) > 3 and fields[3] == "0A" and ":" in fields[1]]
        return names + ["port %d" % port for port in ports if port in PORT_OF_RANK]

    def test_attach_again_and_again_for_the_ranks_whole_life(self):
        """Every rank within a debugger's reach for its whole life: each rank let go
        inside its launch window (a started launch, its port held on), the ring's
        deadlock, the page's lldb command on a deadlocked rank twice (its own pid, the
        backtrace in its receive), the port held meanwhile, VS Code's adapter on a rank
        waiting in the barrier, the ranks' states on the page; then Ctrl-C on mpirun
        while the adapter holds its rank, which leaves nothing on any host; and in a
        second job a rank killed outright, whose end reaches the page."""
        state, server, credentials = self.start_standin()
        root = self.make_root(state)
        address = {rank: "%s:%d" % (self.hosts[HOST_OF_RANK[rank]], PORT_OF_RANK[rank]) for rank in range(RANKS)}
        mpirun = self.start_ring(root, server, ["1", "deadlock"])
        self.release_in_window(address)
        # A start, not a failed launch: each rank's first status is its port, then that
        # it runs and takes a debugger.
        records = self.wait_for("every rank running", lambda: all(
            any(r["msg"] == ATTACHABLE for r in self.records(state).get(rank, [])) for rank in range(RANKS))
            and self.records(state), 90, lambda: self.log("mpirun.log"))
        for rank in range(RANKS):
            self.assertEqual([(r["status"], r["port"], r["msg"]) for r in records[rank]][0],
                             (1, PORT_OF_RANK[rank], ""), records[rank])
            self.assertNotIn(2, [r["status"] for r in records[rank]], records[rank])
        for rank in range(RANKS):
            log = open(os.path.join(root, "rank%d" % rank, "agent.log")).read()
            self.assertIn("after its debugger let the rank go: it accepted a debugger", log)

        self.wait_for("the ring's deadlock", lambda: "rank 1 waits for rank 0 before it sends" in
                      self.log("mpirun.log") and "rank 0 waits for rank 1" in self.log("mpirun.log"), 60,
                      lambda: self.log("mpirun.log"))
        # The page's command on deadlocked rank 0: its own pid, stopped in its receive; again.
        pid = self.rank_pid(root, 0)
        command = attach.lldb_command(ARGS.ring, address[0])
        for attempt in (1, 2):
            status, shown = self.run_on("debugger", command + " --batch -o bt -o 'process detach'", 90)
            self.assertEqual(status, 0, shown)
            self.assertIn("Process %d stopped" % pid, shown)
            self.assertRegex(shown, r"frame #\d+: 0x[0-9a-f]+ mpi_ring`receive_first\(rank=0, peer=1\) at mpi_ring\.c:")
            self.assertRegex(shown, r"MPI_Recv|PMPI_Recv")
            self.assertIn("Process %d detached" % pid, shown)
        # The port stays the agent's meanwhile: another server cannot have it.
        lldb_server = os.path.realpath(os.path.join(root, "lldb-server"))
        status, other = self.run_on("n1", "%s g 0.0.0.0:%d -- /bin/true" % (lldb_server, PORT_OF_RANK[0]), 30)
        self.assertIn("Address already in use", other)

        # VS Code's adapter on rank 2, which runs (in the barrier), with the page's launch.json.
        status, launch = self.run_on("debugger", "curl -sS --fail-with-body %s %s" % (
            credentials, shlex.quote(server + "/view/launch.json?task=%s&ranks=2&program=%s" % (TASK, ARGS.ring))), 30)
        self.assertEqual(status, 0, launch)
        configuration = json.loads(launch)["configurations"][0]
        adapter = DebugAdapter([sys.executable, ARGS.cluster, "on", self.cluster, "debugger", ARGS.lldb_vscode])
        self.started.append(adapter.process)
        self.addCleanup(adapter.close, 1)
        try:
            adapter.request("initialize", adapterID="lldb-vscode", clientID="vscode", linesStartAt1=True,
                            columnsStartAt1=True, pathFormat="path")
            adapter.request("attach", **{key: value for key, value in configuration.items()
                                         if key not in ("name", "type", "request")})
            adapter.event("initialized")
            adapter.request("configurationDone")
            threads = adapter.request("threads")["threads"]
            adapter.request("pause", threadId=threads[0]["id"])
            adapter.event("stopped", 60)
            # The thread that the stop names may be one of the MPI's own (its progress or
            # PMIx thread); the program's is the one whose stack reaches main.
            stacks = [[frame["name"] for frame in adapter.request("stackTrace", threadId=thread["id"],
                                                                     levels=30)["stackFrames"]]
                      for thread in adapter.request("threads")["threads"]]
        except Exception:
            print("\n".join(adapter.log), file=sys.stderr)
            raise
        mains = [names for names in stacks if "main" in names]
        self.assertEqual(len(mains), 1, stacks)
        self.assertTrue(any("Barrier" in name for name in mains[0]), mains[0])
        # The page knows: rank 2 held (no command), rank 0 attachable (its command).
        ranks = self.wait_for("rank 2 held on the page", lambda: (lambda r: r[2]["state"] == "held" and r)(
            self.page_ranks(server, credentials)), 30)
        self.assertIsNone(ranks[2]["gdb_remote"])
        self.assertEqual((ranks[0]["state"], ranks[0]["gdb_remote"]), ("attachable", address[0]))

        # Ctrl-C while the adapter holds rank 2: every rank's end is posted, and nothing of
        # the job is left on any host, no listener, no session server.
        mpirun.send_signal(signal.SIGINT)
        mpirun.wait(60)
        for host in ("n1", "n2"):
            self.wait_for("nothing left on " + host, lambda: not self.left_on(host), 30,
                          lambda: " ".join(self.left_on(host)))
        adapter.close(10)

        # A second job, one of whose ranks is killed outright once the ring is deadlocked:
        # its end reaches the page, and the job's end (Ctrl-C again) leaves nothing.
        mpirun = self.start_ring(root, server, ["1", "deadlock"], "mpirun2.log")
        self.release_in_window(address)
        self.wait_for("the second ring's deadlock", lambda: "rank 1 waits for rank 0 before it sends" in
                      self.log("mpirun2.log"), 60, lambda: self.log("mpirun2.log"))
        pid = self.rank_pid(root, 3)  # the work directory is the new job's
        status, killed = self.run_on("n2", "kill -KILL %d" % pid, 30)
        self.assertEqual(status, 0, killed)
        ended = "The rank's program (pid %d) was killed by signal 9 (Killed)." % pid
        ranks = self.wait_for("rank 3's end on the page", lambda: (lambda r: r[3]["msg"] == ended and r)(
            self.page_ranks(server, credentials)), 60)
        self.assertEqual((ranks[3]["status"], ranks[3]["state"], ranks[3]["port"], ranks[3]["gdb_remote"]),
                         ("failed", "ended", None, None))
        self.assertEqual(ranks[3]["end"], {"pid": pid, "signal": 9, "signal_name": "Killed", "by_agent": False,
                                           "clean": False})
        # Its agent waits out its end, and the others are deadlocked: Ctrl-C ends the job.
        mpirun.send_signal(signal.SIGINT)
        mpirun.wait(60)
        for host in ("n1", "n2"):
            self.wait_for("nothing left on " + host, lambda: not self.left_on(host), 30,
                          lambda: " ".join(self.left_on(host)))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cluster", required=True, help="tools/cluster/cluster")
    parser.add_argument("--root", required=True)
    parser.add_argument("--ring", required=True)
    parser.add_argument("--mpirun", required=True)
    parser.add_argument("--lldb-vscode", default="lldb-vscode-14")
    parser.add_argument("--work", default="/var/tmp", help="a directory every host sees (not under /tmp)")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
