#!/usr/bin/python3
"""Where every rank is (tools/stacks): the stacks of findings and of lldb in one form,
the call tree and its bounds, and take_stacks on a real job: mpi_hang's ranks wait in
two receives, a loop outside MPI and a barrier, each under a real lldb-server attached
to it, and the tool's tree shows each place with its ranks, the looping rank included.

    stacks_test.py --mpirun MPIRUN --hang MPI_HANG --source MPI_HANG_SOURCE --trovik LIBTROVIK [--lldb-server PATH]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(HERE, "support"))

from stacks import call_tree, frames  # noqa: E402
from waiting_program import free_port, listening  # noqa: E402

TAKE_STACKS = os.path.join(TOOLS, "stacks", "take_stacks")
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

        main = "mpi_hang.c@"
        expected = {
            0: [["MPI_Recv", ""], ["wait_for_right", main + str(self.hang_line("receive from the right"))],
                ["main", main + str(self.hang_line("rank 0"))]],
            1: [["MPI_Recv", ""], ["wait_for_left", main + str(self.hang_line("receive from the left"))],
                ["main", main + str(self.hang_line("rank 1"))]],
            2: [["spin", main + str(self.hang_line("the loop outside MPI"))], ["main", main + str(self.hang_line("rank 2"))]],
            3: [["MPI_Barrier", ""], ["main", main + str(self.hang_line("the barrier"))]],
        }
        expected[4] = expected[3]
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--mpirun", default=shutil.which("mpirun"))
    parser.add_argument("--hang", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--trovik", required=True)
    parser.add_argument("--lldb-server", default=shutil.which("lldb-server"))
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
