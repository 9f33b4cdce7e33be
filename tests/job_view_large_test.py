"""The job view in a real browser, of a large job.

The load generator (tools/velmar_load.py) posts to the stand-in what the 64 node masters
of a job of 4,096 ranks post: statuses, four trace records a rank, then ranks 0 and 1
deadlocked with every other rank in MPI_Barrier. The page is open in headless Chromium
from before the first post. Without a reload it must come to show every rank and every
finding, name the deadlocked pair first and open each one's detail and attach command
with one click beside it, find a rank by its number, list the ranks waiting on the
deadlock, draw every part (the grid, the timeline in rows of neighbouring ranks, the
graph, the call tree of the findings' stacks, whose branch opens to its ranks and a rank
to its detail with its stack), show a range of ranks row by row, and take a later post
with an update of a few kilobytes. How long any of it takes is measured by bench/job_view_scale.py; the limits
here only keep a broken page from holding up the suite. A screenshot is kept
(ARTIFACTS/job_view_large.png).

    python3 tests/job_view_large_test.py [--artifacts DIR]
"""

import argparse
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import chromium  # noqa: E402
import velmar_load  # noqa: E402
from job_view import attach  # noqa: E402

STANDIN = os.path.join(HERE, "..", "tools", "velmar_server.py")
RANKS = 4096
ARGS = None


def text(selector):
    return "(document.querySelector(%s) || {textContent: ''}).textContent" % json.dumps(selector)


