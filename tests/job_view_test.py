"""The job view's data without a browser: what the stand-in makes of the posts it
receives (tasks, hosts, node masters, newest status, traces, bodies it cannot read),
what a page that is up to date is sent (only what changed), the wait-for graph of
deadlock findings and its bounded form for the page, the timeline's rows at any size,
the attach commands and VS Code configurations, and the page's routes on a real
stand-in over TLS on loopback (letting ranks go with programs waiting under the real
lldb-server).

    python3 tests/job_view_test.py [--lldb-server PATH]
"""

import argparse
import http.client
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(HERE, "support"))

from job_view import attach, model, wait_for  # noqa: E402
from job_view import timeline as timeline_rows  # noqa: E402
from release import gdb_remote  # noqa: E402
from waiting_program import free_port, start_waiting  # noqa: E402

LLDB_SERVER = shutil.which("lldb-server")

STANDIN = os.path.join(TOOLS, "velmar_server.py")
BASE = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"


def status_body(task, *records):
    return json.dumps({"task_name": task, "rank_info_list": [
        {"port": port, "rank": rank, "pid": pid, "status": code, "msg": msg} for rank, port, pid, code, msg in records]})


def trace_body(task, *records):
    return json.dumps({"task_name": task, "group_info_list": list(records)})


def probe_body(task):
    return json.dumps({"task_name": task, "group_info_list": ""})


def finding(rank, call, comm="MPI_COMM_WORLD", **items):
    record = {"rank": str(rank), "call": call, "comm": comm, "start": "1797320806.101223", "waited": "10.180"}
    record.update(items)
    return record


class FakeClock:
    def __init__(self):
        self.now = 1797320800.0

    def __call__(self):
        self.now += 0.5
        return self.now


def page_json(value):
    """`value` as the page gets it; whatever was posted, the page's data is strict JSON."""
    return json.loads(json.dumps(value, allow_nan=False))


class ViewCase(unittest.TestCase):
    def setUp(self):
        # A monotonic clock that moves on 10 s at each reading: the graph is made anew whenever asked.
        self.view = model.JobView(clock=FakeClock(), monotonic=itertools.count(step=10).__next__)
        self.posted = []

    def post(self, name, body, connection, host="127.0.0.1"):
        post = (name, body if isinstance(body, str) else json.dumps(body), connection, host,
                BASE + (name or "elsewhere") + "/")
        self.posted.append(post)
        self.view.add_post(*post)

    def snapshot(self, name=None, since=None, graph=None):
        return page_json(self.view.snapshot(name, since, graph))

    def task(self, name=None):
        return self.snapshot(name)["task"]

    def timeline(self, name, ranks=None, window=None, buckets=100):
        return page_json(self.view.timeline(name, ranks, window, buckets))

    def ranks(self, name=None):
        """Every rank of a task, those without a status as the page makes them."""
        task = self.task(name)
        ranks = {rank["rank"]: rank for rank in task["ranks"]}
        unreported = [rank for first, last in task["unreported"]["ranges"] for rank in range(first, last + 1)]
        for rank in unreported + task["unreported"]["other"]:
            self.assertNotIn(rank, ranks)
            ranks[rank] = {"rank": rank, "status": model.UNREPORTED}
        return ranks


