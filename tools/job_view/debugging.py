"""The page's routes for the debugger's side, served by the stand-in:

  GET  /view/launch.json?task=NAME&ranks=RANKS[&program=PATH]
       a VS Code launch.json that attaches to those ranks (attach.py), as a download
  POST /view/release   {"task": NAME, "all_but": RANKS} or {"task": NAME, "only": RANKS}
       lets those ranks go (release/ranks.py) and answers what became of each

RANKS is a text such as "1,4-7". Letting ranks go acts on the job, so it needs the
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


def release(view, body, content_type, origin, host, client_certified):
    """`content_type`, `origin` and `host`: the request's headers of those names (None
    when absent); `client_certified`: the stand-in requires client certificates and this
    client's was verified. Called on a thread of its own: it waits for the ranks'
    servers."""
    if not client_certified:
        return _error(403, "letting ranks go needs the page's authentication: start the stand-in with "
                           "--require-client-cert and open the page with the client certificate")
    if (content_type or "").split(";")[0].strip().lower() != "application/json":
        return _error(415, "the request must be JSON")
    if origin is not None and origin != "https://" + (host or ""):
        return _error(403, "a request from another site (%s)" % origin[:80])
    try:
        request = json.loads(body)
        if not isinstance(request, dict):
            raise ValueError("not a JSON object")
        name = request.get("task")
        all_but = request.get("all_but")
        only = request.get("only")
        if (all_but is None) == (only is None):
            raise ValueError("give all_but or only, one of them")
        chosen_text = all_but if all_but is not None else only
        if not isinstance(chosen_text, str):
            raise ValueError("the ranks must be a text such as \"1,4-7\"")
        chosen = set(attach.parse_ranks(chosen_text))
    except ValueError as error:
        return _error(400, str(error)[:200])
    task = _task(view, name if isinstance(name, str) else "")
    if task is None:
        return _error(404, "no task named %r" % str(name)[:80])

    targets = ranks.choose(ranks.targets_of_task(task), only=None if all_but is not None else chosen,
                           all_but=chosen if all_but is not None else None)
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
