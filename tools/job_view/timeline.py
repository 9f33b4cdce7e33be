"""The rows of the job view's trace timeline, for any number of ranks.

A range of ranks that can be read row by row (RANK_ROWS ranks with traces or findings, or
fewer) gets one row per rank: its kept calls and its deadlock finding. A larger range gets
GROUP_ROWS rows, each of neighbouring rank numbers, and each such row says, for each of
`buckets` equal slices of the time window, how many of its ranks were in which call and how
many were blocked (a deadlock finding, from the call's start for as long as it had waited):
what can be read of 32,768 ranks, in a few kilobytes whatever the size of the job. The
ranks of a deadlock keep rows of their own above the groups ("pinned"), so that the calls
that led into it are seen at any size.

The counts are kept as runs, [first bucket, last bucket, count] for each stretch of equal
non-zero count, which is what a row of a few hundred ranks of one program mostly is.
"""

import itertools
import math

RANK_ROWS = 64
GROUP_ROWS = 48
PINNED_ROWS = 8
DEFAULT_BUCKETS = 600
MIN_BUCKETS = 20
MAX_BUCKETS = 2000
# More distinct calls in one row of ranks: the rarest are counted together as "other".
OPERATIONS_PER_ROW = 12
OTHER = "other"


def whole_window(span):
    """The time window (first, last) of every call and finding, a little wider on each side."""
    first, last = span
    if not math.isfinite(first):
        return [0.0, 1.0]
    if last - first < 1e-3:
        last = first + 1e-3
    margin = (last - first) * 0.01
    return [first - margin, last + margin]


def runs(differences):
    """The runs of non-zero counts of the running sum of `differences` (one more than
    there are buckets)."""
    found = []
    position = 0
    for count, same in itertools.groupby(itertools.accumulate(differences[:-1])):
        length = len(list(same))
        if count:
            found.append([position, position + length - 1, count])
        position += length
    return found


def rank_row(rank, trace, finding, deadlocked):
    return {"rank": rank, "received": trace.received if trace else 0, "dropped": trace.dropped if trace else 0,
            "kept": len(trace.calls) if trace else 0, "calls": list(trace.calls) if trace else [],
            "finding": finding, "deadlock": rank in deadlocked}