class TasksAndRanks(ViewCase):
    def test_posts_are_grouped_by_task_and_findings_follow_their_connection(self):
        # Two node masters of two jobs, each on a connection of its own.
        self.post("group_info", probe_body("alpha"), 1, "10.0.0.1")
        self.post("rank_info", status_body("alpha", (0, 10000, 100, 1, "")), 1, "10.0.0.1")
        self.post("group_info", probe_body("beta"), 2, "10.0.0.2")
        self.post("rank_info", status_body("beta", (0, 10000, 200, 1, ""), (1, 10040, 201, 1, "")), 2, "10.0.0.2")
        self.post("deadlock", [finding(0, "MPI_Recv", peer="1", tag="5")], 1, "10.0.0.1")
        self.post("deadlock", [finding(1, "MPI_Barrier")], 2, "10.0.0.2")
        # A node master that reconnected: its new connection names no task, its host does.
        self.post("deadlock", [finding(0, "MPI_Barrier")], 3, "10.0.0.2")
        # Findings from a host and connection never heard of.
        self.post("deadlock", [finding(7, "MPI_Recv", peer="3")], 4, "10.9.9.9")

        snapshot = self.snapshot()
        self.assertEqual([t["name"] for t in snapshot["tasks"]], ["alpha", "beta", ""])
        self.assertEqual(sorted(self.ranks("alpha")), [0])
        self.assertEqual(sorted(self.ranks("beta")), [0, 1])
        self.assertEqual([(f["rank"], f["call"]) for f in self.task("alpha")["listed_findings"]], [(0, "MPI_Recv")])
        self.assertEqual([(f["rank"], f["call"]) for f in self.task("beta")["listed_findings"]],
                         [(0, "MPI_Barrier"), (1, "MPI_Barrier")])
        unattributed = self.task("")
        self.assertEqual([(f["rank"], f["host"]) for f in unattributed["listed_findings"]], [(7, "10.9.9.9")])
        self.assertEqual(self.ranks("")[7]["status"], model.UNREPORTED)

    def test_the_task_shown_is_the_one_asked_for_else_the_one_heard_from_last(self):
        self.assertIsNone(self.snapshot()["task"])
        self.assertEqual(self.snapshot()["tasks"], [])
        self.post("rank_info", status_body("alpha", (0, 10000, 1, 1, "")), 1)
        self.post("rank_info", status_body("beta", (0, 10000, 2, 1, "")), 2)
        self.assertEqual(self.snapshot()["task"]["name"], "beta")
        self.assertEqual(self.snapshot("alpha")["task"]["name"], "alpha")
        self.assertEqual(self.snapshot("no such task")["task"]["name"], "beta")

    def test_host_and_debugger_address_come_from_the_connection_that_carried_the_status(self):
        cases = [
            ("10.1.2.3", "10.1.2.3", "10.1.2.3:10040"),
            ("fd00::5", "fd00::5", "[fd00::5]:10040"),
            ("::ffff:192.168.7.1", "192.168.7.1", "192.168.7.1:10040"),
        ]
        for connection, (peer, host, gdb_remote) in enumerate(cases, start=1):
            with self.subTest(peer=peer):
                task = "job%d" % connection
                self.post("rank_info", status_body(task, (3, 10040, 55, 1, "")), connection, peer)
                rank = self.ranks(task)[3]
                self.assertEqual((rank["host"], rank["port"], rank["pid"], rank["gdb_remote"]),
                                 (host, "10040", "55", gdb_remote))

    def test_the_node_master_is_the_first_status_after_the_probe(self):
        self.post("group_info", probe_body("job"), 1, "10.0.0.1")
        self.post("rank_info", status_body("job", (4, 10000, 40, 1, "")), 1, "10.0.0.1")
        self.post("rank_info", status_body("job", (5, 10040, 50, 1, ""), (6, 10080, 60, 1, "")), 1, "10.0.0.1")
        # The same node master after a reconnect: no probe, a batch that repeats rank 5.
        self.post("rank_info", status_body("job", (7, 10120, 70, 1, ""), (5, 10040, 51, 1, "")), 2, "10.0.0.1")
        # A connection whose poster cannot be told: no probe, ranks never seen.
        self.post("rank_info", status_body("job", (9, 10000, 90, 1, ""), (10, 10040, 91, 1, "")), 3, "10.0.0.3")
        # A probe followed by a batch of several: no own report to go by.
        self.post("group_info", probe_body("job"), 4, "10.0.0.4")
        self.post("rank_info", status_body("job", (11, 10000, 92, 1, ""), (12, 10040, 93, 1, "")), 4, "10.0.0.4")
        masters = {rank: status["node_master"] for rank, status in self.ranks("job").items()}
        self.assertEqual(masters, {4: 4, 5: 4, 6: 4, 7: 4, 9: None, 10: None, 11: None, 12: None})

    def test_a_rank_reported_again_shows_its_newest_status(self):
        self.post("rank_info", status_body("job", (0, 10000, 1, 1, "")), 1, "10.0.0.1")
        self.post("rank_info", status_body("job", (0, "", 2, 2, "no free port in 10000-10039")), 2, "10.0.0.2")
        rank = self.ranks("job")[0]
        self.assertEqual((rank["status"], rank["msg"], rank["port"], rank["gdb_remote"], rank["pid"], rank["host"],
                          rank["reports"]),
                         ("failed", "no free port in 10000-10039", None, None, "2", "10.0.0.2", 2))
        self.post("rank_info", status_body("job", (0, 10001, 3, 1, "")), 3, "10.0.0.3")
        rank = self.ranks("job")[0]
        self.assertEqual((rank["status"], rank["gdb_remote"], rank["reports"]),
                         ("running", "10.0.0.3:10001", 3))

    def test_each_ranks_state_through_its_life_and_a_batch_newest_first(self):
        held, attachable = model.HELD, model.ATTACHABLE
        ended = "The rank's program (pid 4711) exited with status %d."
        # One node master's batch: the newest record of a rank first.
        self.post("rank_info", status_body("job", (1, 10040, 2, 1, attachable), (1, 10040, 2, 1, held),
                                           (1, 10040, 2, 1, ""), (0, 10000, 1, 1, "")), 1)
        cases = [
            ([], {0: ("waiting", "running", "127.0.0.1:10000"), 1: ("attachable", "running", "127.0.0.1:10040")}),
            ([(0, 10000, 1, 1, held)], {0: ("held", "running", None)}),
            ([(0, 10000, 1, 1, attachable)], {0: ("attachable", "running", "127.0.0.1:10000")}),
            ([(0, "", 1, 2, ended % 0)], {0: ("ended", "ended", None)}),
            ([(1, "", 2, 2, ended % 3)], {1: ("ended", "failed", None)}),
            ([(1, "", 2, 2, "lldb-server exiting...\n")], {1: ("failed", "failed", None)}),
            ([(1, "", 2, 2, "The rank's program (pid 4711) was killed by signal 9 (Killed), by its agent as the job "
                            "was ending.")], {1: ("ended", "ended", None)}),
        ]
        for records, expected in cases:
            with self.subTest(records=records):
                if records:
                    self.post("rank_info", status_body("job", *records), 1)
                ranks = self.ranks("job")
                for rank, (state, kind, gdb_remote_address) in expected.items():
                    self.assertEqual((ranks[rank]["state"], model.status_class(ranks[rank]), ranks[rank]["gdb_remote"]),
                                     (state, kind, gdb_remote_address))
        self.assertEqual(self.ranks("job")[0]["end"], {"pid": 4711, "exit_status": 0, "by_agent": False,
                                                       "clean": True})
        self.assertEqual(self.ranks("job")[1]["end"], {"pid": 4711, "signal": 9, "signal_name": "Killed",
                                                       "by_agent": True, "clean": True})
        self.assertEqual(self.task("job")["counts"], {"ranks": 2, "running": 0, "failed": 0, "ended": 2,
                                                      "unreported": 0})

    def test_statuses_of_every_kind(self):
        self.post("rank_info", json.dumps({"task_name": "job", "rank_info_list": [
            {"port": 10000, "rank": 0, "pid": 1, "status": 1, "msg": ""},
            {"port": "", "rank": 1, "pid": 2, "status": 2, "msg": "lldb-server: not found"},
            {"port": 10080, "rank": "2", "pid": 3, "status": 7, "msg": "odd"},
            {"port": "", "rank": None, "pid": 4, "status": 2, "msg": "failed to get global rank"},
            {"port": 10120, "rank": 3, "pid": 5, "status": True, "msg": ""},
            {"rank": 4},
            # A port that is no port never becomes part of a debugger's command.
            {"port": '10000 -o "platform shell touch /tmp/x"', "rank": 5, "pid": 6, "status": 1, "msg": ""},
            {"port": 70000, "rank": 6, "pid": 7, "status": 1, "msg": ""},
            {"port": "10200", "rank": 7, "pid": 8, "status": 1, "msg": ""},
        ]}), 1)
        ranks = self.ranks("job")
        self.assertEqual({r: (s["status"], s["port"], s["gdb_remote"]) for r, s in ranks.items()}, {
            0: ("running", "10000", "127.0.0.1:10000"),
            1: ("failed", None, None),
            2: ("status 7", "10080", None),
            3: ("status true", "10120", None),
            4: ("status missing", None, None),
            5: ("running", '10000 -o "platform shell touch /tmp/x"', None),
            6: ("running", "70000", None),
            7: ("running", "10200", "127.0.0.1:10200"),
        })
        self.assertEqual([(s["msg"], s["pid"]) for s in self.task("job")["unnumbered"]],
                         [("failed to get global rank", "4")])


class BodiesNotUnderstood(ViewCase):
    def test_no_body_breaks_the_view_and_each_is_listed_with_its_reason(self):
        cases = [
            ("rank_info", "this is not json", "not JSON"),
            ("rank_info", "[" * 200000 + "]" * 200000, "not JSON"),
            ("group_info", '{"task_name": "job", "group_info_list": [NaN]}', "not JSON"),
            ("deadlock", "[1e999]", "not JSON"),
            ("rank_info", '{"task_name": "job", "rank_info_list": [{"rank": %s}]}' % ("9" * 5000), "not JSON"),
            ("rank_info", '{"task_name": "job", "rank_info_list": {"rank": 0}}', "needs a list"),
            ("rank_info", '"just a string"', "needs a list"),
            ("rank_info", '{"rank_info_list": [{"rank": 0, "port": 1, "status": 1}]}', "without a task_name"),
            ("rank_info", '{"task_name": "job", "rank_info_list": [3, {"rank": 1, "status": 1, "port": 2}]}',
             "not JSON objects"),
            ("group_info", '{"task_name": "job", "group_info_list": 5}', "need a list"),
            ("group_info", '{"task_name": "job", "group_info_list": [{"operation": "MPI_Send"}, 4]}',
             "2 trace records without a rank"),
            ("deadlock", '{"rank": "0", "call": "MPI_Recv"}', "need a JSON list"),
            ("deadlock", '[{"call": "MPI_Recv"}, "x"]', "2 deadlock findings without a rank"),
            (None, '{"task_name": "job"}', "a path the agent does not post to"),
        ]
        for connection, (name, body, reason) in enumerate(cases, start=1):
            with self.subTest(name=name, body=body[:60]):
                before = self.view.version
                self.post(name, body, connection)
                self.assertGreater(self.view.version, before)
                note = self.snapshot()["unread"][-1]
                self.assertIn(reason, note["reason"])
                self.assertEqual((note["connection"], note["length"], note["body"]),
                                 (connection, len(body), body[:model.EXCERPT_CHARS]))
                for task in self.snapshot()["tasks"]:
                    self.timeline(task["name"])
        # What could be read of those bodies was used.
        self.assertEqual(sorted(self.ranks("job")), [1])

    def test_the_list_keeps_the_newest_only(self):
        for number in range(model.UNREAD_KEEP + 5):
            self.post("deadlock", "garbage %d" % number, 1)
        unread = self.snapshot()["unread"]
        self.assertEqual(len(unread), model.UNREAD_KEEP)
        self.assertEqual(unread[-1]["body"], "garbage %d" % (model.UNREAD_KEEP + 4))