class LargeJobInBrowser(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="job-view-large-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.state = os.path.join(scratch, "state")
        log = open(os.path.join(scratch, "standin.log"), "w")
        self.addCleanup(log.close)
        standin = subprocess.Popen([sys.executable, STANDIN, "--state-dir", self.state], stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

        def stop():
            chromium.end_session(standin.pid)
            standin.wait()
        self.addCleanup(stop)
        port_file = os.path.join(self.state, "port")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            self.assertIsNone(standin.poll(), "the stand-in ended")
            self.assertLess(time.monotonic(), deadline, "the stand-in did not start")
            time.sleep(0.05)
        with open(port_file) as port:
            self.port = int(port.read())
        self.browser = chromium.Chromium(os.path.join(scratch, "profile"),
                                         trusted_spki=[chromium.spki_hash(os.path.join(self.state, "server.crt"))],
                                         width=1280, height=900)
        self.addCleanup(self.browser.close)
        self.page = self.browser.open("https://127.0.0.1:%d/" % self.port)

    def click(self, selector):
        """A person's click in the middle of the element, scrolled into view first."""
        x, y = self.page.evaluate("""(() => {
            const target = document.querySelector(%s);
            target.scrollIntoView({block: "center"});
            const box = target.getBoundingClientRect();
            return [box.left + box.width / 2, box.top + box.height / 2];
        })()""" % json.dumps(selector))
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.page.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})
        return x, y

    def detail(self):
        return self.page.evaluate("""(() => {
            const card = document.getElementById("rank-detail");
            const box = card.getBoundingClientRect();
            return {hidden: card.hidden, title: card.querySelector("h3").textContent,
                    attach: (card.querySelector(".attach code") || {textContent: ""}).textContent,
                    actions: !!card.querySelector(".actions"), left: box.left, top: box.top};
        })()""")

    def test_a_deadlock_among_thousands_of_ranks_as_a_person_sees_it(self):
        page = self.page
        page.wait_until("document.getElementById('live').classList.contains('on')", 30)
        page.record_transfers()
        job = velmar_load.Job(RANKS)
        results = velmar_load.run(job, self.port, os.path.join(self.state, "ca.crt"))
        self.assertEqual((results.failed, results.refused), ([], 0))

        # Every rank and finding counted, the pair named, nothing still loading.
        page.wait_until("""%s.startsWith("4,096 ranks") && %s.startsWith("4,096 ranks blocked") &&
                           %s.includes("ranks 0 ↔ 1 wait for each other") &&
                           document.getElementById("job").getAttribute("aria-busy") === "false" """ % (
                            text("#rank-counts"), text("#deadlock-counts"), text("#deadlock-summary")), 120)
        first = page.evaluate("""({
            alert: [...document.querySelectorAll("#rank-alerts .alert.deadlock .rank-link")].map(a => a.dataset.rank),
            waiting: %s,
            table: [...document.querySelectorAll("#rank-table tbody tr")].slice(0, 3).map(row =>
                [row.dataset.rank, row.cells[1].textContent]),
            rows: document.querySelectorAll("#rank-table tbody tr").length,
            note: %s,
            findings: [...document.querySelectorAll("#finding-table tbody tr")].slice(0, 3).map(row =>
                [row.dataset.rank, row.dataset.role]),
        })""" % (text("#rank-alerts .alert.waiting"), text("#rank-table-note")))
        self.assertEqual(first["alert"], ["0", "1"])
        self.assertEqual(first["waiting"], "Waiting on a deadlock: 4,094 ranks (2–4095)")
        # Status 1 with no message: each waits for its first debugger, as the load posts it.
        self.assertEqual(first["table"], [["0", "waiting for its first debugger · in a deadlock"],
                                          ["1", "waiting for its first debugger · in a deadlock"],
                                          ["2", "waiting for its first debugger · waiting on a deadlock"]])
        self.assertLess(first["rows"], 100)
        self.assertIn("2 in a deadlock, 4,094 waiting on a deadlock", first["note"])
        self.assertEqual(first["findings"], [["0", "deadlock"], ["1", "deadlock"], ["2", "waiting"]])

        # One click on a deadlocked rank's number: its detail and attach command, beside the click.
        x, y = self.click('#rank-alerts .rank-link[data-rank="1"]')
        page.wait_until("document.querySelector('#rank-detail .attach code') !== null && "
                        "document.getElementById('rank-detail').textContent.includes('Cycle')", 10)
        card = self.detail()
        self.assertEqual((card["hidden"], card["title"], card["attach"], card["actions"]),
                         (False, "Rank 1 (selected)", attach.lldb_command("", "127.1.0.1:10040"), True))
        self.assertLess(abs(card["left"] - x) + abs(card["top"] - y), 120, "the detail is away from the click")

        self.click("#rank-detail .close")
        page.wait_until("document.getElementById('rank-detail').hidden", 10)

        # Any rank by its number: rank 3000 runs on node 46, as local rank 56.
        page.evaluate("document.getElementById('rank-find-input').value = '3000'")
        self.click("#rank-find button")
        page.wait_until("document.querySelector('#rank-detail h3').textContent === 'Rank 3000 (selected)'", 10)
        self.assertEqual(self.detail()["attach"], attach.lldb_command("", "127.1.0.47:12240"))

        # Every part drawn: the grid and the timeline have colour, the graph the cycle and the barrier.
        inked = """((canvas) => {
            const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
            let inked = 0;
            for (let i = 0; i < data.length; i += 4) {
                if (Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 60) inked++;
            }
            return inked;
        })"""
        parts = page.evaluate("""({
            grid: %(inked)s(document.querySelector("#rank-grid canvas")),
            gridHeight: document.querySelector("#rank-grid canvas").height,
            timeline: %(inked)s(document.getElementById("timeline")),
            mode: document.getElementById("timeline").dataset.mode,
            rows: Number(document.getElementById("timeline").dataset.rows),
            cycles: [...document.querySelectorAll("#wait-for .wf-cycle")].map(g => g.dataset.ranks),
            groups: [...document.querySelectorAll("#wait-for .wf-group")].map(g => g.dataset.ranks),
        })""" % {"inked": inked})
        self.assertGreater(parts["grid"], RANKS)
        self.assertLess(parts["gridHeight"], 2000)
        self.assertGreater(parts["timeline"], 10000)
        self.assertEqual(parts["mode"], "groups")
        self.assertLessEqual(parts["rows"], 64)
        self.assertEqual((parts["cycles"], parts["groups"]), (["0,1"], ["2–4095"]))

        # Where the ranks are: one call tree from the findings' stacks, the smallest groups first.
        page.wait_until(text("#tree-counts") + ".includes('4,096 ranks with a stack')", 30)
        rows = """[...document.querySelectorAll("#tree .tree-row")].filter(row => row.offsetParent !== null).map(row =>
            [...row.querySelectorAll(".tree-function, .tree-place, .tree-count")].map(part => part.textContent).join(" "))"""
        self.assertEqual(page.evaluate(rows), [
            "main solver.c:31 ranks 0-4095 (4,096)",
            "solve solver.c:95 ranks 7,1031,2055,3079 (4)",
            "write_checkpoint io.c:55 ranks 7,1031,2055,3079 (4)",
            "MPI_Barrier ranks 7,1031,2055,3079 (4)",
            "solve solver.c:88 ranks 0-6,8-1030,1032-2054,2056-3078,3080-4095 (4,092)",
            "exchange_halo halo.c:212 rank 0 (1)",
            "MPI_Recv rank 0 (1)",
            "receive_boundary halo.c:250 rank 1 (1)",
            "MPI_Recv rank 1 (1)",
            "end_step solver.c:171 ranks 2-6,8-1030,1032-2054,2056-3078,3080-4095 (4,090)",
            "MPI_Barrier ranks 2-6,8-1030,1032-2054,2056-3078,3080-4095 (4,090)",
        ])
        # A branch closes and opens again with a click; a rank of it, one click more, gives its
        # detail: where it waits, and its attach command.
        self.click('#tree .tree-row[data-key$="receive_boundary"]')
        page.wait_until("!document.querySelector('#tree .tree-row[data-key$=\"receive_boundary\"] + ul, "
                        "#tree .tree-row[data-key$=\"receive_boundary\"] ~ .tree-here')", 10)
        self.assertEqual(len(page.evaluate(rows)), 10)
        self.click('#tree .tree-row[data-key$="receive_boundary"]')
        page.wait_until("document.querySelectorAll('#tree .tree-here .rank-link[data-rank=\"1\"]').length === 1", 10)
        self.click('#tree .tree-here .rank-link[data-rank="1"]')
        page.wait_until("document.querySelector('#rank-detail .tree-stack') !== null", 10)
        stack = page.evaluate("""({title: document.querySelector("#rank-detail h3").textContent,
            frames: [...document.querySelectorAll("#rank-detail .tree-frame")].map(f => f.textContent)})""")
        self.assertEqual(stack, {"title": "Rank 1 (selected)", "frames": [
            "MPI_Recv", "receive_boundaryhalo.c:250", "solvesolver.c:88", "mainsolver.c:31"]})
        self.assertEqual(self.detail()["attach"], attach.lldb_command("", "127.1.0.1:10040"))
        self.click("#rank-detail .close")
        page.wait_until("document.getElementById('rank-detail').hidden", 10)

        # A range of ranks, row by row.
        page.evaluate("""document.getElementById('timeline-from').value = '0';
                         document.getElementById('timeline-to').value = '40'""")
        self.click("#timeline-ranks button[type=submit]")
        page.wait_until("document.getElementById('timeline').dataset.mode === 'ranks' && "
                        "document.getElementById('timeline').dataset.rows === '41'", 15)

        # A later post: the page takes just what changed.
        page.evaluate("1")
        before = len(page.transfers)
        context = ssl.create_default_context(cafile=os.path.join(self.state, "ca.crt"))
        node = velmar_load.Connection("127.0.0.1", self.port, context, job.host_of(12), velmar_load.Results())
        self.assertEqual(node.post("rank_info", json.dumps({"task_name": job.task, "rank_info_list": [
            {"port": "", "rank": 777, "pid": 1, "status": 2, "msg": "lldb-server: not found"}]}).encode()), 200)
        node.close()
        page.wait_until(text("#rank-counts") + ".includes('1 failed') && " + text("#rank-alerts .alert.failed") +
                        ".includes('777')", 30)
        time.sleep(1)
        page.evaluate("1")
        loaded = sum(size for url, size in page.transfers[before:] if "/view/" in url)
        self.assertLess(loaded, 32 * 1024, page.transfers[before:])

        self.assertEqual(page.console_errors(), [])
        if ARGS.artifacts:
            os.makedirs(ARGS.artifacts, exist_ok=True)
            page.evaluate("window.scrollTo(0, 0)")
            page.screenshot(os.path.join(ARGS.artifacts, "job_view_large.png"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--artifacts")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
