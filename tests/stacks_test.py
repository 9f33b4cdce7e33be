#!/usr/bin/python3
"""Where every rank is (tools/stacks): the stacks of findings and of lldb in one form,
the call tree and its bounds, and take_stacks on a real job: mpi_hang's ranks wait in
two receives, a loop outside MPI and a barrier, each under a real lldb-server attached
to it, and the tool's tree shows each place with its ranks, the looping rank included;
then the same job under the agents, whose ports serve a debugger at any time, read
twice by the tool and once through the page's route, after the findings have come.

    stacks_test.py --mpirun MPIRUN --hang MPI_HANG --source MPI_HANG_SOURCE --trovik LIBTROVIK
                   [--lldb-server PATH] [--root INSTALLED_ROOT]
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(HERE, "support"))

from stacks import call_tree, frames  # noqa: E402
from waiting_program import free_port, listening  # noqa: E402
from process_tree import descendants, still_running  # noqa: E402

TAKE_STACKS = os.path.join(TOOLS, "stacks", "take_stacks")
RELEASE_RANKS = os.path.join(TOOLS, "release", "release_ranks")
STANDIN = os.path.join(TOOLS, "velmar_server.py")
RANK_VARIABLES = ("OMPI_", "PMI_", "PMIX_", "MPI_", "SLURM_", "HYDRA_")
ARGS = None


def raw(function, file="", line=0, module="", offset=0):
    return {"function": function, "file": file, "line": line, "module": module, "offset": offset}


class StackForms(unittest.TestCase):
    def test_a_findings_stack_reads_back_whole(self):
        cases = [
            ("", ()),
            ("MPI_Recv|wait_for_left,mpi_hang.c@15|main,mpi_hang.c@33",
             (("MPI_Recv", ""), ("wait_for_left", "mpi_hang.c@15"), ("main", "mpi_hang.c@33"))),
            ("ns%3A%3Await<int%2C%20long>(int),my%20file.cc@7|??,libx.so+0x1a2b",
             (("ns::wait<int, long>(int)", "my file.cc@7"), ("??", "libx.so+0x1a2b"))),
            ("run_%6Fperation,%64eadlock.c@3|caf%C3%A9|bad%FF", (("run_operation", "deadlock.c@3"), ("café", ""),
                                                                  ("bad\ufffd", ""))),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(frames.from_finding(text), expected)

    def test_lldbs_frames_are_cut_as_the_library_cuts_them(self):
        program = [raw("wait_for_right", "mpi_hang.c", 11, "mpi_hang"), raw("main", "mpi_hang.c", 31, "mpi_hang"),
                   raw("__libc_start_call_main", "", 0, "libc.so.6", 0x2724a), raw("_start", "", 0, "mpi_hang", 0x1071)]
        inside_mpi = [raw("opal_progress", module="libopen-pal.so.40", offset=0x1), raw("PMPI_Recv", module="libmpi.so.40"),
                      raw("MPI_Recv", "trovik.cc", 723, "libtrovik.so"),
                      raw("(anonymous namespace)::Trace::run<>()", "trovik.cc", 400, "libtrovik.so")]
        thread = [raw("__poll", "poll.c", 29, "libc.so.6"), raw("worker", "w.c", 5, "prog"),
                  raw("start_thread", "", 0, "libc.so.6", 0x8a3), raw("__clone3", "", 0, "libc.so.6", 0x10a)]
        cases = [
            ("blocked in MPI: from the call, named as the program called it, out to main",
             inside_mpi[:3] + program,
             (("MPI_Recv", ""), ("wait_for_right", "mpi_hang.c@11"), ("main", "mpi_hang.c@31"))),
            ("the library's inlined frames inside the call change nothing",
             inside_mpi[:2] + [inside_mpi[3], inside_mpi[2]] + program,
             (("MPI_Recv", ""), ("wait_for_right", "mpi_hang.c@11"), ("main", "mpi_hang.c@31"))),
            ("Fortran under MPICH: the binding the program called", [raw("MPI_Recv", module="libtrovik.so"),
              raw("mpi_recv_", module="libmpifort.so.12")] + [raw("MAIN__", "p.f90", 9, "p"), raw("main", "p.f90", 12, "p")],
             (("mpi_recv_", ""), ("MAIN__", "p.f90@9"), ("main", "p.f90@12"))),
            ("the library's helper that a Fortran entry point handed on to: by the call it serves",
             [raw("PMPI_Wait", module="libmpi.so.40"),
              raw("(anonymous namespace)::fortran_MPI_Wait(trovik::RealSymbol&, void*)", "intercept.h", 9,
                  "libtrovik.so"), raw("MAIN__", "p.f90", 49, "p"), raw("main", "p.f90", 13, "p")],
             (("MPI_Wait", ""), ("MAIN__", "p.f90@49"), ("main", "p.f90@13"))),
            ("a program whose main has no name: out to where the C runtime begins",
             [raw("MPI_Barrier", module="libtrovik.so"), raw("PyObject_Vectorcall", module="python3.11", offset=0x53a),
              raw("__libc_start_call_main", "libc_start_call_main.h", 58, "libc.so.6"),
              raw("__libc_start_main@@GLIBC_2.34", module="libc.so.6"), raw("_start", module="python3.11")],
             (("MPI_Barrier", ""), ("PyObject_Vectorcall", "python3.11+0x53a"))),
            ("outside MPI: every frame out to main", [raw("spin", "mpi_hang.c", 20, "mpi_hang")] + program,
             (("spin", "mpi_hang.c@20"), ("wait_for_right", "mpi_hang.c@11"), ("main", "mpi_hang.c@31"))),
            ("a thread of its own: out to its start, by module and offset without lines", thread,
             (("__poll", "poll.c@29"), ("worker", "w.c@5"), ("start_thread", "libc.so.6+0x8a3"),
              ("__clone3", "libc.so.6+0x10a"))),
            ("the interception library's own thread is none of the program's",
             [raw("pthread_cond_clockwait", module="libc.so.6"),
              raw("(anonymous namespace)::writer_main(void*)", "trovik.cc", 549, "libtrovik.so")] + thread[2:], None),
        ]
        for name, given, expected in cases:
            with self.subTest(name):
                self.assertEqual(frames.program_frames(given), expected)


def stack(text):
    return frames.from_finding(text)


class CallTree(unittest.TestCase):
    def test_ranks_group_by_prefix_smallest_first(self):
        barrier = stack("MPI_Barrier|main,hang.c@37")
        pairs = [(rank, barrier) for rank in list(range(3, 1024)) + list(range(2048, 4096))]
        pairs += [(0, stack("MPI_Recv|wait_for_right,hang.c@11|main,hang.c@31")),
                  (1, stack("MPI_Recv|wait_for_left,hang.c@15|main,hang.c@31")),
                  (2, stack("spin,hang.c@20|main,hang.c@31")),
                  # a second thread of rank 2, and a rank with no stack
                  (2, stack("epoll_wait,libc.so.6+0x10|start_thread,libc.so.6+0x8a3")), (5000, ())]
        tree = call_tree.build(pairs)
        self.assertEqual((tree["ranks"], tree["stacks"]), (3072, 3073))

        def shape(node):
            return (node["function"], node["where"], call_tree.ranges_text(node["ranks"]), node["count"],
                    [shape(child) for child in node["children"]])
        self.assertEqual([shape(root) for root in tree["roots"]], [
            ("start_thread", "libc.so.6+0x8a3", "2", 1, [("epoll_wait", "libc.so.6+0x10", "2", 1, [])]),
            ("main", "hang.c@31", "0-2", 3, [
                ("wait_for_right", "hang.c@11", "0", 1, [("MPI_Recv", "", "0", 1, [])]),
                ("wait_for_left", "hang.c@15", "1", 1, [("MPI_Recv", "", "1", 1, [])]),
                ("spin", "hang.c@20", "2", 1, [])]),
            ("main", "hang.c@37", "3-1023,2048-4095", 3069, [("MPI_Barrier", "", "3-1023,2048-4095", 3069, [])]),
        ])
        self.assertEqual(tree["roots"][1]["children"][2]["ends"], [[2, 2]])
        self.assertNotIn("ends", tree["roots"][1])
        text = call_tree.text(tree)
        self.assertEqual(text.splitlines()[0].split()[:2], ["start_thread", "libc.so.6+0x8a3"])
        self.assertIn("├─ wait_for_left  hang.c:15", text)
        self.assertRegex(text, r"\nmain  hang.c:37 +ranks 3-1023,2048-4095 \(3069\)\nMPI_Barrier$")

    def test_a_tree_of_many_branches_stays_bounded_and_counts_the_rest(self):
        # Every rank at a line of its own: far more branches than a node lists.
        pairs = [(rank, stack("MPI_Barrier|step,s.c@%d|main,s.c@1" % (100 + rank))) for rank in range(5000)]
        pairs += [(rank, stack("MPI_Barrier|step,s.c@99|main,s.c@1")) for rank in range(5000, 5100)]
        tree = call_tree.build(pairs)
        main = tree["roots"][0]
        self.assertEqual(main["count"], 5100)
        self.assertEqual(len(main["children"]), call_tree.MAX_CHILDREN)
        # The smallest half and the largest half; the ranks in between counted.
        self.assertEqual(main["children"][0]["where"], "s.c@100")
        self.assertEqual(main["children"][-1]["where"], "s.c@99")
        self.assertEqual(main["more"]["branches"], 5001 - call_tree.MAX_CHILDREN)
        self.assertEqual(main["more"]["count"] + sum(child["count"] for child in main["children"]), 5100)
        self.assertLess(len(json.dumps(tree)), 200_000)


def expected_stacks(hang_line):
    """The frames that each of mpi_hang's five ranks waits in, by rank, as frames.py gives
    them: `hang_line(marker)` is the line of mpi_hang.c that ends with the marker."""
    main = "mpi_hang.c@"
    expected = {
        0: [["MPI_Recv", ""], ["wait_for_right", main + str(hang_line("receive from the right"))],
            ["main", main + str(hang_line("rank 0"))]],
        1: [["MPI_Recv", ""], ["wait_for_left", main + str(hang_line("receive from the left"))],
            ["main", main + str(hang_line("rank 1"))]],
        2: [["spin", main + str(hang_line("the loop outside MPI"))], ["main", main + str(hang_line("rank 2"))]],
        3: [["MPI_Barrier", ""], ["main", main + str(hang_line("the barrier"))]],
    }
    expected[4] = expected[3]
    return expected


class TakeStacksOfAJob(unittest.TestCase):
    """take_stacks against mpi_hang's five ranks, each under a real lldb-server attached
    to it as the agent's is."""

    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        cls.job = subprocess.Popen([ARGS.mpirun, "--oversubscribe", "-np", "5", "-x", "LD_PRELOAD=" + ARGS.trovik,
                                    ARGS.hang], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   env=env, start_new_session=True)
        cls.servers = []
        try:
            for _ in range(5):
                line = cls.job.stdout.readline()
                if not line.startswith("rank "):
                    raise RuntimeError("mpi_hang did not start: %r" % line)
            cls.pids = cls.rank_pids()
        except BaseException:
            cls.tearDownClass()
            raise

    def serve(self):
        """A debugger server attached to each rank, for one session each: (rank, port)."""
        started = []
        for rank, pid in sorted(self.pids.items()):
            port = free_port()
            server = subprocess.Popen([ARGS.lldb_server, "g", "127.0.0.1:%d" % port, "--attach", str(pid)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.servers.append((rank, port, server))
            started.append((rank, port))
        deadline = time.monotonic() + 30
        while not all(listening(port) for _, port in started):
            self.assertLess(time.monotonic(), deadline, "the debugger servers did not listen")
            time.sleep(0.05)
        return started

    @classmethod
    def rank_pids(cls):
        """Each rank's pid, from the environment of the job's processes."""
        pids = {}
        deadline = time.monotonic() + 30
        while len(pids) < 5 and time.monotonic() < deadline:
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    if os.path.realpath("/proc/%s/exe" % entry) != os.path.realpath(ARGS.hang):
                        continue
                    with open("/proc/%s/environ" % entry, "rb") as source:
                        variables = dict(item.split(b"=", 1) for item in source.read().split(b"\0") if b"=" in item)
                except OSError:
                    continue
                if variables.get(b"OMPI_COMM_WORLD_RANK", b"").isdigit():
                    pids[int(variables[b"OMPI_COMM_WORLD_RANK"])] = int(entry)
            time.sleep(0.05)
        return pids

    @classmethod
    def tearDownClass(cls):
        for _, _, server in cls.servers:
            server.kill()
            server.wait()
        if cls.job.poll() is None:
            os.killpg(cls.job.pid, signal.SIGKILL)
        cls.job.wait()
        cls.job.stdout.close()

    def hang_line(self, marker):
        with open(ARGS.source) as source:
            for number, line in enumerate(source, start=1):
                if line.rstrip().endswith("/* %s */" % marker):
                    return number
        self.fail("no line of mpi_hang.c ends with /* %s */" % marker)

    def test_the_tree_shows_every_place_a_rank_waits_the_loop_included(self):
        gone = free_port()
        command = [sys.executable, TAKE_STACKS, "--program", ARGS.hang]
        done = subprocess.run(command + ["--json"] + ["--at=%d=127.0.0.1:%d" % served for served in self.serve()] +
                              ["--at=9=127.0.0.1:%d" % gone], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)  # rank 9's server is not there
        answer = json.loads(done.stdout)
        by_rank = {entry["rank"]: entry for entry in answer["ranks"]}
        self.assertEqual(by_rank[9]["stacks"], None)
        self.assertIn("refused", by_rank[9]["error"])
        for rank in range(5):
            with self.subTest(rank=rank):
                self.assertIsNone(by_rank[rank]["error"])
                self.assertLess(by_rank[rank]["stopped"], 1.0)
                # Open MPI's own threads are the rank's too; the library's thread is left out.
                self.assertGreater(by_rank[rank]["threads"], len(by_rank[rank]["stacks"]))

        expected = expected_stacks(self.hang_line)
        for rank, frames_expected in expected.items():
            with self.subTest(rank=rank):
                self.assertIn(frames_expected, by_rank[rank]["stacks"])

        # Again (the ranks ran on, where they were), the tree for a person: the program's
        # places, each with its ranks, smallest first.
        done = subprocess.run(command + ["--at=%d=127.0.0.1:%d" % served for served in self.serve()],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertTrue(lines[0].startswith("where 5 ranks are"), lines[0])
        program_lines = [line for line in lines if "mpi_hang.c" in line or line.strip() in ("MPI_Recv", "MPI_Barrier")]
        self.assertEqual([" ".join(line.split()) for line in program_lines], [
            "main mpi_hang.c:%d rank 0 (1)" % self.hang_line("rank 0"),
            "wait_for_right mpi_hang.c:%d" % self.hang_line("receive from the right"),
            "MPI_Recv",
            "main mpi_hang.c:%d rank 1 (1)" % self.hang_line("rank 1"),
            "wait_for_left mpi_hang.c:%d" % self.hang_line("receive from the left"),
            "MPI_Recv",
            "main mpi_hang.c:%d rank 2 (1)" % self.hang_line("rank 2"),
            "spin mpi_hang.c:%d" % self.hang_line("the loop outside MPI"),
            "main mpi_hang.c:%d ranks 3-4 (2)" % self.hang_line("the barrier"),
            "MPI_Barrier",
        ])
        self.assertRegex(lines[-1], r"^took the stacks of 5 of 5 ranks in [\d.]+ s; each rank stopped")


class TakeStacksUnderTheAgents(unittest.TestCase):
    """mpi_hang's five ranks under the agents, the real lldb-server and the stand-in,
    which requires the client certificate: once every rank has been let go and the
    findings of the four blocked ones have arrived, take_stacks (and the page's route)
    reads every rank's stacks through the rank's own port, twice, the looping rank
    included, and each rank runs on."""

    TASK = "hang_job"

    def setUp(self):
        if not ARGS.root:
            self.skipTest("--root names no installed root")
        self.scratch = tempfile.mkdtemp(prefix="stacks-agents-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.sessions = []
        self.addCleanup(self.end_everything)
        self.state = os.path.join(self.scratch, "state")
        self.start([sys.executable, STANDIN, "--state-dir", self.state, "--require-client-cert"], "standin.log")
        port_file = os.path.join(self.state, "port")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "the stand-in did not start")
            time.sleep(0.05)
        with open(port_file) as text:
            self.port = int(text.read())
        self.server = "https://127.0.0.1:%d" % self.port
        self.tls = ["--ca", os.path.join(self.state, "ca.crt"), "--cert", os.path.join(self.state, "client.crt"),
                    "--key", os.path.join(self.state, "client.key")]

    def start(self, command, log_name, env=None):
        log = open(os.path.join(self.scratch, log_name), "w")
        self.addCleanup(log.close)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True)
        self.sessions.append(process)
        return process

    def end_everything(self):
        """Every process started, and every one below it: the agents lead process groups
        of their own, which a signal to the launcher's session does not reach."""
        left = []
        for process in reversed(self.sessions):
            below = descendants(process.pid)
            for pid in [process.pid] + below:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.wait()
            left += still_running(below)
        self.assertEqual(left, [], "processes left running")

    def make_root(self):
        root = os.path.join(self.scratch, "root")
        for directory in ("bin", "lib", "zandrel"):
            os.makedirs(os.path.join(root, directory))
        shutil.copy2(os.path.join(ARGS.root, "bin", "agent"), os.path.join(root, "bin", "agent"))
        os.symlink(os.path.realpath(os.path.join(ARGS.root, "lib", "libhttps_client.so")),
                   os.path.join(root, "lib", "libhttps_client.so"))
        for name in ("libstdc++.so", "libtrovik.so"):
            if os.path.exists(os.path.join(ARGS.root, name)):
                os.symlink(os.path.realpath(os.path.join(ARGS.root, name)), os.path.join(root, name))
        os.symlink(os.path.realpath(ARGS.lldb_server), os.path.join(root, "lldb-server"))
        for name in ("ca.crt", "client.crt", "client.key"):
            shutil.copy(os.path.join(self.state, name), os.path.join(root, "zandrel", name))
        return root

    def task(self):
        context = ssl.create_default_context(cafile=os.path.join(self.state, "ca.crt"))
        context.load_cert_chain(os.path.join(self.state, "client.crt"), os.path.join(self.state, "client.key"))
        page = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=10)
        try:
            page.request("GET", "/view/state.json?task=" + self.TASK)
            return json.loads(page.getresponse().read())["task"], context
        finally:
            page.close()

    def hang_line(self, marker):
        return TakeStacksOfAJob.hang_line(self, marker)

    def test_every_ranks_stacks_through_its_own_port_at_any_time(self):
        root = self.make_root()
        env = {key: value for key, value in os.environ.items() if not key.startswith(RANK_VARIABLES)}
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        self.start([ARGS.mpirun, "--oversubscribe", "-np", "5", os.path.join(root, "bin", "agent"), "-a", "127.0.0.1",
                    "-p", str(self.port), "-n", self.TASK, "-t", "10", ARGS.hang], "mpirun.log", env=env)
        deadline = time.monotonic() + 60
        while True:
            task, _ = self.task()
            if task and sum(rank.get("port") is not None for rank in task["ranks"]) == 5:
                break
            self.assertLess(time.monotonic(), deadline, "the ranks were not all reported")
            time.sleep(0.5)
        release = subprocess.run([sys.executable, RELEASE_RANKS, "--server", self.server, "--task", self.TASK,
                                  "--wait", "30"] + self.tls, capture_output=True, text=True, timeout=120)
        self.assertEqual(release.returncode, 0, release.stdout + release.stderr)
        deadline = time.monotonic() + 60
        while self.task()[0]["findings"] < 4:
            self.assertLess(time.monotonic(), deadline, "the findings did not all arrive")
            time.sleep(0.5)

        expected = expected_stacks(self.hang_line)
        # Twice: a rank's port serves a debugger again once the last one has gone.
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                done = subprocess.run([sys.executable, TAKE_STACKS, "--program", ARGS.hang, "--server", self.server,
                                       "--task", self.TASK, "--json"] + self.tls,
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr)
                by_rank = {entry["rank"]: entry for entry in json.loads(done.stdout)["ranks"]}
                for rank, frames_expected in expected.items():
                    self.assertIn(frames_expected, by_rank[rank]["stacks"], by_rank[rank])
                    self.assertLess(by_rank[rank]["stopped"], 1.0)
                time.sleep(1.5)  # the port takes connections again a moment after a session

        # The page's button: the same through the stand-in, into the job view's tree, where the
        # looping rank now stands beside the findings' ranks.
        _, context = self.task()
        page = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=120)
        self.addCleanup(page.close)
        page.request("POST", "/view/stacks", body=json.dumps({"task": self.TASK, "program": ARGS.hang}).encode(),
                     headers={"Content-Type": "application/json", "Origin": self.server})
        answer = json.loads(page.getresponse().read())
        self.assertEqual((answer["taken"], answer["not_taken"]), ("0-4", []), answer)
        page.request("GET", "/view/tree.json?task=" + self.TASK)
        tree = json.loads(page.getresponse().read())
        self.assertEqual((tree["taken"], tree["tree"]["ranks"]), (5, 5))
        roots = {(root["function"], root["where"]): root for root in tree["tree"]["roots"]}
        spin = roots[tuple(expected[2][-1])]  # rank 2's main
        self.assertEqual((spin["ranks"], spin["children"][0]["function"]), ([[2, 2]], "spin"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--mpirun", default=shutil.which("mpirun"))
    parser.add_argument("--hang", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--trovik", required=True)
    parser.add_argument("--lldb-server", default=shutil.which("lldb-server"))
    parser.add_argument("--root", help="an installed root of the agent, for the job under the agents")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
