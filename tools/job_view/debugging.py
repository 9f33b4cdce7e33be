"""The page's routes for the debugger's side, served by the stand-in:

  GET  /view/launch.json?task=NAME&ranks=RANKS[&program=PATH]
       a VS Code launch.json that attaches to those ranks (attach.py), as a download
  POST /view/release   {"task": NAME, "all_but": RANKS} or {"task": NAME, "only": RANKS}
       lets those ranks go (release/ranks.py) and answers what became of each
  POST /view/stacks    {"task": NAME, "program": PATH} and "all_but" or "only" (every
       rank without either): takes every thread's stack of those ranks through their
       servers (stacks/take.py, lldb with the program at PATH on this host), files them
       into the job view's call tree, and answers what became of each rank

RANKS is a text such as "1,4-7". Both act on the job (taking stacks stops each rank for
a moment, and lets go a rank that still waits for its first debugger), so they need the
page's authentication: the stand-in must require the client certificate of every
client (--require-client-cert), and the request must come from the page itself (a JSON
body, and no Origin but the stand-in's own), so that another site that a browser with
that certificate visits cannot make it.

Each function returns (HTTP status, content type, body bytes, extra headers).
"""

import json
import time
import urllib.parse

from release import gdb_remote, ranks
from stacks import take

from . import attach

MAX_RELEASE_BODY = 64 * 1024


def _json(status, value, headers=()):
    return status, "application/json", json.dumps(value).encode(), list(headers)


def _error(status, message):
    return _json(status, {"error": message})


def _task(view, name):
    """The job view's detail of the task `name`, or None."""
    if not name:
        return None
    detail = view.snapshot(name)["task"]
    return detail if detail is not None and detail["name"] == name else None


def launch_json(view, query):
    fields = urllib.parse.parse_qs(query)
    name = fields.get("task", [""])[0]
    task = _task(view, name)
    if task is None:
        return _error(404, "no task named %r" % name[:80])
    try:
        wanted = attach.parse_ranks(fields.get("ranks", [""])[0])
    except ValueError as error:
        return _error(400, str(error))
    if not wanted:
        return _error(400, "name the ranks, for example ranks=0-3,7")
    by_rank = {entry["rank"]: entry for entry in task["ranks"]}
    missing = [rank for rank in wanted if not (by_rank.get(rank) or {}).get("gdb_remote")]
    if missing:
        return _error(409, "no debugger can attach to rank%s %s now (no status yet, held by a debugger, failed or "
                           "ended)" % ("" if len(missing) == 1 else "s", attach.rank_ranges(missing)))
    program = fields.get("program", [""])[0]
    document = attach.launch_json(name, program, [(rank, by_rank[rank]["gdb_remote"]) for rank in wanted])
    body = (json.dumps(document, indent=2) + "\n").encode()
    return 200, "application/json", body, [("Content-Disposition", 'attachment; filename="launch.json"')]


def _acting_request(view, body, content_type, origin, host, client_certified, what, ranks_required=True):
    """The request of a route that acts on the job, checked: (request, task, targets)
    or (an error answer, None, None)."""
    if not client_certified:
        return _error(403, "%s needs the page's authentication: start the stand-in with "
                           "--require-client-cert and open the page with the client certificate" % what), None, None
    if (content_type or "").split(";")[0].strip().lower() != "application/json":
        return _error(415, "the request must be JSON"), None, None
    if origin is not None and origin != "https://" + (host or ""):
        return _error(403, "a request from another site (%s)" % origin[:80]), None, None
    try:
        request = json.loads(body)
        if not isinstance(request, dict):
            raise ValueError("not a JSON object")
        name = request.get("task")
        all_but = request.get("all_but")
        only = request.get("only")
        if all_but is not None and only is not None or (ranks_required and all_but is None and only is None):
            raise ValueError("give all_but or only, one of them")
        chosen_text = all_but if all_but is not None else only if only is not None else ""
        if not isinstance(chosen_text, str):
            raise ValueError("the ranks must be a text such as \"1,4-7\"")
        chosen = set(attach.parse_ranks(chosen_text))
    except ValueError as error:
        return _error(400, str(error)[:200]), None, None
    task = _task(view, name if isinstance(name, str) else "")
    if task is None:
        return _error(404, "no task named %r" % str(name)[:80]), None, None
    targets = ranks.choose(ranks.targets_of_task(task), only=chosen if only is not None else None,
                           all_but=chosen if all_but is not None else None)
    return request, task, targets


def release(view, body, content_type, origin, host, client_certified):
    """`content_type`, `origin` and `host`: the request's headers of those names (None
    when absent); `client_certified`: the stand-in requires client certificates and this
    client's was verified. Called on a thread of its own: it waits for the ranks'
    servers."""
    request, task, targets = _acting_request(view, body, content_type, origin, host, client_certified,
                                             "letting ranks go")
    if task is None:
        return request
    name = request["task"]
    started = time.monotonic()
    results = ranks.let_go(targets)
    seconds = time.monotonic() - started
    released = [t.rank for t, outcome in results if outcome and outcome.result == gdb_remote.LET_GO]
    print("page: let go %d of %d ranks of task %s in %.2f s" % (len(released), len(targets), name, seconds),
          flush=True)
    return _json(200, {
        "task": name,
        "chosen": len(targets),
        "let_go": attach.rank_ranges(released),
        "let_go_count": len(released),
        "attachable_again": attach.rank_ranges([t.rank for t, outcome in results
                                                if outcome and outcome.result == gdb_remote.LET_GO and outcome.attachable]),
        "seconds": round(seconds, 3),
        "not_let_go": [ranks.as_json(t, outcome) for t, outcome in results
                       if not (outcome and outcome.result == gdb_remote.LET_GO)],
    })


def stacks(view, body, content_type, origin, host, client_certified, take_stacks=take.take):
    """As release, for POST /view/stacks; `take_stacks` is take.take (a test may give
    another)."""
    request, task, targets = _acting_request(view, body, content_type, origin, host, client_certified,
                                             "taking stacks", ranks_required=False)
    if task is None:
        return request
    name = request["task"]
    program = request.get("program")
    if not isinstance(program, str) or not program.strip() or len(program) > 4096:
        return _error(400, "give the ranks' program as the debugger's host sees it (\"program\")")
    started = time.monotonic()
    results = take_stacks(targets, program.strip())
    seconds = time.monotonic() - started
    view.add_taken_stacks(name, results)
    taken = [t.rank for t in results if t.ok]
    stopped = sorted(t.stopped for t in results if t.ok and t.stopped is not None)
    print("page: took the stacks of %d of %d ranks of task %s in %.2f s" % (len(taken), len(targets), name, seconds),
          flush=True)
    return _json(200, {
        "task": name,
        "chosen": len(targets),
        "taken": attach.rank_ranges(taken),
        "taken_count": len(taken),
        "seconds": round(seconds, 3),
        "stopped": [stopped[0], stopped[len(stopped) // 2], stopped[-1]] if stopped else None,
        "not_taken": [{"rank": t.rank, "address": t.target.address, "result": "skipped" if t.skipped else
                       "refused" if t.refused else "failed", "detail": t.error}
                      for t in results if not t.ok or t.error],
    })