class Traces(ViewCase):
    def record(self, rank, operation, start, duration="10.5", **items):
        record = {"operation": operation, "rank": str(rank), "comm": "MPI_COMM_WORLD", "start": str(start),
                  "duration_us": duration}
        record.update(items)
        return record

    def test_traces_per_rank_with_the_dropped_counts_added_up(self):
        self.post("group_info", probe_body("job"), 1)
        self.post("group_info", trace_body("job",
                                           self.record(0, "MPI_Init", 100.0, "2000000"),
                                           self.record(1, "MPI_Init", 100.5, "1500000"),
                                           self.record(0, "MPI_Send", 102.0, peer="1", tag="17", dropped="5"),
                                           self.record(1, "MPI_Recv", 102.0, peer="0", tag="17")), 1)
        self.post("group_info", trace_body("job",
                                           self.record(0, "MPI_Barrier", 103.0, dropped="65900"),
                                           {"operation": "MPI_Finalize", "rank": "1", "start": "soon"}), 1)
        timeline = self.timeline("job")
        self.assertEqual(timeline["mode"], "ranks")
        traces = {row["rank"]: row for row in timeline["rows"]}
        self.assertEqual({r: (t["received"], t["dropped"], [c[2] for c in t["calls"]]) for r, t in traces.items()},
                         {0: (3, 65905, ["MPI_Init", "MPI_Send", "MPI_Barrier"]),
                          1: (3, 0, ["MPI_Init", "MPI_Recv"])})
        self.assertEqual(traces[0]["calls"][1], [102.0, 10.5, "MPI_Send", "1", "17", "MPI_COMM_WORLD"])
        summary = self.task("job")["traces"]
        self.assertEqual((summary["records"], summary["dropped"], summary["ranks"], summary["first"], summary["last"]),
                         (6, 65905, 2, 100.0, 103.0 + 10.5e-6))
        # Ranks known from traces only are listed, without a status.
        self.assertEqual({r: s["status"] for r, s in self.ranks("job").items()},
                         {0: model.UNREPORTED, 1: model.UNREPORTED})
        # Records that say nothing of when leave the task's span unknown (and its JSON valid).
        self.post("group_info", trace_body("timeless", {"operation": "MPI_Send", "rank": "0"}), 2)
        self.assertEqual((self.task("timeless")["traces"]["first"], self.timeline("timeless")["rows"][0]["calls"]),
                         (None, []))

    def test_each_rank_keeps_its_newest_calls_within_a_bound_for_the_whole_task(self):
        with mock.patch.object(model, "TRACE_TASK_KEEP", 1000):
            for start in range(model.TRACE_KEEP + 50):
                self.post("group_info", trace_body("big", self.record(0, "MPI_Send", 1000.0 + start),
                                                   self.record(1, "MPI_Recv", 1000.0 + start)), 1)
            self.assertEqual(self.task("big")["traces"]["kept"], 2 * model.TRACE_KEEP)
            # Six hundred more ranks of ten calls each: far more than the task may keep.
            for first in range(2, 602, 100):
                self.post("group_info", trace_body("big", *(self.record(rank, "MPI_Barrier", 2000.0 + n)
                                                            for rank in range(first, first + 100) for n in range(10))), 1)
            summary = self.task("big")["traces"]
            self.assertLessEqual(summary["kept"], 1000)
            self.assertEqual((summary["ranks"], summary["records"]), (602, 2 * (model.TRACE_KEEP + 50) + 6000))
            rows = {row["rank"]: row for row in self.timeline("big", ranks=(0, 2))["rows"]}
            for rank, (received, newest) in {0: (model.TRACE_KEEP + 50, 1000.0 + model.TRACE_KEEP + 49),
                                             2: (10, 2009.0)}.items():
                with self.subTest(rank=rank):
                    row = rows[rank]
                    self.assertEqual((row["received"], row["kept"], row["calls"][-1][0]), (received, len(row["calls"]), newest))
                    self.assertGreaterEqual(row["kept"], 1)


class WhatAPageIsSent(ViewCase):
    """A page that holds the state of one version is sent what changed since, and the
    events stream tells it when its own task changed."""

    def setUp(self):
        super().setUp()
        self.post_job()

    def post_job(self):
        self.post("group_info", probe_body("job"), 1)
        self.post("rank_info", status_body("job", *((rank, 10000 + rank, 100 + rank, 1, "") for rank in range(50))), 1)
        self.post("deadlock", [finding(0, "MPI_Recv", peer="1")], 1)

    def test_the_first_answer_is_whole_and_each_later_one_only_what_changed(self):
        first = self.snapshot("job")
        self.assertTrue(first["task"]["full"])
        self.assertEqual((len(first["task"]["ranks"]), first["task"]["counts"]),
                         (50, {"ranks": 50, "running": 50, "failed": 0, "ended": 0, "unreported": 0}))
        self.assertIn("unread", first)
        self.assertIn("wait_for", first["task"])
        cases = [
            ("nothing", [], [], False, False),
            ("a rank that failed", [("rank_info", status_body("job", (7, "", 107, 2, "lost")))], [7], False, False),
            ("traces of known ranks", [("group_info", trace_body("job", {"rank": "3", "operation": "MPI_Send",
                                                                         "start": "5.0"}))], [], False, False),
            ("a rank known from its traces", [("group_info", trace_body("job", {"rank": "60", "operation": "MPI_Send",
                                                                               "start": "5.0"}))], [60], True, False),
            ("a finding", [("deadlock", [finding(1, "MPI_Recv", peer="0")])], [], True, False),
            ("a body not understood", [("deadlock", "{")], [], False, True),
            ("two statuses of one rank", [("rank_info", status_body("job", (9, 10009, 1, 1, ""))),
                                          ("rank_info", status_body("job", (9, 10009, 2, 1, "")))], [9], False, False),
        ]
        since = first["version"]
        held = first["task"]["wait_for_version"]
        for what, posts, ranks, graph, unread in cases:
            with self.subTest(what):
                for name, body in posts:
                    self.post(name, body, 1)
                answer = self.snapshot("job", since, held)
                task = answer["task"]
                self.assertFalse(task["full"])
                self.assertEqual([rank["rank"] for rank in task["ranks"]] +
                                 [rank for first, last in task["unreported"]["ranges"] for rank in range(first, last + 1)],
                                 ranks)
                self.assertEqual("wait_for" in task, graph)
                self.assertEqual("unread" in answer, unread)
                since = answer["version"]
                held = task.get("wait_for_version", held)
        # What was sent adds up to the whole.
        whole = self.task("job")
        self.assertEqual((whole["counts"]["ranks"], whole["counts"]["failed"], whole["wait_for"]["cycles"]),
                         (51, 1, [{"ranges": [[0, 1]], "count": 2}]))
        self.assertEqual(self.ranks("job")[9]["pid"], "2")

    def test_an_answer_for_another_task_or_another_run_is_whole(self):
        self.post("rank_info", status_body("other", (0, 10000, 1, 1, "")), 2)
        version = self.snapshot("job")["version"]
        for what, name, since in [("another task's version", "other", version - 1),
                                  ("a version this stand-in has not reached", "job", version + 1000)]:
            with self.subTest(what):
                task = self.snapshot(name, since)["task"]
                self.assertTrue(task["full"])
                self.assertEqual(len(self.ranks(name)), task["counts"]["ranks"])

    def test_each_task_has_a_version_of_its_own(self):
        self.post("rank_info", status_body("other", (0, 10000, 1, 1, "")), 2)
        before = self.view.versions()
        self.post("group_info", trace_body("other", {"rank": "0", "operation": "MPI_Send", "start": "5.0"}), 2)
        after = self.view.versions()
        self.assertEqual(after["tasks"]["job"], before["tasks"]["job"])
        self.assertGreater(after["tasks"]["other"], before["tasks"]["other"])
        self.assertEqual(after["summary"], before["summary"], "traces change no count of the tabs")
        self.post("rank_info", status_body("other", (0, "", 1, 2, "gone")), 2)
        self.assertGreater(self.view.versions()["summary"], after["summary"])

    def test_a_large_graph_of_findings_that_keep_coming_is_made_at_most_every_second_until_they_stop(self):
        seconds = [0.0]
        self.view = model.JobView(clock=FakeClock(), monotonic=lambda: seconds[0])
        self.enterContext(mock.patch.object(model, "GRAPH_CHEAP_FINDINGS", 1))
        self.post_job()
        first = self.snapshot("job")
        since, held = first["version"], first["task"]["wait_for_version"]
        seconds[0] = 0.5
        self.post("deadlock", [finding(1, "MPI_Recv", peer="0")], 1)
        seconds[0] = 0.6
        task = self.snapshot("job", since, held)["task"]
        self.assertNotIn("wait_for", task)
        self.assertGreater(task["graph_version"], held, "the page learns that its graph is older than the findings")
        # Once the findings have stopped for a moment, the graph is made at once.
        seconds[0] = 0.5 + model.GRAPH_QUIET_SECONDS
        task = self.snapshot("job", since, held)["task"]
        self.assertEqual((task["wait_for"]["cycles"], task["wait_for_version"]),
                         ([{"ranges": [[0, 1]], "count": 2}], task["graph_version"]))