def rows(traces, findings, blocked, deadlocked, span, ranks=None, window=None, buckets=DEFAULT_BUCKETS, counted=None):
    """The timeline of a task whose ranks have `traces` ((rank, RankTrace) pairs),
    `findings` (rank -> finding) and, for the findings that say when, `blocked` (rank ->
    (since, until)); `deadlocked` are the ranks in a deadlock and `span` (first, last) the
    time of all its calls and findings. `ranks` (first, last) narrows it to a range of rank
    numbers (the ranks that are no number are shown only without it), `window` (from, to)
    sets the time window of the groups' buckets (else the whole run).

    Returns {"mode", "whole", "window", "range", "ranks", "buckets", "pinned", "rows"}:
    "mode" is "ranks" (a row per rank, see rank_row) or "groups" (rows {"from", "to",
    "ranks", "received", "dropped", "deadlock", "calls": {operation: runs}, "blocked":
    runs}), "ranks" the number of ranks with traces or findings in the range.

    `counted` (a dict kept by the caller between calls) keeps the calls counted for each
    row of many ranks, so that a row whose ranks sent nothing since (their RankTrace's
    "stamp") is not counted again for the same window: a large job's trace records stop
    coming long before its findings do."""
    traced = dict(traces)
    whole = whole_window(span)
    if window is None or not (math.isfinite(window[0]) and math.isfinite(window[1]) and window[1] > window[0]):
        window = whole
    buckets = max(MIN_BUCKETS, min(MAX_BUCKETS, int(buckets)))
    keys = set(traced) | set(findings)
    if ranks is None:
        chosen = keys
    else:
        low, high = ranks
        chosen = {rank for rank in keys if isinstance(rank, int) and low <= rank <= high}
    answer = {"whole": whole, "window": list(window), "range": list(ranks) if ranks else None,
              "ranks": len(chosen), "buckets": buckets, "pinned": [], "rows": []}
    if len(chosen) <= RANK_ROWS:
        answer["mode"] = "ranks"
        ordered = sorted(chosen, key=lambda rank: (0, rank, "") if isinstance(rank, int) else (1, 0, rank))
        answer["rows"] = [rank_row(rank, traced.get(rank), findings.get(rank), deadlocked) for rank in ordered]
        return answer

    numbered = sorted(rank for rank in chosen if isinstance(rank, int))
    low, high = ranks if ranks is not None else (numbered[0], numbered[-1])
    width = max(1, -(-(high - low + 1) // GROUP_ROWS))
    answer["mode"] = "groups"
    answer["pinned"] = [rank_row(rank, traced.get(rank), findings.get(rank), deadlocked)
                        for rank in numbered if rank in deadlocked][:PINNED_ROWS]
    groups = {}
    stamps = {}  # row -> the newest trace of its ranks
    for rank in numbered:
        row = (rank - low) // width
        group = groups.get(row)
        if group is None:
            first = low + row * width
            group = groups[row] = {"from": first, "to": min(high, first + width - 1), "ranks": 0, "received": 0,
                                   "dropped": 0, "deadlock": 0, "calls": {}, "blocked": None}
            stamps[row] = 0
        group["ranks"] += 1
        group["deadlock"] += rank in deadlocked
        trace = traced.get(rank)
        if trace is not None:
            group["received"] += trace.received
            group["dropped"] += trace.dropped
            stamps[row] = max(stamps[row], trace.stamp)
    if counted is None:
        counted = {}
    elif len(counted) > 4 * GROUP_ROWS:
        counted.clear()
    keys = {row: (group["from"], group["to"], tuple(window), buckets) for row, group in groups.items()}
    kept = {row: counted.get(keys[row]) for row in groups}
    again = {row for row in groups if kept[row] is None or kept[row][0] != stamps[row]}

    start_of_window, end_of_window = window
    scale = buckets / (end_of_window - start_of_window)
    last_bucket = buckets - 1

    def differences(group, name):
        found = group["calls"].get(name)
        if found is None:
            found = group["calls"][name] = [0] * (buckets + 1)
        return found

    for rank in numbered if again else ():
        trace = traced.get(rank)
        row = (rank - low) // width
        if trace is None or row not in again:
            continue
        group = groups[row]
        for call in trace.calls:
            start = call[0]
            end = start + call[1] * 1e-6
            if end < start_of_window or start > end_of_window:
                continue
            counts = differences(group, call[2])
            counts[max(0, int((start - start_of_window) * scale))] += 1
            counts[min(last_bucket, int((end - start_of_window) * scale)) + 1] -= 1
    for rank, (start, end) in blocked.items():
        if not isinstance(rank, int) or not low <= rank <= high or (rank - low) // width not in groups:
            continue
        if end < start_of_window or start > end_of_window:
            continue
        group = groups[(rank - low) // width]
        if group["blocked"] is None:
            group["blocked"] = [0] * (buckets + 1)
        group["blocked"][max(0, int((start - start_of_window) * scale))] += 1
        group["blocked"][min(last_bucket, int((end - start_of_window) * scale)) + 1] -= 1

    for row in sorted(groups):
        group = groups[row]
        calls = group["calls"]
        if row not in again:
            group["calls"] = kept[row][1]
        else:
            if len(calls) > OPERATIONS_PER_ROW:
                by_use = sorted(calls, key=lambda name: -sum(abs(step) for step in calls[name]))
                other = [0] * (buckets + 1)
                for name in by_use[OPERATIONS_PER_ROW - 1:]:
                    other = [a + b for a, b in zip(other, calls.pop(name))]
                calls[OTHER] = other
            group["calls"] = {name: runs(counts) for name, counts in sorted(calls.items())}
            counted[keys[row]] = (stamps[row], group["calls"])
        group["blocked"] = runs(group["blocked"]) if group["blocked"] else []
        answer["rows"].append(group)
    return answer
