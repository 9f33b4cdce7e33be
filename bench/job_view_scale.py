#!/usr/bin/python3
"""The job view at the size of real jobs: the stand-in central server under the posts of
a large job's node masters, with its page open in headless Chromium.

For each size it starts the stand-in and a fresh browser, opens the page before the first
post, and runs the load generator (tools/velmar_load.py: node masters of 64 ranks each,
all connecting at once, then statuses, four trace records per rank, then a 2-rank
deadlock with every other rank in MPI_Barrier, each finding with its stack). It prints

  - posts: how long the stand-in took to answer them (p50, p99, slowest) with the page
    open, and the slowest connection (TCP and TLS) and how many took longer than the
    agent waits (5 s); the processor time the stand-in used for the whole run (with the
    load generator, the browser and whatever else runs on the machine, it shares two
    cores: the posts' times depend on all of them);
  - page complete: from the last post's answer until the page shows every rank, every
    finding, the deadlocked pair by name and the call tree of every rank's stack (and
    nothing it still waits for); and the call tree's own time;
  - every part drawn: the rank grid, the timeline (pixels inked), the wait-for graph and
    the call tree;
  - live update: from the answer to one more post (a rank's status, now failed) until the
    page shows it, three times; and the bytes the page loaded for each;
  - state sent: the bytes the page loaded from the stand-in during the whole run;
  - memory: the browser's processes together (proportional set size, shared pages split
    among the processes that map them), and the page's JavaScript heap.

The goals, at 32,768 ranks: page complete within 3 s, a live update within 1 s, every
part drawn, the browser under 300 MB, posts answered at p99 under 0.5 s, every
connection accepted within 5 s; a line says which are met.

    python3 bench/job_view_scale.py [--ranks 1024,8192,32768] [--server tools/velmar_server.py]

--server runs another copy of the stand-in (an older one, to compare). Timing on a
shared machine is noisy: run it twice.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import chromium  # noqa: E402
import velmar_load  # noqa: E402

STANDIN = os.path.join(HERE, "..", "tools", "velmar_server.py")
PER_NODE = 64
COMPLETE_LIMIT_SECONDS = 240
UPDATES = 3
GOAL_COMPLETE = 3.0
GOAL_UPDATE = 1.0
GOAL_MEMORY_MB = 300
GOAL_POST_P99 = 0.5
GOAL_RANKS = 32768

# What a person must see: every rank and finding counted, the deadlocked pair named,
# nothing still loading. Numbers may be written with thousands separators.
COMPLETE = """(() => {
  const text = (id) => (document.getElementById(id) || {textContent: ""}).textContent.replace(/,/g, "");
  return text("rank-counts").startsWith("%(ranks)d ranks") &&
    text("deadlock-counts").startsWith("%(ranks)d ranks blocked") &&
    text("deadlock-summary").includes("ranks 0 ↔ 1") &&
    text("tree-counts").includes("%(ranks)d ranks with a stack") &&
    !document.querySelector('[aria-busy="true"]');
})()"""
# The call tree of every rank's stack, alone.
TREE_COMPLETE = """(document.getElementById("tree-counts") || {textContent: ""}).textContent.replace(/,/g, "")
  .includes("%(ranks)d ranks with a stack")"""
FAILED_SHOWN = """(() => {
  const counts = (document.getElementById("rank-counts") || {textContent: ""}).textContent.replace(/,/g, "");
  return counts.includes(" %d failed") && !document.querySelector('[aria-busy="true"]');
})()"""
# Pixels of a canvas in colour (bars, cells), not grey (stripes, text), in its first
# 3,000 rows; 0 for a canvas that the browser could not draw.
INKED = """((canvas) => {
  if (!canvas || !canvas.width || !canvas.height) return 0;
  let data;
  try {
    data = canvas.getContext("2d").getImageData(0, 0, canvas.width, Math.min(canvas.height, 3000)).data;
  } catch (error) {
    return 0;
  }
  let inked = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3] > 0 && Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 60) inked++;
  }
  return inked;
})"""
PARTS = """({
  grid: document.querySelector("#rank-grid canvas") ? %(inked)s(document.querySelector("#rank-grid canvas"))
      : document.querySelectorAll("#rank-grid .cell").length,
  gridCells: document.querySelectorAll("#rank-grid .cell").length,
  timeline: %(inked)s(document.getElementById("timeline")),
  timelineHeight: (document.getElementById("timeline") || {height: 0}).height,
  graph: document.querySelectorAll("#wait-for .wf-cycle").length,
  tree: document.querySelectorAll("#tree .tree-row").length,
  heap: performance.memory ? performance.memory.usedJSHeapSize : 0,
})""" % {"inked": INKED}


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def renderers(pids):
    """The browser's processes that run pages."""
    found = []
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                # The browser rewrites its children's command lines: one string, spaces between.
                if b"--type=renderer" in cmdline.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def memory_mb(browser):
    """(the page's renderer, all the browser's processes), in MB of proportional set size."""
    pids = chromium.session_processes(browser.process.pid)
    return max((pss_kib([pid]) for pid in renderers(pids)), default=0) / 1024, pss_kib(pids) / 1024


