"""The job view in a real browser, of a real job.

Headless Chromium opens the stand-in's page before anything has been posted; then Open
MPI's mpirun starts the ring of four ranks under the agents and the real lldb-server,
the test lets every rank go with a real lldb, and the ring deadlocks on purpose (ranks 0
and 1 both receive first, ranks 2 and 3 wait in a barrier). Without a reload, the page
must come to show every rank with the port it was posted with and its attach command
(with PROGRAM until the program's path is typed in, then as tools/job_view/attach.py
makes it, also after a reload), the traces of every rank, and the deadlock: 0 and 1 in
a cycle, 2 and 3 waiting in the barrier; one click on a rank keeps its detail open
beside it. The page must log no error, and a screenshot of it is kept
(ARTIFACTS/job_view.png). Its launch.json and release buttons must answer (letting
ranks go refused: this stand-in requires no client certificate). Then a body that is
not JSON and a post of another task arrive, and the page must show both without losing
the job.

    python3 tests/job_view_browser_test.py --root ROOT --ring MPI_RING --mpirun MPIRUN
        --lldb LLDB --lldb-server LLDB_SERVER --artifacts DIR

ROOT is an installed root directory (cmake --install); the test makes a root of its
own from it. Every process it starts (stand-in, browser, job, lldb) runs in a session of
its own and is killed, and waited for, at the end, also when a check fails.
"""

import argparse
import http.client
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
from process_tree import descendants, running, still_running  # noqa: E402
from job_view import attach  # noqa: E402

STANDIN = os.path.join(HERE, "..", "tools", "velmar_server.py")
BASE = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"
TASK = "ring_job"
RANKS = 4
LAPS = 3
DEADLOCK_INTERVAL = 10
RANK_VARIABLES = ("OMPI_", "PMI_", "PMIX_", "MPI_", "SLURM_", "HYDRA_")

ARGS = None