class WaitForGraph(unittest.TestCase):
    def graph(self, findings, world):
        return wait_for.build({int(f["rank"]): f for f in findings}, world)

    def roles(self, graph):
        return {node["rank"]: node["role"] for node in graph["nodes"]}

    def test_roles_and_cycles(self):
        cases = [
            ("the ring's deadlock: 0 and 1 receive first, 2 and 3 in the barrier",
             [finding(0, "MPI_Recv", peer="1", tag="99"), finding(1, "MPI_Recv", peer="0", tag="99"),
              finding(2, "MPI_Barrier"), finding(3, "MPI_Barrier")], range(4),
             [[0, 1]], {0: "deadlock", 1: "deadlock", 2: "waiting", 3: "waiting"}),
            ("a chain into a cycle",
             [finding(0, "MPI_Recv", peer="1"), finding(1, "MPI_Ssend", peer="0"),
              finding(2, "MPI_Recv", peer="0"), finding(3, "MPI_Recv", peer="2")], range(4),
             [[0, 1]], {0: "deadlock", 1: "deadlock", 2: "waiting", 3: "waiting"}),
            ("a rank that receives from itself",
             [finding(5, "MPI_Recv", peer="5")], range(8), [[5]], {5: "deadlock"}),
            ("waiting for a rank that is not blocked",
             [finding(0, "MPI_Recv", peer="1")], range(2), [], {0: "blocked"}),
            ("a message from any source",
             [finding(0, "MPI_Recv", peer="MPI_ANY_SOURCE")], range(2), [], {0: "blocked"}),
            ("two collectives on one communicator wait for each other",
             [finding(0, "MPI_Barrier"), finding(1, "MPI_Barrier"),
              finding(2, "MPI_Bcast", root="0"), finding(3, "MPI_Bcast", root="0")], range(4),
             [[0, 1, 2, 3]], {0: "deadlock", 1: "deadlock", 2: "deadlock", 3: "deadlock"}),
            ("a barrier that waits for a rank that is still working",
             [finding(0, "MPI_Barrier"), finding(1, "MPI_Barrier")], range(3), [], {0: "blocked", 1: "blocked"}),
            ("a collective of a communicator whose members are not known",
             [finding(0, "MPI_Allreduce", comm="comm_3"), finding(1, "MPI_Recv", peer="0")], range(4),
             [], {0: "blocked", 1: "blocked"}),
            ("a rank in a collective that its peer waits on",
             [finding(0, "MPI_Recv", peer="1"), finding(1, "MPI_Barrier"), finding(2, "MPI_Barrier")], range(3),
             [[0, 1]], {0: "deadlock", 1: "deadlock", 2: "waiting"}),
            ("MPI_Sendrecv waits for the rank it receives from",
             [finding(0, "MPI_Sendrecv", peer="1", source="2"), finding(2, "MPI_Recv", peer="0"),
              finding(1, "MPI_Recv", peer="3")], range(4),
             [[0, 2]], {0: "deadlock", 1: "blocked", 2: "deadlock"}),
        ]
        for what, findings, world, cycles, roles in cases:
            with self.subTest(what):
                graph = self.graph(findings, world)
                self.assertEqual(graph["cycles"], cycles)
                self.assertEqual(self.roles(graph), roles)

    def test_the_rings_graph_in_full(self):
        graph = self.graph([finding(0, "MPI_Recv", peer="1", tag="99"), finding(1, "MPI_Recv", peer="0", tag="99"),
                            finding(2, "MPI_Barrier"), finding(3, "MPI_Barrier")], range(4))
        self.assertEqual(graph["edges"], [{"from": 0, "to": 1}, {"from": 1, "to": 0}])
        self.assertEqual(len(graph["groups"]), 1)
        group = graph["groups"][0]
        self.assertEqual((group["call"], group["comm"], group["ranks"], group["waits_for"], group["role"],
                          group["depth"]),
                         ("MPI_Barrier", "MPI_COMM_WORLD", [2, 3], [0, 1], "waiting", 1))
        self.assertEqual({n["rank"]: (n["group"], n["depth"], n["peer"]) for n in graph["nodes"]},
                         {0: (None, 0, 1), 1: (None, 0, 0), 2: (0, 2, None), 3: (0, 2, None)})

    def test_thousands_of_ranks_do_not_exhaust_the_stack(self):
        ranks = 20000
        ring = [finding(r, "MPI_Recv", peer=str((r + 1) % ranks)) for r in range(ranks)]
        graph = self.graph(ring, range(ranks))
        self.assertEqual(graph["cycles"], [list(range(ranks))])
        chain = [finding(0, "MPI_Recv", peer="1"), finding(1, "MPI_Recv", peer="0")]
        chain += [finding(r, "MPI_Recv", peer=str(r - 1)) for r in range(2, ranks)]
        graph = self.graph(chain, range(ranks))
        self.assertEqual(graph["cycles"], [[0, 1]])
        self.assertEqual(graph["nodes"][-1]["depth"], ranks - 2)
        self.assertEqual(self.roles(graph)[ranks - 1], "waiting")

    def test_the_task_graph_takes_each_ranks_newest_finding(self):
        view = model.JobView(clock=FakeClock(), graph_gap=0)
        view.add_post("rank_info", status_body("job", (0, 10000, 1, 1, ""), (1, 10040, 2, 1, "")), 1, "h", "")
        view.add_post("deadlock", json.dumps([finding(0, "MPI_Recv", peer="1")]), 1, "h", "")
        view.add_post("deadlock", json.dumps([finding(1, "MPI_Recv", peer="0")]), 1, "h", "")
        cycle = [{"ranges": [[0, 1]], "count": 2}]
        self.assertEqual(view.snapshot()["task"]["wait_for"]["cycles"], cycle)
        # Rank 0 went on and now waits in a barrier that rank 1, still in its receive, never joins.
        view.add_post("deadlock", json.dumps([finding(0, "MPI_Barrier")]), 1, "h", "")
        task = view.snapshot()["task"]
        self.assertEqual(task["wait_for"]["cycles"], cycle)
        self.assertEqual([(f["rank"], f["call"], f["role"]) for f in task["listed_findings"]],
                         [(0, "MPI_Barrier", "deadlock"), (1, "MPI_Recv", "deadlock")])
        self.assertEqual((task["findings"], task["all_findings"]), (2, 3))

    def test_the_page_gets_a_graph_of_bounded_size_whatever_the_job(self):
        # A ring of 100 ranks deadlocked, 200 ranks each waiting for a rank that runs on, and
        # every other rank in a barrier, which waits for all of those.
        ranks = 5000
        findings = [finding(rank, "MPI_Recv", peer=str((rank + 1) % 100)) for rank in range(100)]
        findings += [finding(rank, "MPI_Recv", peer=str(ranks - 1)) for rank in range(100, 300)]
        findings += [finding(rank, "MPI_Barrier") for rank in range(300, ranks - 1)]
        numbered = {int(f["rank"]): f for f in findings}
        graph = wait_for.build(numbered, range(ranks))
        page = wait_for.page_form(graph)
        self.assertEqual(page["cycles"], [{"ranges": [[0, 99]], "count": 100}])
        self.assertEqual(page["roles"], {"deadlock": [[0, 99]], "waiting": [[300, ranks - 2]], "blocked": [[100, 299]]})
        self.assertEqual(page["counts"], {"deadlock": 100, "waiting": ranks - 301, "blocked": 200})
        group = page["groups"][0]
        self.assertEqual((group["ranges"], group["count"], group["role"], group["waits_for"]),
                         ([[300, ranks - 2]], ranks - 301, "waiting",
                          {"ranges": [[0, 299], [ranks - 1, ranks - 1]], "count": 301, "free": 1}))
        # The nodes drawn are the nearest to the deadlock; the rank nobody's finding names is drawn too.
        self.assertEqual([node["rank"] for node in page["nodes"]], list(range(wait_for.NODES_DRAWN)))
        self.assertEqual((page["nodes_total"], page["free"], page["free_of_groups_drawn"]), (300, [ranks - 1], True))
        self.assertLess(len(json.dumps(page)), 20000)
        listed = wait_for.listed_findings(graph, numbered, [{"rank": "x", "call": "MPI_Send"}], 150)
        self.assertEqual([(f["rank"], f["role"]) for f in listed[98:102]],
                         [("98", "deadlock"), ("99", "deadlock"), ("100", "blocked"), ("101", "blocked")])
        self.assertEqual(len(listed), 150)
        self.assertEqual([f["rank"] for f in wait_for.listed_findings(graph, {}, [], 0)], [])