def view_bytes(transfers):
    return sum(size for url, size in transfers if "/view/" in url and not url.endswith((".js", ".css")))


def wait_in_page(page, expression, limit):
    """Seconds until `expression` holds in the page, or None after `limit` seconds."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if page.evaluate(expression):
            return time.monotonic()
        time.sleep(0.025)
    return None


def post_status(port, context, task, rank, message):
    """One status as a node master posts it, on a connection of its own; returns when answered."""
    link = velmar_load.Connection("127.0.0.1", port, context, "127.0.0.1", velmar_load.Results())
    body = json.dumps({"task_name": task, "rank_info_list": [
        {"port": "", "rank": rank, "pid": 4242, "status": 2, "msg": message}]}).encode()
    started = time.monotonic()
    status = link.post("rank_info", body)
    link.close()
    if status != 200:
        raise RuntimeError("the live update's post was answered %s" % status)
    return started, time.monotonic()


class Standin:
    def __init__(self, script, scratch):
        self.state = os.path.join(scratch, "state")
        self.log = open(os.path.join(scratch, "standin.log"), "w")
        self.process = subprocess.Popen([sys.executable, script, "--state-dir", self.state], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        port_file = os.path.join(self.state, "port")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in did not start")
            time.sleep(0.05)
        with open(port_file) as text:
            self.port = int(text.read())

    def stop(self):
        chromium.end_session(self.process.pid)
        self.process.wait()
        self.log.close()


def measure(ranks, script):
    scratch = tempfile.mkdtemp(prefix="job-view-scale-")
    standin = browser = None
    try:
        standin = Standin(script, scratch)
        browser = chromium.Chromium(os.path.join(scratch, "profile"),
                                    trusted_spki=[chromium.spki_hash(os.path.join(standin.state, "server.crt"))],
                                    width=1280, height=900)
        page = browser.open("https://127.0.0.1:%d/" % standin.port)
        page.record_transfers()
        if wait_in_page(page, "document.getElementById('live').classList.contains('on')", 30) is None:
            raise RuntimeError("the page never went live")
        idle_memory = memory_mb(browser)

        job = velmar_load.Job(ranks, PER_NODE)
        ca = os.path.join(standin.state, "ca.crt")
        cpu_before, began = cpu_seconds(standin.process.pid), time.monotonic()
        load_before = os.getloadavg()[0]
        load = velmar_load.run(job, standin.port, ca)
        tree_done = wait_in_page(page, TREE_COMPLETE % {"ranks": ranks}, COMPLETE_LIMIT_SECONDS)
        done = wait_in_page(page, COMPLETE % {"ranks": ranks}, COMPLETE_LIMIT_SECONDS)
        figures = {"ranks": ranks, "nodes": len(job.nodes), "load": load,
                   "complete": None if done is None else done - load.last_answer,
                   "tree_complete": None if tree_done is None else tree_done - load.last_answer,
                   "standin_cpu": cpu_seconds(standin.process.pid) - cpu_before,
                   "run_seconds": (done or time.monotonic()) - began,
                   "machine_load": (load_before, os.getloadavg()[0])}
        time.sleep(1.5)  # what the page still fetches after it looks complete counts as the run's
        figures["parts"] = page.evaluate(PARTS)
        page.evaluate("1")
        figures["run_bytes"] = view_bytes(page.transfers)

        context = ssl.create_default_context(cafile=ca)
        updates = []
        for number in range(1, UPDATES + 1):
            before = len(page.transfers)
            rank = (number * ranks) // (UPDATES + 1) + 5
            started, answered = post_status(standin.port, context, job.task, rank, "live update %d" % number)
            load.latencies.append(answered - started)
            shown = wait_in_page(page, FAILED_SHOWN % number, 60)
            time.sleep(1.5)
            page.evaluate("1")
            updates.append((None if shown is None else shown - answered, view_bytes(page.transfers[before:])))
        figures["updates"] = updates
        figures["memory_mb"] = memory_mb(browser)
        figures["idle_memory_mb"] = idle_memory
        figures["errors"] = page.console_errors()
        return figures
    finally:
        if browser is not None:
            browser.close()
        if standin is not None:
            standin.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def seconds(value):
    return "never" if value is None else "%.2f s" % value


def megabytes(count):
    return "%.2f MB" % (count / 1e6) if count >= 1e5 else "%.1f kB" % (count / 1e3)


def report(figures):
    load = figures["load"]
    parts = figures["parts"]
    drawn = {"grid": parts["grid"] > 0, "timeline": parts["timeline"] > 0, "graph": parts["graph"] > 0,
             "call tree": parts["tree"] > 0}
    update_times = [t for t, _ in figures["updates"]]
    print("%d ranks, %d node masters (the machine's load average %.1f before the posts, %.1f after, on %d cores)" % (
        figures["ranks"], figures["nodes"], figures["machine_load"][0], figures["machine_load"][1],
        len(os.sched_getaffinity(0))))
    print("  posts: %d, p50 %.3f s, p99 %.3f s, slowest %.3f s; %d failed" % (
        len(load.latencies), load.percentile(load.latencies, 0.5), load.percentile(load.latencies, 0.99),
        max(load.latencies), len(load.failed)))
    print("  connections: slowest %.2f s, %d not accepted within %d s" % (
        max(load.connects, default=float("nan")), load.refused, velmar_load.CONNECT_SECONDS))
    print("  the stand-in's processor time: %.1f s in the %.1f s from the first post to the page complete" % (
        figures["standin_cpu"], figures["run_seconds"]))
    print("  page complete after the last post: %s (its call tree of every rank's stack: %s)" % (
        seconds(figures["complete"]), seconds(figures["tree_complete"])))
    print("  every part drawn: %s (grid %s, timeline %d px inked of a canvas %d px tall, graph %s, call tree %d lines)" % (
        "yes" if all(drawn.values()) else "NO: " + ", ".join(k for k, v in drawn.items() if not v) + " blank",
        "%d cells" % parts["gridCells"] if parts["gridCells"] else "canvas, %d px inked" % parts["grid"],
        parts["timeline"], parts["timelineHeight"], "cycle drawn" if parts["graph"] else "no cycle", parts["tree"]))
    print("  live update: %s; loaded per update: %s" % (
        ", ".join(seconds(t) for t in update_times), ", ".join(megabytes(b) for _, b in figures["updates"])))
    print("  state sent to the page during the run: %s" % megabytes(figures["run_bytes"]))
    print("  memory: the page's renderer %.0f MB (%.0f MB before the first post), its JavaScript heap %.0f MB; "
          "the browser's processes together %.0f MB (%.0f MB before)" % (
              figures["memory_mb"][0], figures["idle_memory_mb"][0], parts["heap"] / 2**20, figures["memory_mb"][1],
              figures["idle_memory_mb"][1]))
    if figures["errors"]:
        print("  page errors: %s" % figures["errors"][:3])
    if figures["ranks"] == GOAL_RANKS:
        worst_update = max((t if t is not None else float("inf")) for t in update_times)
        goals = [
            ("page complete within %g s" % GOAL_COMPLETE,
             figures["complete"] is not None and figures["complete"] <= GOAL_COMPLETE),
            ("live update within %g s" % GOAL_UPDATE, worst_update <= GOAL_UPDATE),
            ("every part drawn", all(drawn.values())),
            ("the page's renderer under %d MB" % GOAL_MEMORY_MB, figures["memory_mb"][0] < GOAL_MEMORY_MB),
            ("posts p99 under %g s" % GOAL_POST_P99, load.percentile(load.latencies, 0.99) < GOAL_POST_P99),
            ("every connection accepted within %d s" % velmar_load.CONNECT_SECONDS, load.refused == 0),
        ]
        print("  goals: " + "; ".join("%s %s" % (name, "met" if met else "NOT MET") for name, met in goals))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ranks", default="1024,8192,32768")
    parser.add_argument("--server", default=STANDIN, help="the stand-in to run")
    args = parser.parse_args()
    if chromium.find_chromium() is None:
        print("job view at scale: no chromium here, skipped")
        return 0
    print("The job view under a large job's posts (stand-in %s, headless Chromium, page open from the start)" %
          os.path.relpath(os.path.abspath(args.server)), flush=True)
    for ranks in (int(text) for text in args.ranks.split(",")):
        report(measure(ranks, os.path.abspath(args.server)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
