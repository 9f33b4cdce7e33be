"""Taking every thread's stack of many ranks at once through their debugger servers:
attach (gdb-remote), read the stacks, detach, and the rank runs on. Used by take_stacks
(the command) and by the stand-in's page (POST /view/stacks, tools/job_view/debugging.py).

Which ranks and where their servers listen: release/ranks.py's targets (from the job
view's data of a task, or given as RANK=HOST:PORT).

In parallel: WORKERS processes of lldb_worker.py, each with an lldb of its own that
reads the program's and its libraries' symbols once and then takes one rank after the
other, the next as soon as it is done with one. lldb's Python module holds one lock for
all of its debuggers, so threads of one process would take the ranks one at a time.

What a rank pays: its server attaches when the connection comes, and lets the rank go
at the detach; the worker measures from its connect to the end of the detach ("stopped").
A rank still waiting for its first debugger, stopped before its first instruction, is
let go by the detach as by any debugger's.
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading

from . import frames as frame_forms

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lldb_worker.py")
# Each worker is an lldb of about 230 MB (with Open MPI's symbols) that spends much of
# its time waiting for one rank's server: four a core kept two cores busy (256 ranks in
# 6.2 s with 8 workers, 7.2 s with 4, 8.5 s with 17 fighting over the two).
WORKERS_PER_CORE = 4
MAX_WORKERS = 16
READY_TIMEOUT = 60.0  # seconds for a worker to load lldb
RANK_TIMEOUT = 60.0   # seconds for one rank, lldb's own packet timeouts included


def default_workers(count):
    return max(1, min(count, MAX_WORKERS, WORKERS_PER_CORE * len(os.sched_getaffinity(0))))


class Taken:
    """What became of one rank: `stacks` its threads' stacks (frames.py's form, the
    interception library's thread left out) or None, `threads` how many threads lldb
    saw, `stopped` seconds it was held, `pid`, `error` why there are no stacks (or
    what went wrong after), `refused` when its server took no connection."""

    def __init__(self, target, answer=None, skipped=""):
        self.target = target
        self.rank = target.rank
        self.stacks = None
        self.threads = 0
        self.stopped = None
        self.pid = None
        self.error = skipped
        self.refused = False
        self.skipped = bool(skipped)
        if answer is not None:
            self.error = answer.get("error", "")
            self.refused = bool(answer.get("refused"))
            self.pid = answer.get("pid")
            self.stopped = answer.get("stopped")
            if "threads" in answer:
                self.threads = len(answer["threads"])
                stacks = (frame_forms.program_frames(thread) for thread in answer["threads"])
                self.stacks = [stack for stack in stacks if stack]

    @property
    def ok(self):
        return self.stacks is not None


class _Worker:
    def __init__(self, program, python):
        self.errors = tempfile.TemporaryFile("w+")  # what lldb says, read only when the worker fails
        self.process = subprocess.Popen([python, WORKER, program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True, start_new_session=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def answer(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is None:
            return None
        try:
            return json.loads(line)
        except ValueError:
            return None

    def ask(self, target, timeout):
        return self.send({"rank": target.rank, "host": target.host, "port": target.port}, timeout)

    def send(self, request, timeout):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return self.answer(timeout)

    def why_gone(self):
        self.stop()
        self.errors.seek(0)
        text = self.errors.read().strip().splitlines()
        return text[-1] if text else "the lldb worker ended (status %s)" % self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.errors.close()


def take(targets, program, workers=None, python=sys.executable):
    """The stacks of every target that has an address (release/ranks.py's Target), all
    at once. Returns a Taken per target, in the order given."""
    reachable = [t for t in targets if not t.skipped]
    answers = {}
    if reachable:
        work = queue.Queue()
        for target in reachable:
            work.put(target)
        count = workers or default_workers(len(reachable))
        # The first rank read names the modules a rank has, MPI's plug-ins among them: every
        # other worker reads them before its first rank, which then is stopped no longer
        # than the others (reading them during the connection took 0.35 s a worker, and
        # seconds with many workers on few cores).
        modules = []
        first_done = threading.Event()

        def serve(index):
            try:
                worker = _Worker(program, python)
            except OSError as error:
                failure = "cannot start lldb (%s)" % error
                worker = None
            else:
                ready = worker.answer(READY_TIMEOUT)
                failure = None if ready and ready.get("ready") else worker.why_gone()
            try:
                if index > 0:
                    first_done.wait()
                    if modules and not failure and worker.send({"preload": modules}, READY_TIMEOUT) is None:
                        failure = worker.why_gone()
                while True:
                    try:
                        target = work.get_nowait()
                    except queue.Empty:
                        return
                    if failure:
                        answers[id(target)] = {"error": failure}
                        continue
                    answer = worker.ask(target, RANK_TIMEOUT)
                    if answer is None:
                        failure = worker.why_gone()
                        answer = {"error": "no answer from lldb for this rank (%s)" % failure}
                    answers[id(target)] = answer
                    if index == 0 and not first_done.is_set() and (answer.get("modules") or failure):
                        modules.extend(answer.get("modules") or ())
                        first_done.set()
            finally:
                first_done.set()
                if worker is not None:
                    worker.stop()

        threads = [threading.Thread(target=serve, args=(index,), daemon=True) for index in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    return [Taken(t, answers.get(id(t))) if not t.skipped else Taken(t, skipped=t.skipped) for t in targets]


def stack_pairs(results):
    """(rank, stack) for every stack taken, as call_tree.build takes them."""
    return [(taken.rank, stack) for taken in results if taken.ok for stack in taken.stacks]


def describe(taken):
    """One line for a person about a rank without stacks."""
    where = " (%s)" % taken.target.address if taken.target.address else ""
    if taken.skipped:
        return "rank %s%s: skipped, %s" % (taken.rank, where, taken.error)
    if taken.refused:
        return "rank %s%s: refused, a debugger holds it, or it has ended (%s)" % (taken.rank, where, taken.error)
    return "rank %s%s: %s" % (taken.rank, where, taken.error)