class WhereTheRanksAre(ViewCase):
    """The call tree of a task, from the findings' stacks and from stacks taken."""

    def test_the_tree_follows_each_ranks_newest_stacks(self):
        self.post("group_info", probe_body("ring"), 1)
        self.post("rank_info", status_body("ring", *[(rank, 10000 + 40 * rank, rank, 1, "") for rank in range(4)]), 1)
        before = self.task("ring")["stacks_version"]
        self.post("deadlock", [
            finding(0, "MPI_Recv", peer="1", stack="MPI_Recv|wait_for_right,hang.c@11|main,hang.c@31"),
            finding(1, "MPI_Recv", peer="0", stack="MPI_Recv|wait_for_left,hang.c@15|main,hang.c@33"),
            finding(2, "MPI_Barrier", stack="MPI_Barrier|main,hang.c@37"),
            finding(3, "MPI_Barrier", stack="MPI_Barrier|main,hang.c@37"),
            finding(9, "MPI_Barrier"),  # an older library's finding: no stack
        ], 1)
        task = self.task("ring")
        self.assertGreater(task["stacks_version"], before)
        self.assertEqual(task["stacks"], 4)
        answer = page_json(self.view.call_tree("ring"))
        self.assertEqual((answer["from_findings"], answer["taken"], answer["tree"]["ranks"]), (4, 0, 4))
        self.assertEqual([(root["function"], root["where"], root["count"]) for root in answer["tree"]["roots"]],
                         [("main", "hang.c@31", 1), ("main", "hang.c@33", 1), ("main", "hang.c@37", 2)])
        self.assertEqual(answer["version"], answer["stacks_version"])
        # The finding keeps its stack whole, past the length of its other items.
        long_stack = "|".join("f%d,deep.c@%d" % (i, i) for i in range(300))[:3000]
        self.post("deadlock", [finding(2, "MPI_Barrier", stack=long_stack)], 1)
        detail = page_json(self.view.rank("ring", 2))
        self.assertEqual(detail["finding"]["stack"], long_stack)
        self.assertEqual(detail["stacks"]["source"], "finding")
        self.assertEqual(detail["stacks"]["threads"][0][:2], [{"function": "f0", "where": "deep.c@0"},
                                                               {"function": "f1", "where": "deep.c@1"}])

        # Stacks taken through the servers replace a rank's, threads and all; a rank the
        # task does not have is left out.
        from stacks import take
        from release import ranks as release_ranks
        taken = []
        for rank, threads in ((3, [[("spin", "hang.c@20"), ("main", "hang.c@35")], [("epoll_wait", "libc.so.6+0x10")]]),
                              (7, [[("main", "x.c@1")]])):
            result = take.Taken(release_ranks.Target(rank, "127.0.0.1", 10000))
            result.stacks = [tuple(thread) for thread in threads]
            taken.append(result)
        self.assertTrue(self.view.add_taken_stacks("ring", taken))
        self.assertFalse(self.view.add_taken_stacks("other", taken))
        answer = page_json(self.view.call_tree("ring"))
        self.assertEqual((answer["from_findings"], answer["taken"], answer["tree"]["ranks"]), (3, 1, 4))
        roots = {(root["function"], root["where"]): root for root in answer["tree"]["roots"]}
        self.assertEqual(roots[("main", "hang.c@35")]["children"][0]["function"], "spin")
        self.assertEqual(roots[("epoll_wait", "libc.so.6+0x10")]["ranks"], [[3, 3]])
        self.assertNotIn(("main", "hang.c@37"), roots)  # rank 2's finding came later, rank 3's stacks were taken
        self.assertEqual(page_json(self.view.rank("ring", 3))["stacks"]["source"], "taken")
        self.assertIsNone(self.view.call_tree("other"))


class OneRankAndTheTimeline(ViewCase):
    def post_job(self, ranks):
        """Ranks in MPI_Init for a second, then in MPI_Allreduce for a tenth; then 0 and 1
        receive from each other and the others wait in a barrier, for ten seconds."""
        self.post("group_info", probe_body("big"), 1)
        self.post("rank_info", status_body("big", *((rank, 10000 + rank, 100 + rank, 1, "") for rank in range(ranks))), 1)
        for first in range(0, ranks, 250):
            self.post("group_info", trace_body("big", *(
                {"rank": str(rank), "operation": operation, "start": str(start), "duration_us": str(micros)}
                for rank in range(first, min(ranks, first + 250))
                for operation, start, micros in (("MPI_Init", 100.0, 1e6), ("MPI_Allreduce", 101.5, 1e5)))), 1)
        self.post("deadlock", [finding(rank, "MPI_Recv", peer=str(1 - rank), start="102.0", waited="10.0")
                               if rank < 2 else finding(rank, "MPI_Barrier", start="102.0", waited="10.0")
                               for rank in range(ranks)], 1)

    def test_a_large_job_in_rows_of_neighbouring_ranks_those_in_a_deadlock_above(self):
        ranks = 1000
        self.post_job(ranks)
        timeline = self.timeline("big", buckets=120)
        self.assertEqual((timeline["mode"], timeline["ranks"], len(timeline["rows"])),
                         ("groups", ranks, timeline_rows.GROUP_ROWS))
        self.assertEqual([(row["rank"], row["deadlock"], len(row["calls"])) for row in timeline["pinned"]],
                         [(0, True, 2), (1, True, 2)])
        rows = timeline["rows"]
        self.assertEqual([rows[0]["from"], rows[-1]["to"], sum(row["ranks"] for row in rows)], [0, ranks - 1, ranks])
        self.assertTrue(all(a["to"] + 1 == b["from"] for a, b in zip(rows, rows[1:])))
        first, last = timeline["window"]
        self.assertLess(first, 100.0)
        self.assertGreater(last, 112.0)
        bucket = lambda t: int((t - first) / (last - first) * timeline["buckets"])  # noqa: E731

        def ranks_at(runs, t):
            return sum(count for start, end, count in runs if start <= bucket(t) <= end)
        for row in (rows[0], rows[-1]):
            with self.subTest(ranks=(row["from"], row["to"])):
                self.assertEqual(ranks_at(row["calls"]["MPI_Init"], 100.5), row["ranks"])
                self.assertEqual(ranks_at(row["calls"]["MPI_Allreduce"], 101.55), row["ranks"])
                self.assertEqual(ranks_at(row["calls"]["MPI_Init"], 101.55), 0)
                self.assertEqual(ranks_at(row["blocked"], 107.0), row["ranks"])
                self.assertEqual((row["received"], row["deadlock"]), (2 * row["ranks"], 2 if row["from"] == 0 else 0))

    def test_rows_counted_before_are_counted_again_only_for_ranks_that_sent_since(self):
        self.post_job(1000)
        before = self.timeline("big", buckets=120)
        self.post("group_info", trace_body("big", *({"rank": str(rank), "operation": "MPI_Send", "start": "101.2",
                                                     "duration_us": "50000"} for rank in range(3, 8))), 1)
        after = self.timeline("big", buckets=120)
        fresh = model.JobView(clock=FakeClock())
        for post in self.posted:
            fresh.add_post(*post)
        self.assertEqual(after, page_json(fresh.timeline("big", None, None, 120)))
        self.assertEqual(after["rows"][1:], before["rows"][1:])
        self.assertEqual(max(count for _, _, count in after["rows"][0]["calls"]["MPI_Send"]), 5)

    def test_a_range_of_ranks_row_by_row_and_a_window_of_time(self):
        self.post_job(1000)
        timeline = self.timeline("big", ranks=(10, 20))
        self.assertEqual((timeline["mode"], [row["rank"] for row in timeline["rows"]]), ("ranks", list(range(10, 21))))
        self.assertEqual(timeline["rows"][0]["finding"]["call"], "MPI_Barrier")
        timeline = self.timeline("big", ranks=(0, 999), window=(101.4, 101.7), buckets=30)
        self.assertEqual((timeline["mode"], timeline["window"]), ("groups", [101.4, 101.7]))
        self.assertEqual({name for row in timeline["rows"] for name in row["calls"]}, {"MPI_Allreduce"})
        self.assertIsNone(self.view.timeline("no such task"))

    def test_one_ranks_detail(self):
        self.post_job(4)
        detail = page_json(self.view.rank("big", "1"))
        self.assertEqual((detail["status"]["gdb_remote"], detail["finding"]["call"], detail["role"], detail["cycle"]),
                         ("127.0.0.1:10001", "MPI_Recv", "deadlock", [0, 1]))
        self.assertEqual((detail["trace"]["received"], [call[2] for call in detail["trace"]["calls"]]),
                         (2, ["MPI_Init", "MPI_Allreduce"]))
        self.assertEqual(page_json(self.view.rank("big", "3"))["role"], "waiting")
        for task, rank in (("big", "9"), ("big", "MPI_ANY_SOURCE"), ("no such task", "1")):
            self.assertIsNone(self.view.rank(task, rank))