class JobViewInBrowser(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="job-view-browser-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.sessions = []  # Popen objects each leading a session of its own
        self.addCleanup(self.end_everything)

    def start(self, command, log_name, env=None):
        log = open(os.path.join(self.scratch, log_name), "w")
        self.addCleanup(log.close)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   env=env, start_new_session=True)
        self.sessions.append(process)
        return process

    def end_everything(self):
        left = []
        for process in reversed(self.sessions):
            below = descendants(process.pid)
            chromium.end_session(process.pid)
            if process.poll() is None:
                process.kill()
            process.wait()
            # A process that left the session (none should) is still ours: end it by pid.
            for pid in below:
                if running(pid):
                    try:
                        os.kill(pid, 9)
                    except ProcessLookupError:
                        pass
            left += still_running(below)
        self.assertEqual(left, [], "processes left running")

    def log(self, name):
        try:
            with open(os.path.join(self.scratch, name), errors="replace") as text:
                return text.read()[-4000:]
        except OSError:
            return ""

    def make_root(self, state):
        """A root directory of the agent from the installed one, trusting the stand-in's CA."""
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
        shutil.copy(os.path.join(state, "ca.crt"), os.path.join(root, "zandrel", "ca.crt"))
        return root

    def posts(self, state, name):
        try:
            with open(os.path.join(state, "posts.jsonl")) as lines:
                entries = [json.loads(line) for line in lines if line.strip()]
        except FileNotFoundError:
            return []
        return [entry for entry in entries if entry["path"] == BASE + name + "/"]

    def test_a_deadlocked_ring_as_a_person_sees_it(self):
        started = time.monotonic()
        state = os.path.join(self.scratch, "state")
        self.start([sys.executable, STANDIN, "--state-dir", state], "standin.log")
        port_file = os.path.join(state, "port")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "the stand-in did not start: " + self.log("standin.log"))
            time.sleep(0.05)
        with open(port_file) as text:
            port = int(text.read())
        root = self.make_root(state)

        browser = chromium.Chromium(os.path.join(self.scratch, "profile"),
                                    trusted_spki=[chromium.spki_hash(os.path.join(state, "server.crt"))],
                                    width=1280, height=900)
        self.sessions.append(browser.process)
        self.addCleanup(browser.close)
        page = browser.open("https://127.0.0.1:%d/" % port)

        # Opened before any post: it says so, and waits.
        page.wait_until("document.getElementById('live').classList.contains('on') && "
                        "!document.getElementById('empty').hidden && document.getElementById('job').hidden", 15)

        env = {key: value for key, value in os.environ.items() if not key.startswith(RANK_VARIABLES)}
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        self.start([ARGS.mpirun, "--oversubscribe", "-np", str(RANKS), os.path.join(root, "bin", "agent"),
                    "-a", "127.0.0.1", "-p", str(port), "-n", TASK, "-t", str(DEADLOCK_INTERVAL),
                    ARGS.ring, str(LAPS), "deadlock"], "mpirun.log", env=env)

        try:
            page.wait_until("document.querySelectorAll('#rank-table tbody tr .attach code').length == %d" % RANKS, 60)
        except AssertionError:
            self.fail("the page never listed every rank; mpirun said: " + self.log("mpirun.log"))
        print("every rank listed: %.1f s" % (time.monotonic() - started), flush=True)
        statuses = {}
        for post in self.posts(state, "rank_info"):
            for record in json.loads(post["body"])["rank_info_list"]:
                statuses[record["rank"]] = record
        self.assertEqual(sorted(statuses), list(range(RANKS)))

        # Let every rank go: the ring runs its laps and then deadlocks.
        releases = [self.start([ARGS.lldb, "--batch", "-o", "gdb-remote 127.0.0.1:%s" % statuses[rank]["port"],
                                "-o", "process detach"], "lldb%d.log" % rank) for rank in range(RANKS)]
        for rank, release in enumerate(releases):
            self.assertEqual(release.wait(timeout=60), 0, self.log("lldb%d.log" % rank))

        print("every rank let go: %.1f s" % (time.monotonic() - started), flush=True)
        try:
            page.wait_until("document.querySelectorAll('#finding-table tbody tr').length == %d" % RANKS,
                            DEADLOCK_INTERVAL + 40)
        except AssertionError:
            self.fail("the page never showed every rank's deadlock finding; mpirun said: " + self.log("mpirun.log"))

        print("every finding shown: %.1f s" % (time.monotonic() - started), flush=True)
        rows_script = """[...document.querySelectorAll('#rank-table tbody tr')].map(row => ({
            rank: row.dataset.rank, status: row.cells[1].textContent, port: row.cells[2].textContent,
            host: row.cells[3].textContent, pid: row.cells[4].textContent, master: row.cells[5].textContent,
            attach: row.querySelector('.attach code').textContent,
            placeholder: !!row.querySelector('.attach var.placeholder'),
            copyable: !row.querySelector('.attach button').disabled}))"""
        rows = page.evaluate(rows_script)
        self.assertEqual([row["rank"] for row in rows], [str(rank) for rank in range(RANKS)])
        for row in rows:
            with self.subTest(rank=row["rank"]):
                posted = statuses[int(row["rank"])]
                self.assertEqual((row["port"], row["host"], row["pid"], row["master"], row["attach"],
                                  row["placeholder"], row["copyable"]),
                                 (str(posted["port"]), "127.0.0.1", str(posted["pid"]), "rank 0",
                                  attach.lldb_command("", "127.0.0.1:%s" % posted["port"]), True, False))
                self.assertTrue(row["status"].startswith("running"), row["status"])

        # The program's path, typed in: every command takes it, quoted as a shell needs.
        for program in ("/shared/my runs/it's a ring;x", ARGS.ring):
            page.evaluate("(() => { const input = document.getElementById('program'); input.value = %s; "
                          "input.dispatchEvent(new Event('input')); })()" % json.dumps(program))
            shown = [(row["attach"], row["placeholder"], row["copyable"]) for row in page.evaluate(rows_script)]
            self.assertEqual(shown, [(attach.lldb_command(program, "127.0.0.1:%s" % statuses[rank]["port"]),
                                      False, True) for rank in range(RANKS)])
        # This browser keeps it for the task.
        page.navigate("https://127.0.0.1:%d/" % port)
        page.wait_until("document.querySelectorAll('#rank-table tbody tr .attach code').length == %d" % RANKS, 30)
        self.assertEqual(page.evaluate("document.getElementById('program').value"), ARGS.ring)
        self.assertEqual([row["attach"] for row in page.evaluate(rows_script)],
                         [attach.lldb_command(ARGS.ring, "127.0.0.1:%s" % statuses[rank]["port"])
                          for rank in range(RANKS)])

        grid = page.evaluate("""[...document.querySelectorAll('#rank-grid .cell')].map(cell =>
            [cell.dataset.rank, cell.classList.contains('running'),
             ['deadlock', 'waiting', 'blocked'].filter(role => cell.classList.contains('role-' + role)).join()])""")
        self.assertEqual(grid, [["0", True, "deadlock"], ["1", True, "deadlock"],
                                ["2", True, "waiting"], ["3", True, "waiting"]])

        graph = page.evaluate("""({
            cycles: [...document.querySelectorAll('#wait-for .wf-cycle')].map(g => g.dataset.ranks),
            groups: [...document.querySelectorAll('#wait-for .wf-group')].map(g =>
                [g.dataset.call, g.dataset.comm, g.dataset.ranks, g.classList.contains('role-waiting')]),
            nodes: [...document.querySelectorAll('#wait-for .wf-node')].map(g =>
                [g.dataset.rank, g.getAttribute('class')]).sort(),
            arrows: document.querySelectorAll('#wait-for .wf-edge').length,
            summary: document.getElementById('deadlock-summary').textContent,
            roles: [...document.querySelectorAll('#finding-table tbody tr')].map(row =>
                [row.dataset.rank, row.dataset.role, row.cells[1].textContent, row.cells[2].textContent]),
        })""")
        self.assertEqual(graph["cycles"], ["0,1"])
        self.assertEqual(graph["groups"], [["MPI_Barrier", "MPI_COMM_WORLD", "2,3", True]])
        self.assertEqual(graph["nodes"], [["0", "wf-node role-deadlock"], ["1", "wf-node role-deadlock"],
                                          ["2", "wf-node role-waiting"], ["3", "wf-node role-waiting"]])
        # 0 -> 1 and 1 -> 0, and the barrier's group -> 0 and -> 1.
        self.assertEqual(graph["arrows"], 4)
        self.assertIn("ranks 0 ↔ 1 wait for each other", graph["summary"])
        self.assertIn("ranks 2, 3 wait in MPI_Barrier (MPI_COMM_WORLD) for ranks 0, 1", graph["summary"])
        self.assertEqual(graph["roles"], [["0", "deadlock", "MPI_Recv", "rank 1"], ["1", "deadlock", "MPI_Recv", "rank 0"],
                                          ["2", "waiting", "MPI_Barrier", "ranks 0, 1"],
                                          ["3", "waiting", "MPI_Barrier", "ranks 0, 1"]])

        # Where the ranks are, from the findings' stacks: the library unwound each blocked
        # rank, the node master parsed the item, the stand-in made the tree.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "demo",
                               "mpi_ring.c")) as source:
            lines = source.read().splitlines()
        line_of = lambda text, after=0: next(n for n, line in enumerate(lines, 1) if n > after and text in line)  # noqa: E731
        calling = line_of("receive_first(rank, 1 - rank)")
        page.wait_until("document.querySelectorAll('#tree .tree-row').length >= 5", 30)
        rows = page.evaluate("""[...document.querySelectorAll("#tree .tree-row")].map(row =>
            [...row.querySelectorAll(".tree-function, .tree-place, .tree-count")].map(part => part.textContent).join(" "))""")
        self.assertEqual(rows, [
            "main mpi_ring.c:%d ranks 0-1 (2)" % calling,
            "receive_first mpi_ring.c:%d ranks 0-1 (2)" % line_of("DEADLOCK_TAG, MPI_COMM_WORLD"),
            "MPI_Recv ranks 0-1 (2)",
            "main mpi_ring.c:%d ranks 2-3 (2)" % line_of("MPI_Barrier(MPI_COMM_WORLD);", calling),
            "MPI_Barrier ranks 2-3 (2)",
        ])
        self.assertIn("4 ranks with a stack (4 from deadlock findings)", page.evaluate(
            "document.getElementById('tree-counts').textContent"))

        # Traces: as many records per rank as were posted, drawn one row per rank.
        posted_traces = {}
        for post in self.posts(state, "group_info"):
            listed = json.loads(post["body"])["group_info_list"]
            for record in listed if isinstance(listed, list) else []:
                posted_traces[record["rank"]] = posted_traces.get(record["rank"], 0) + 1
        traces = page.evaluate("""({
            rows: document.getElementById('timeline').dataset.rows,
            table: [...document.querySelectorAll('#trace-table tbody tr')].map(row =>
                [row.dataset.rank, row.cells[1].textContent, row.cells[2].textContent]),
            inked: (() => {
                const canvas = document.getElementById('timeline');
                const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
                let red = 0;
                for (let i = 0; i < pixels.length; i += 4) if (pixels[i] > 150 && pixels[i + 1] < 60) red++;
                return red;
            })(),
        })""")
        self.assertEqual(traces["rows"], str(RANKS))
        self.assertEqual(traces["table"], [[str(rank), str(posted_traces[str(rank)]), "0"] for rank in range(RANKS)])
        self.assertTrue(all(posted_traces[str(rank)] >= 2 * LAPS + 2 for rank in range(RANKS)), posted_traces)
        self.assertGreater(traces["inked"], 1000, "the blocked calls are not drawn on the timeline")

        # One click on rank 1's cell keeps its detail open beside it, with its attach command.
        x, y = page.evaluate("""(() => {
            const cell = document.querySelector('#rank-grid .cell[data-rank="1"]');
            const box = cell.getBoundingClientRect();
            return [box.left + box.width / 2, box.top + box.height / 2];
        })()""")
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            page.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})
        page.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": 900, "y": 40})
        page.wait_until("document.querySelector('#rank-detail .attach code') !== null && "
                        "document.querySelector('#rank-detail h3').textContent === 'Rank 1 (selected)' && "
                        "document.getElementById('rank-detail').textContent.includes('Cycle')", 10)
        card = page.evaluate("""(() => {
            const card = document.getElementById('rank-detail'), box = card.getBoundingClientRect();
            return {attach: card.querySelector('.attach code').textContent, left: box.left, top: box.top,
                    now: [...card.querySelectorAll('dd')].map(dd => dd.textContent).join(' | ')};
        })()""")
        self.assertEqual(card["attach"], attach.lldb_command(ARGS.ring, "127.0.0.1:%s" % statuses[1]["port"]))
        self.assertIn("in a deadlock, in MPI_Recv with rank 0", card["now"])
        self.assertLess(abs(card["left"] - x) + abs(card["top"] - y), 120, "the detail is away from the click")

        self.assertEqual(page.console_errors(), [])
        os.makedirs(ARGS.artifacts, exist_ok=True)
        screenshot = os.path.join(ARGS.artifacts, "job_view.png")
        page.screenshot(screenshot)
        with open(screenshot, "rb") as image:
            self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
        print("screenshot: %s" % screenshot)

        # launch.json for chosen ranks, and letting ranks go, which this stand-in refuses.
        def press(button, ranks, answer):
            page.evaluate("(() => { const input = document.getElementById('chosen-ranks'); input.value = %s; "
                          "input.dispatchEvent(new Event('input')); "
                          "document.getElementById('debugging-result').hidden = true; "
                          "document.getElementById(%s).click(); })()" % (json.dumps(ranks), json.dumps(button)))
            page.wait_until("!document.getElementById('debugging-result').hidden && "
                            "document.getElementById('debugging-result').textContent.includes(%s)"
                            % json.dumps(answer), 15)
        press("launch-copy", "1-2", "launch.json for ranks 1-2 copied")
        press("launch-copy", "7", "launch.json: no debugger can attach to rank 7 now")
        press("release", "", "not let go: letting ranks go needs the page's authentication")
        page.evaluate("document.getElementById('tree-take').click()")
        page.wait_until("document.getElementById('tree-result').textContent.includes("
                        "\"No stacks: taking stacks needs the page's authentication\")", 15)
        # Each refusal is logged by the browser as a failed load; nothing else is.
        errors = page.console_errors()
        self.assertEqual(len(errors), 3, errors)
        self.assertTrue(any("403" in e and "/view/stacks" in e for e in errors), errors)
        self.assertTrue(any("409" in e and "/view/launch.json" in e for e in errors), errors)
        self.assertTrue(any("403" in e and "/view/release" in e for e in errors), errors)
        page.errors.clear()

        # A body that is not JSON, and a job the page has not seen: both shown, nothing lost.
        context = ssl.create_default_context(cafile=os.path.join(state, "ca.crt"))
        poster = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        for name, body in (("deadlock", "<b>not json</b>"),
                           ("rank_info", json.dumps({"task_name": "other_job", "rank_info_list": [
                               {"port": "", "rank": 0, "pid": 99, "status": 2, "msg": "lldb-server not found"}]}))):
            poster.request("POST", BASE + name + "/", body=body.encode(), headers={"Content-Type": "application/json"})
            answer = poster.getresponse()
            answer.read()
            self.assertEqual(answer.status, 200)
        poster.close()
        page.wait_until("document.querySelectorAll('#tasks button').length == 2 && "
                        "!document.getElementById('unread').hidden", 15)
        after = page.evaluate("""({
            unread: [...document.querySelectorAll('#unread-table tbody tr')].map(row => row.cells[5].textContent),
            bold: document.querySelectorAll('#unread-table b').length,
            tasks: [...document.querySelectorAll('#tasks button')].map(b => [b.dataset.task, b.classList.contains('chosen')]),
            ranks: document.querySelectorAll('#rank-table tbody tr').length,
        })""")
        self.assertEqual(after["unread"], ["<b>not json</b>"])
        self.assertEqual(after["bold"], 0, "a posted body was taken for markup")
        # The page stays with the job it showed; the new one gets a tab.
        self.assertEqual(after["tasks"], [["other_job", False], [TASK, True]])
        self.assertEqual(after["ranks"], RANKS)
        page.evaluate("document.querySelector('#tasks button[data-task=\"other_job\"]').click()")
        page.wait_until("document.querySelectorAll('#rank-table tbody tr').length == 1", 10)
        self.assertEqual(page.evaluate("[...document.querySelector('#rank-table tbody tr').cells].map(c => c.textContent)"),
                         ["0", "failed: lldb-server not found", "—", "127.0.0.1", "99", "—", "—"])
        self.assertEqual(page.console_errors(), [])
        print("job view in the browser: %.1f s" % (time.monotonic() - started))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--ring", required=True)
    parser.add_argument("--mpirun", required=True)
    parser.add_argument("--lldb", required=True)
    parser.add_argument("--lldb-server", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
