"""Letting ranks go by their debugger servers: the gdb-remote detach against the real
lldb-server (a waiting program let go runs on; a server that a debugger holds, or that
has ended, refuses and is left alone), the cases only a scripted server can produce
(no answer, a wrong answer), and the release_ranks command.

    python3 tests/release_ranks_test.py [--lldb-server PATH]

Every server listens on a free loopback port; every process started is ended (by pid or pidfd).
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(HERE, "support"))

from release import gdb_remote, ranks  # noqa: E402
from waiting_program import WaitingProgram, free_port, start_waiting  # noqa: E402

RELEASE_RANKS = os.path.join(TOOLS, "release", "release_ranks")
LLDB_SERVER = shutil.which("lldb-server")


class ScriptedServer:
    """A gdb-remote server for what lldb-server never does: `answers` maps a packet's
    payload to the raw bytes sent back (b"": close the connection; a packet not in it:
    say nothing, and keep the connection)."""

    def __init__(self, answers):
        self.answers = answers
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            pending = b""
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                pending += chunk
                while b"#" in pending and len(pending) >= pending.index(b"#") + 3:
                    payload = pending[pending.index(b"$") + 1:pending.index(b"#")]
                    pending = pending[pending.index(b"#") + 3:]
                    answer = self.answers.get(payload)
                    if answer is None:
                        time.sleep(5)
                        return
                    if answer == b"":
                        return
                    connection.sendall(answer)

    def close(self):
        self.listener.close()


class ReleaseCase(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="release-ranks-test-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def start_waiting_ranks(self, count):
        programs = start_waiting(LLDB_SERVER, [os.path.join(self.scratch, "ran%d" % n) for n in range(count)])
        for program in programs:
            self.addCleanup(program.end)
        return programs


class LetGo(ReleaseCase):
    def test_a_waiting_program_is_let_go_and_runs_on(self):
        program, = self.start_waiting_ranks(1)
        self.assertFalse(program.ran(0))
        outcome = gdb_remote.let_go("127.0.0.1", program.port, 10)
        self.assertEqual((outcome.result, outcome.pid), (gdb_remote.LET_GO, program.pid), outcome.detail)
        self.assertEqual(program.server.wait(timeout=10), 0)
        self.assertTrue(program.ran(), "the program did not run after the detach")

    def test_a_server_held_by_a_debugger_or_ended_refuses_and_is_left_alone(self):
        program, = self.start_waiting_ranks(1)
        debugger = socket.create_connection(("127.0.0.1", program.port), timeout=10)
        self.addCleanup(debugger.close)
        # The debugger's session is the server's one session: nobody else gets in.
        held = gdb_remote.let_go("127.0.0.1", program.port, 10)
        self.assertEqual(held.result, gdb_remote.REFUSED, held.detail)
        self.assertIn(gdb_remote.NOT_SERVED, held.detail)
        time.sleep(0.3)
        self.assertIsNone(program.server.poll(), "the held server ended")
        self.assertFalse(program.ran(0), "the held program ran")
        # The debugger lets it go; from then on the server is gone and refuses as well.
        debugger.sendall(gdb_remote.frame(b"D"))
        answer = b""
        while not (b"#" in answer and len(answer) >= answer.index(b"#") + 3):
            chunk = debugger.recv(100)
            self.assertTrue(chunk, "the server closed the debugger's connection")
            answer += chunk
        self.assertEqual(answer, b"+" + gdb_remote.frame(b"OK"))
        debugger.sendall(b"+")
        debugger.close()  # the server ends once its client has gone
        self.assertEqual(program.server.wait(timeout=10), 0)
        after = gdb_remote.let_go("127.0.0.1", program.port, 10)
        self.assertEqual(after.result, gdb_remote.REFUSED, after.detail)
        self.assertTrue(program.ran())

    def test_a_server_that_listens_later_is_waited_for_when_asked(self):
        port = free_port()
        outcomes = []
        waiter = threading.Thread(target=lambda: outcomes.append(gdb_remote.let_go("127.0.0.1", port, 10, wait=60)))
        waiter.start()
        time.sleep(0.5)
        program = WaitingProgram(LLDB_SERVER, os.path.join(self.scratch, "ran"), wait=False, port=port)
        self.addCleanup(program.end)
        waiter.join(90)
        self.assertEqual(outcomes[0].result, gdb_remote.LET_GO, outcomes[0].detail)
        self.assertTrue(program.ran())
        # Nobody comes: refused once the wait is over, not before.
        outcome = gdb_remote.let_go("127.0.0.1", free_port(), 10, wait=0.5)
        self.assertEqual(outcome.result, gdb_remote.REFUSED)
        self.assertGreaterEqual(outcome.seconds, 0.4)

    def test_servers_that_do_not_answer_as_lldb_server_does(self):
        ok = gdb_remote.frame(b"OK")
        info = gdb_remote.frame(b"pid:1f;parent-pid:1;")
        cases = [
            ("silent after the connect", {}, gdb_remote.NO_ANSWER, "no answer within"),
            ("silent at the detach", {b"QStartNoAckMode": b"+" + ok, b"qProcessInfo": info}, gdb_remote.NO_ANSWER,
             "no answer within"),
            ("an error for the detach", {b"QStartNoAckMode": b"+" + ok, b"qProcessInfo": info,
                                         b"D": gdb_remote.frame(b"E01")}, gdb_remote.FAILED, "detach answered"),
            ("a wrong checksum", {b"QStartNoAckMode": b"+$OK#00"}, gdb_remote.FAILED, "wrong checksum"),
            ("no acknowledgement", {b"QStartNoAckMode": ok}, gdb_remote.FAILED, "no acknowledgement"),
            ("closed before any answer", {b"QStartNoAckMode": b""}, gdb_remote.REFUSED,
             "closed before any answer"),
            ("closed after an answer", {b"QStartNoAckMode": b"+" + ok, b"qProcessInfo": b""}, gdb_remote.FAILED,
             "closed the connection"),
        ]
        for what, answers, result, detail in cases:
            with self.subTest(what):
                server = ScriptedServer(answers)
                self.addCleanup(server.close)
                outcome = gdb_remote.let_go("127.0.0.1", server.port, 0.5)
                self.assertEqual(outcome.result, result, outcome.detail)
                self.assertIn(detail, outcome.detail)

    def test_a_connection_reset_while_connecting_is_a_refusal(self):
        # What a second connection to a server that has just accepted its debugger may get
        # on a busy node: reset before connect() returns. Only a fake connect makes it sure.
        with mock.patch.object(gdb_remote.socket, "create_connection",
                               side_effect=ConnectionResetError(104, "Connection reset by peer")):
            outcome = gdb_remote.let_go("127.0.0.1", free_port(), 0.5)
        self.assertEqual(outcome.result, gdb_remote.REFUSED, outcome.detail)
        self.assertIn(gdb_remote.NOT_SERVED, outcome.detail)

    def test_many_at_once_each_with_its_own_outcome(self):
        waiting = self.start_waiting_ranks(3)
        targets = [ranks.Target(n, "127.0.0.1", program.port) for n, program in enumerate(waiting)]
        targets.append(ranks.Target(3, "127.0.0.1", free_port()))  # nobody listens: refused
        targets.append(ranks.Target(4, skipped="no status yet"))
        results = ranks.let_go(targets, timeout=10)
        self.assertEqual([(t.rank, o.result if o else None) for t, o in results],
                         [(0, gdb_remote.LET_GO), (1, gdb_remote.LET_GO), (2, gdb_remote.LET_GO),
                          (3, gdb_remote.REFUSED), (4, None)])
        self.assertEqual([o.pid for _, o in results[:3]], [program.pid for program in waiting])
        for program in waiting:
            self.assertTrue(program.ran(), program.marker)


class ChoosingRanks(unittest.TestCase):
    def test_the_ranks_of_a_task_as_the_job_view_gives_them(self):
        task = {"ranks": [
            {"rank": 0, "status": "running", "host": "10.0.0.1", "port": "10000"},
            {"rank": 1, "status": "failed", "msg": "no free port", "host": "10.0.0.1", "port": None},
            {"rank": 2, "status": "unreported", "host": None, "port": None},
            {"rank": 3, "status": "running", "host": "fd00::3", "port": "10040"},
            {"rank": 4, "status": "running", "host": "10.0.0.2", "port": "10040; rm"},
        ], "unreported": {"ranges": [[5, 6]], "other": ["x"]}}
        targets = ranks.targets_of_task(task)
        self.assertEqual([(t.rank, t.address, t.skipped) for t in targets], [
            (0, "10.0.0.1:10000", ""),
            (1, None, "its status is failed: no free port"),
            (2, None, "no status yet"),
            (3, "[fd00::3]:10040", ""),
            (4, None, "no address a debugger can reach (host 10.0.0.2, port 10040; rm)"),
            (5, None, "no status yet"),
            (6, None, "no status yet"),
            ("x", None, "no status yet"),
        ])
        cases = [
            (None, None, [0, 1, 2, 3, 4, 5, 6, "x"]),
            (None, {0, 3}, [1, 2, 4, 5, 6, "x"]),
            ({3, 6, 9}, None, [3, 6, 9]),
        ]
        for only, all_but, expected in cases:
            with self.subTest(only=only, all_but=all_but):
                chosen = ranks.choose(targets, only=only, all_but=all_but)
                self.assertEqual([t.rank for t in chosen], expected)
        self.assertEqual(ranks.choose(targets, only={9})[0].skipped, "the task has no such rank")

    def test_given_addresses(self):
        self.assertEqual(ranks.parse_given("3=10.0.0.2:10040").address, "10.0.0.2:10040")
        self.assertEqual(ranks.parse_given("3=[fd00::2]:10040").address, "[fd00::2]:10040")
        for text in ("3=node1:10040", "x=10.0.0.2:1", "3=10.0.0.2", "3=10.0.0.2:0", "10.0.0.2:10040"):
            with self.subTest(text):
                with self.assertRaises(ValueError):
                    ranks.parse_given(text)


class ReleaseRanksCommand(ReleaseCase):
    def run_command(self, *args):
        return subprocess.run([sys.executable, RELEASE_RANKS, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def test_all_but_the_chosen_ones(self):
        waiting = self.start_waiting_ranks(3)
        nobody = free_port()
        given = ["--at=%d=127.0.0.1:%d" % (n, program.port) for n, program in enumerate(waiting)]
        done = self.run_command(*given, "--at=3=127.0.0.1:%d" % nobody, "--all-but", "1", "--verbose")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        # Bare lldb-servers, with no agent to keep their ports: not attachable again.
        self.assertEqual(lines[:3], [
            "rank 0 (127.0.0.1:%d): let go (pid %d), not attachable again" % (waiting[0].port, waiting[0].pid),
            "rank 2 (127.0.0.1:%d): let go (pid %d), not attachable again" % (waiting[2].port, waiting[2].pid),
            "rank 3 (127.0.0.1:%d): refused, %s" % (nobody, gdb_remote.NOT_SERVED)])
        self.assertRegex(lines[3], r"^let go 2 of 3 ranks in \d+\.\d\d s: 0, 2 \(kept back: 1\)$")
        self.assertEqual(lines[4], "attachable again: none (not: 0, 2, their ports are gone)")
        self.assertTrue(waiting[0].ran() and waiting[2].ran())
        # The rank kept back still waits: its server takes the next session.
        self.assertFalse(waiting[1].ran(0))
        again = self.run_command(given[1])
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertRegex(again.stdout, r"\nlet go 1 of 1 rank in \d+\.\d\d s: 1\nattachable again: none \(not: 1, "
                                       r"their ports are gone\)\n$")
        self.assertTrue(waiting[1].ran())

    def test_usage_errors(self):
        cases = [
            (["--at", "1=somewhere:10000"], "not RANK=HOST:PORT"),
            (["--at", "1=127.0.0.1:10000", "--all-but", "3-1"], "a range that goes down"),
            (["--server", "https://127.0.0.1:1"], "--server needs --task"),
            (["--at", "1=127.0.0.1:10000", "--only", "1", "--all-but", "2"], "not allowed with"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = self.run_command(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
        unreachable = self.run_command("--server", "https://127.0.0.1:%d" % free_port(), "--task", "t")
        self.assertEqual(unreachable.returncode, 1)
        self.assertIn("cannot read the task from", unreachable.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--lldb-server", default=LLDB_SERVER)
    args, rest = parser.parse_known_args()
    LLDB_SERVER = args.lldb_server
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