class AttachCommands(unittest.TestCase):
    def test_the_lldb_command_for_a_rank(self):
        cases = [
            ("/shared/bin/solver", "10.0.0.3", 10040,
             'lldb -O "platform select remote-linux" /shared/bin/solver -o "gdb-remote 10.0.0.3:10040"'),
            ("/shared/my runs/it's", "fd00::3", "10040",
             'lldb -O "platform select remote-linux" \'/shared/my runs/it\'"\'"\'s\' -o "gdb-remote [fd00::3]:10040"'),
            ("", "10.0.0.3", 10000,
             'lldb -O "platform select remote-linux" PROGRAM -o "gdb-remote 10.0.0.3:10000"'),
        ]
        for program, host, port, command in cases:
            with self.subTest(program=program):
                self.assertEqual(attach.lldb_command(program, attach.address(host, port)), command)

    def test_only_an_address_and_a_port_make_a_debugger_address(self):
        for host, port in [("10.0.0.3", ""), ("10.0.0.3", None), ("10.0.0.3", 0), ("10.0.0.3", 65536),
                           ("10.0.0.3", "10040 -o x"), ("10.0.0.3", "１２３"), ("10.0.0.3", True),
                           ("10.0.0.3", 10040.0), ("node1", 10040), (None, 10040), ("10.0.0.3;x", 10040)]:
            with self.subTest(host=host, port=port):
                self.assertIsNone(attach.address(host, port))

    def test_launch_json_for_one_rank_and_for_several(self):
        one = attach.launch_json("ring", "/shared/ring", [(1, "10.0.0.3:10040")])
        self.assertEqual(one, {"version": "0.2.0", "configurations": [{
            "name": "ring rank 1", "type": "lldb-vscode", "request": "attach", "program": "/shared/ring",
            "platformName": "remote-linux", "attachCommands": ["gdb-remote 10.0.0.3:10040"]}]})
        several = attach.launch_json("ring", "", [(0, "10.0.0.2:10000"), (1, "10.0.0.3:10000"), (3, "[fd00::3]:10040")])
        self.assertEqual([(c["name"], c["program"], c["attachCommands"]) for c in several["configurations"]],
                         [("ring rank 0", "PROGRAM", ["gdb-remote 10.0.0.2:10000"]),
                          ("ring rank 1", "PROGRAM", ["gdb-remote 10.0.0.3:10000"]),
                          ("ring rank 3", "PROGRAM", ["gdb-remote [fd00::3]:10040"])])
        self.assertEqual(several["compounds"], [{"name": "ring ranks 0-1, 3",
                                                 "configurations": ["ring rank 0", "ring rank 1", "ring rank 3"]}])

    def test_rank_lists(self):
        for text, ranks in [("1", [1]), ("0-3, 7,9", [0, 1, 2, 3, 7, 9]), ("5,5,4-5", [4, 5]), ("", [])]:
            with self.subTest(text):
                self.assertEqual(attach.parse_ranks(text), ranks)
                self.assertEqual(attach.parse_ranks(attach.rank_ranges(ranks)), ranks)
        for text, message in [("x", "not a rank"), ("3-1", "goes down"), ("-2", "not a rank"), ("1-", "not a rank"),
                              ("0-99999999", "more than a million")]:
            with self.subTest(text):
                with self.assertRaisesRegex(ValueError, message):
                    attach.parse_ranks(text)


class StandinCase(unittest.TestCase):
    """A real stand-in (TLS on loopback), and requests to it."""

    def start(self, *options, python=sys.executable):
        state = tempfile.mkdtemp(prefix="job-view-test-")
        self.addCleanup(shutil.rmtree, state, True)
        server = subprocess.Popen([python, "-I", "-S", STANDIN, "--state-dir", state, *options],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  start_new_session=True)

        def stop():
            if server.poll() is None:
                os.killpg(server.pid, signal.SIGKILL)
            server.wait()
            server.stderr.close()
        self.addCleanup(stop)
        port_file = os.path.join(state, "port")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if server.poll() is not None or time.monotonic() > deadline:
                self.fail("the stand-in did not start: %s" % server.stderr.read().decode(errors="replace"))
            time.sleep(0.05)
        with open(port_file) as text:
            port = int(text.read())
        return state, port, server

    def context(self, state, with_client_cert=False):
        context = ssl.create_default_context(cafile=os.path.join(state, "ca.crt"))
        if with_client_cert:
            context.load_cert_chain(os.path.join(state, "client.crt"), os.path.join(state, "client.key"))
        return context

    def request(self, connection, method, path, body=None):
        connection.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()



class StandinPage(StandinCase):
    """The page's routes."""

    def test_the_distributions_python_serves_with_a_cheap_key_exchange(self):
        # Debian's own Python (3.11.2), whatever runs this test: it cannot name X25519.
        if not os.path.exists("/usr/bin/python3"):
            self.skipTest("no /usr/bin/python3")
        state, port, _ = self.start(python="/usr/bin/python3")
        page = http.client.HTTPSConnection("127.0.0.1", port, context=self.context(state), timeout=10)
        self.assertEqual(self.request(page, "GET", "/")[0], 200)
        # P-384, which this machine's OpenSSL prefers, costs ten times the processor time.
        handshake = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-brief",
                                    "-CAfile", os.path.join(state, "ca.crt")], input=b"", capture_output=True,
                                   timeout=30)
        self.assertRegex(handshake.stderr.decode(), r"Server Temp Key: (X25519|ECDH, prime256v1)")

    def test_page_data_events_and_posts(self):
        state, port, server = self.start()
        context = self.context(state)
        page = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)

        status, headers, html = self.request(page, "GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        for path in ("/view/view.js", "/view/view.css"):
            self.assertIn(path.encode(), html)
            status, headers, _ = self.request(page, "GET", path)
            self.assertEqual(status, 200, path)
        self.assertEqual(self.request(page, "GET", "/view/nothing")[0], 404)

        status, _, data = self.request(page, "GET", "/view/state.json")
        before = json.loads(data)
        self.assertEqual((status, before["tasks"], before["task"], before["posts"]), (200, [], None, 0))

        # The event stream announces the current version at once, then each change.
        events = socket.create_connection(("127.0.0.1", port), timeout=10)
        events = context.wrap_socket(events, server_hostname="127.0.0.1")
        self.addCleanup(events.close)
        events.sendall(b"GET /view/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        stream = events.makefile("rb")
        self.assertIn(b"200", stream.readline())
        versions = []

        def next_version():
            while True:
                line = stream.readline()
                if not line:
                    self.fail("the event stream ended")
                if line.startswith(b"data: "):
                    return json.loads(line[6:])
        versions.append(next_version())

        agent = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        bodies = [
            ("group_info", probe_body("ring")),
            ("rank_info", status_body("ring", (0, 10000, 812, 1, ""))),
            ("rank_info", status_body("ring", (1, "", 813, 2, "no port"))),
            ("group_info", trace_body("ring", {"operation": "MPI_Init", "rank": "0", "start": "1797320805.1",
                                               "duration_us": "12.5", "dropped": "3"})),
            ("deadlock", json.dumps([finding(0, "MPI_Recv", peer="1")])),
            ("deadlock", "not json at all"),
            ("rank_info", "[" * 100000),
        ]
        for name, body in bodies:
            status, _, _ = self.request(agent, "POST", BASE + name + "/", body.encode())
            self.assertEqual(status, 200, name)
        self.assertEqual(self.request(agent, "POST", "/", b"{}")[0], 404)
        versions.append(next_version())
        self.assertEqual(versions[0], {"summary": 0, "tasks": {}})
        self.assertGreater(versions[1]["summary"], 0)
        self.assertGreater(versions[1]["tasks"]["ring"], 0)

        # posts.jsonl is as it always was: one line per post, the body as sent.
        with open(os.path.join(state, "posts.jsonl")) as lines:
            recorded = [json.loads(line) for line in lines]
        self.assertEqual([(p["path"], p["body"]) for p in recorded],
                         [(BASE + name + "/", body) for name, body in bodies] + [("/", "{}")])
        self.assertEqual({tuple(sorted(p)) for p in recorded},
                         {("body", "connection", "content_type", "path", "status", "time")})

        state_json = json.loads(self.request(page, "GET", "/view/state.json?task=ring")[2])
        task = state_json["task"]
        ranks = {rank["rank"]: rank for rank in task["ranks"]}
        self.assertEqual(ranks[0]["gdb_remote"], "127.0.0.1:10000")
        self.assertEqual((ranks[0]["host"], ranks[0]["node_master"]), ("127.0.0.1", 0))
        self.assertEqual((ranks[1]["status"], ranks[1]["msg"], ranks[1]["gdb_remote"]), ("failed", "no port", None))
        self.assertEqual(task["traces"]["dropped"], 3)
        self.assertEqual([f["rank"] for f in task["listed_findings"]], [0])
        self.assertEqual([u["reason"][:8] for u in state_json["unread"]], ["not JSON", "not JSON", "a path t"])

        # Then only what changed: one rank's status.
        self.request(agent, "POST", BASE + "rank_info/", status_body("ring", (1, 10040, 813, 1, "")).encode())
        since = "/view/state.json?task=ring&since=%d&graph=%d" % (state_json["version"], task["wait_for_version"])
        later = json.loads(self.request(page, "GET", since)[2])
        self.assertEqual(([rank["rank"] for rank in later["task"]["ranks"]], later["task"]["full"]), ([1], False))
        self.assertNotIn("unread", later)
        self.assertNotIn("wait_for", later["task"])

        status, _, data = self.request(page, "GET", "/view/timeline.json?task=ring&from=0&to=5")
        timeline = json.loads(data)
        self.assertEqual((status, timeline["mode"], [row["rank"] for row in timeline["rows"]]), (200, "ranks", [0]))
        status, _, data = self.request(page, "GET", "/view/rank.json?task=ring&rank=1")
        self.assertEqual((status, json.loads(data)["status"]["gdb_remote"]), (200, "127.0.0.1:10040"))
        for path, expected in [("/view/rank.json?task=ring&rank=7", 404), ("/view/rank.json?task=nothing&rank=0", 404),
                               ("/view/timeline.json?task=nothing", 404), ("/view/state.json?task=ring&since=x", 400),
                               ("/view/timeline.json?task=ring&t0=nan&t1=5", 400)]:
            with self.subTest(path):
                self.assertEqual(self.request(page, "GET", path)[0], expected)
        self.assertIsNone(server.poll(), "the stand-in ended")

    def test_the_node_masters_of_a_large_job_connecting_at_once_are_all_accepted(self):
        # While the stand-in stops accepting, the kernel queues connections for it up to its
        # listen backlog; beyond it, they are dropped and retried for longer than an agent waits.
        _, port, server = self.start()
        node_masters = 600
        os.kill(server.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, server.pid, signal.SIGCONT)
        waiting = []
        for _ in range(node_masters):
            connection = socket.socket()
            self.addCleanup(connection.close)
            connection.setblocking(False)
            connection.connect_ex(("127.0.0.1", port))
            waiting.append(connection)
        connected = 0
        deadline = time.monotonic() + 10
        while waiting and time.monotonic() < deadline:
            _, writable, _ = select.select([], waiting, [], 0.5)
            for connection in writable:
                waiting.remove(connection)
                connected += connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
        self.assertEqual(connected, node_masters)

    def test_the_page_needs_the_client_certificate_when_posts_do(self):
        state, port, _ = self.start("--require-client-cert")
        bare = http.client.HTTPSConnection("127.0.0.1", port, context=self.context(state), timeout=10)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            self.request(bare, "GET", "/")
        certified = http.client.HTTPSConnection("127.0.0.1", port, context=self.context(state, True), timeout=10)
        status, _, html = self.request(certified, "GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"/view/view.js", html)

    def test_the_page_loads_nothing_from_elsewhere(self):
        static = os.path.join(TOOLS, "job_view", "static")
        names = sorted(os.listdir(static))
        self.assertEqual(names, ["attach.js", "call_tree.js", "index.html", "view.css", "view.js"])
        for name in names:
            with open(os.path.join(static, name)) as source:
                text = source.read()
            with self.subTest(name):
                # The SVG namespace is a name, never fetched.
                self.assertEqual(set(re.findall(r"[a-z]+://[^\s\"')]*", text)) - {"http://www.w3.org/2000/svg"},
                                 set())
                # Only references inside the page itself (an SVG marker: url(#arrow-red)).
                self.assertIsNone(re.search(r"@import|url\((?!#)", text))
        with open(os.path.join(static, "index.html")) as source:
            links = re.findall(r'(?:src|href)="([^"]*)"', source.read())
        self.assertEqual(sorted(links), ["/view/attach.js", "/view/call_tree.js", "/view/view.css", "/view/view.js",
                                         "data:,"])


class DebuggerRoutes(StandinCase):
    """launch.json and letting ranks go, on a real stand-in."""

    def post_statuses(self, port, context, task, *records):
        agent = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        self.addCleanup(agent.close)
        for body in (probe_body(task), status_body(task, *records)):
            name = "group_info" if "group_info_list" in body else "rank_info"
            self.assertEqual(self.request(agent, "POST", BASE + name + "/", body.encode())[0], 200)

    def test_launch_json_for_chosen_ranks(self):
        state, port, _ = self.start()
        context = self.context(state)
        self.post_statuses(port, context, "ring", (0, 10000, 10, 1, ""), (1, 10040, 11, 1, ""),
                           (2, "", 12, 2, "no free port"))
        page = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        self.addCleanup(page.close)
        rank0, rank1 = (0, "127.0.0.1:10000"), (1, "127.0.0.1:10040")
        cases = [
            ("task=ring&ranks=0-1&program=%2Fshared%2Fmy%20ring", 200,
             attach.launch_json("ring", "/shared/my ring", [rank0, rank1])),
            ("task=ring&ranks=1", 200, attach.launch_json("ring", "", [rank1])),
            ("task=ring&ranks=1-2", 409, {"error": "no debugger can attach to rank 2 now (no status yet, held by a "
                                                   "debugger, failed or ended)"}),
            ("task=other&ranks=1", 404, {"error": "no task named 'other'"}),
            ("task=ring&ranks=one", 400, {"error": "not a rank or a range of ranks: 'one'"}),
            ("task=ring", 400, {"error": "name the ranks, for example ranks=0-3,7"}),
        ]
        for query, status, document in cases:
            with self.subTest(query):
                answer_status, headers, body = self.request(page, "GET", "/view/launch.json?" + query)
                self.assertEqual((answer_status, json.loads(body)), (status, document))
                if status == 200:
                    self.assertEqual(headers["Content-Disposition"], 'attachment; filename="launch.json"')

    def start_job(self, *options):
        """A stand-in and a task "ring" whose ranks 0-2 wait under the real lldb-server,
        rank 3's server is gone and rank 4 failed. (state, port, context, programs)"""
        state, port, _ = self.start(*options)
        context = self.context(state, with_client_cert="--require-client-cert" in options)
        scratch = tempfile.mkdtemp(prefix="job-view-release-")
        self.addCleanup(shutil.rmtree, scratch, True)
        programs = start_waiting(LLDB_SERVER, [os.path.join(scratch, "ran%d" % rank) for rank in range(3)])
        for program in programs:
            self.addCleanup(program.end)
        waiting = [(rank, program.port, 100 + rank, 1, "") for rank, program in enumerate(programs)]
        self.post_statuses(port, context, "ring", *waiting, (3, free_port(), 103, 1, ""),
                           (4, "", 104, 2, "no free port"))
        return state, port, context, programs

    def release(self, port, context, body, content_type="application/json", origin=None):
        page = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
        self.addCleanup(page.close)
        headers = {"Content-Type": content_type}
        if origin:
            headers["Origin"] = origin
        page.request("POST", "/view/release", body=json.dumps(body).encode(), headers=headers)
        answer = page.getresponse()
        return answer.status, json.loads(answer.read())

    def test_letting_ranks_go_needs_the_client_certificate(self):
        _, port, context, programs = self.start_job()
        status, answer = self.release(port, context, {"task": "ring", "all_but": ""})
        self.assertEqual(status, 403)
        self.assertIn("--require-client-cert", answer["error"])
        time.sleep(0.3)
        self.assertEqual([program.ran(0) for program in programs], [False] * 3)
        # Nobody contacted their servers: each still takes its one session.
        for program in programs:
            self.assertEqual(self.run_release(program.port), "let go")

    def run_release(self, port):
        return gdb_remote.let_go("127.0.0.1", port, 10).result

    def test_the_page_lets_every_rank_go_but_the_chosen_ones(self):
        _, port, context, programs = self.start_job("--require-client-cert")
        own = "https://127.0.0.1:%d" % port
        refusals = [
            ({"task": "ring", "all_but": "1"}, "text/plain", own, 415, "must be JSON"),
            ({"task": "ring", "all_but": "1"}, "application/json", "https://elsewhere.example", 403, "another site"),
            ({"task": "ring"}, "application/json", own, 400, "give all_but or only"),
            ({"task": "ring", "all_but": [1]}, "application/json", own, 400, "a text such as"),
            ({"task": "ring", "only": "x"}, "application/json", own, 400, "not a rank"),
            ({"task": "other", "all_but": ""}, "application/json", own, 404, "no task named"),
        ]
        for body, content_type, origin, status, message in refusals:
            with self.subTest(body=body, content_type=content_type, origin=origin):
                answer_status, answer = self.release(port, context, body, content_type, origin)
                self.assertEqual(answer_status, status)
                self.assertIn(message, answer["error"])
        self.assertEqual([program.ran(0) for program in programs], [False] * 3)

        status, answer = self.release(port, context, {"task": "ring", "all_but": "1"}, origin=own)
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["chosen"], answer["let_go"], answer["let_go_count"]), (4, "0, 2", 2))
        self.assertEqual(sorted((r["rank"], r["result"], r["detail"]) for r in answer["not_let_go"]), [
            (3, "refused", gdb_remote.NOT_SERVED),
            (4, "skipped", "its status is failed: no free port")])
        self.assertEqual([programs[0].ran(), programs[2].ran()], [True, True])
        self.assertFalse(programs[1].ran(0), "the rank kept back ran")
        status, answer = self.release(port, context, {"task": "ring", "only": "1"})
        self.assertEqual((status, answer["let_go"]), (200, "1"))
        self.assertTrue(programs[1].ran())


    def stacks(self, port, context, body, origin=None):
        page = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=120)
        self.addCleanup(page.close)
        headers = {"Content-Type": "application/json"}
        if origin:
            headers["Origin"] = origin
        page.request("POST", "/view/stacks", body=json.dumps(body).encode(), headers=headers)
        answer = page.getresponse()
        return answer.status, json.loads(answer.read())

    def test_the_page_takes_the_stacks_of_chosen_ranks_into_its_call_tree(self):
        _, port, context, programs = self.start_job()
        status, answer = self.stacks(port, context, {"task": "ring", "program": "/bin/sh"})
        self.assertEqual(status, 403)
        self.assertIn("--require-client-cert", answer["error"])

        _, port, context, programs = self.start_job("--require-client-cert")
        own = "https://127.0.0.1:%d" % port
        for body, origin, status, message in [
            ({"task": "ring"}, own, 400, "the ranks' program"),
            ({"task": "ring", "program": "/bin/sh", "only": "1", "all_but": "2"}, own, 400, "one of them"),
            ({"task": "ring", "program": "/bin/sh"}, "https://elsewhere.example", 403, "another site"),
            ({"task": "other", "program": "/bin/sh"}, own, 404, "no task named"),
        ]:
            with self.subTest(body=body, origin=origin):
                answer_status, answer = self.stacks(port, context, body, origin)
                self.assertEqual((answer_status, message in answer.get("error", "")), (status, True), answer)
        self.assertEqual([program.ran(0) for program in programs], [False] * 3)

        # Ranks 0 and 1 wait under their servers, at their first instruction; rank 3's
        # server is gone; rank 4 failed.
        status, answer = self.stacks(port, context, {"task": "ring", "program": "/bin/sh", "only": "0-1,3-4"}, own)
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["chosen"], answer["taken"], answer["taken_count"]), (4, "0-1", 2))
        self.assertLess(answer["stopped"][2], 5)
        self.assertEqual(sorted((r["rank"], r["result"]) for r in answer["not_taken"]), [(3, "refused"), (4, "skipped")])
        # The detach lets a rank that waited for its first debugger go; rank 2 was not asked for.
        self.assertEqual([programs[0].ran(), programs[1].ran(), programs[2].ran(0)], [True, True, False])

        page = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        self.addCleanup(page.close)
        status, _, body = self.request(page, "GET", "/view/tree.json?task=ring")
        tree = json.loads(body)
        self.assertEqual((status, tree["taken"], tree["tree"]["ranks"]), (200, 2, 2))
        # Stopped before its first instruction: in the loader's start, by module and offset.
        root = tree["tree"]["roots"][0]
        self.assertEqual(root["count"], 2)
        self.assertRegex(root["where"], r"^ld-linux-x86-64\.so\.2\+0x[0-9a-f]+$|@\d+$")
        status, _, body = self.request(page, "GET", "/view/rank.json?task=ring&rank=1")
        self.assertEqual(json.loads(body)["stacks"]["source"], "taken")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--lldb-server", default=LLDB_SERVER)
    args, rest = parser.parse_known_args()
    LLDB_SERVER = args.lldb_server
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
