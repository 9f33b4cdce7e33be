"""The wait-for graph of a job's deadlock findings.

A finding says that a rank has been blocked in one MPI call for longer than the deadlock
interval. The graph has an arrow from each blocked rank to what it waits for:

- a point-to-point call waits for its peer (for MPI_Sendrecv, the rank its receive names
  in "source");
- a collective waits for the other members of its communicator. The ranks blocked in the
  same collective of one communicator (same call, same root) form a group; the group
  waits for every rank of the communicator that is not in it. Only MPI_COMM_WORLD's
  members are known here (every rank of the task), so a group of another communicator
  waits for nobody that the graph can name.

Ranks on a cycle of the graph wait for each other: a deadlock proper. A blocked rank
from which a cycle can be reached waits on a deadlock; one from which none can be
reached is "blocked" (it waits for a rank that is not known to wait, or for unknown
members of a communicator).

Nothing here recurses: a job of thousands of ranks cannot exhaust the stack.
"""

WORLD = "MPI_COMM_WORLD"

DEADLOCK = "deadlock"
WAITING = "waiting"
BLOCKED = "blocked"


def rank_number(value):
    """A rank as an int, or None when `value` names no rank (MPI_ANY_SOURCE, "", ...)."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if value >= 0 else None
    if isinstance(value, str) and value.isdigit() and value.isascii() and len(value) <= 9:
        return int(value)
    return None


def waited_peer(finding):
    """The rank a blocked point-to-point call waits for, or None."""
    if "source" in finding:
        return rank_number(finding.get("source"))
    return rank_number(finding.get("peer"))


def is_collective(finding):
    return "peer" not in finding and "source" not in finding


def strongly_connected(nodes, edges):
    """Tarjan's algorithm without recursion: the list of components (lists of nodes)."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    components = []
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(edges.get(start, ())))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(edges.get(successor, ()))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                components.append(component)
    return components


def build(findings, world_ranks):
    """The graph of `findings` (one finding per rank, keyed by rank number) in a task
    whose ranks are `world_ranks` (every rank number the task is known to have).

    Returns {"nodes", "edges", "groups", "cycles"}:
      nodes   one per blocked rank, sorted by rank: its finding's call and peer, "role"
              (deadlock, waiting, blocked), "group" (the index of its collective group
              or None) and "depth" (arrows to the nearest deadlocked rank, None when none
              can be reached)
      edges   {"from": rank, "to": rank} for each point-to-point wait
      groups  {"call", "comm", "root", "ranks", "waits_for", "role", "depth"}: the ranks
              blocked together in one collective and the ranks it still waits for
      cycles  the ranks of each deadlock proper, one sorted list per cycle
    """
    world = sorted(set(world_ranks) | set(findings))
    nodes = {}
    # The arrows, by node: a rank's node is its number, the node of group g is ~g (-1 - g).
    edges = {}
    group_index = {}
    groups = []
    point_to_point = []
    for rank in sorted(findings):
        finding = findings[rank]
        node = {"rank": rank, "call": finding.get("call", ""), "peer": waited_peer(finding),
                "comm": finding.get("comm", ""), "tag": finding.get("tag", ""),
                "start": finding.get("start"), "waited": finding.get("waited"), "group": None}
        nodes[rank] = node
        if is_collective(finding):
            group_key = (node["call"], node["comm"], finding.get("root", ""))
            if group_key not in group_index:
                group_index[group_key] = len(groups)
                groups.append({"call": node["call"], "comm": node["comm"], "root": finding.get("root", ""),
                               "ranks": []})
            node["group"] = group_index[group_key]
            groups[node["group"]]["ranks"].append(rank)
            edges[rank] = [~node["group"]]
        elif node["peer"] is not None:
            edges[rank] = [node["peer"]]
            point_to_point.append({"from": rank, "to": node["peer"]})
        else:
            edges[rank] = []
    for number, group in enumerate(groups):
        if group["comm"] == WORLD:
            members = set(group["ranks"])
            group["waits_for"] = [rank for rank in world if rank not in members]
            group["members_known"] = True
        else:
            group["waits_for"] = []
            group["members_known"] = False
        edges[~number] = group["waits_for"]

    # A rank blocked in a collective that nobody waits for is on no cycle: its one arrow
    # goes to its group. Such ranks (all but a few in a job stuck in a barrier) stay out of
    # the search below and take their group's distance, one more.
    waited = {target for targets in edges.values() for target in targets}
    leaves = [rank for group in groups for rank in group["ranks"] if rank not in waited]
    for rank in leaves:
        del edges[rank]

    graph_nodes = list(edges)
    for targets in list(edges.values()):
        for target in targets:
            if target not in edges:
                edges[target] = []
                graph_nodes.append(target)

    in_cycle = set()
    cycles = []
    for component in strongly_connected(graph_nodes, edges):
        looped = len(component) > 1 or component[0] in edges[component[0]]
        if not looped:
            continue
        in_cycle.update(component)
        ranks = sorted(node for node in component if node >= 0)
        if ranks:
            cycles.append(ranks)
    cycles.sort()

    # Distance to the nearest node on a cycle, walking the arrows backwards.
    reverse = {}
    for source, targets in edges.items():
        for target in targets:
            reverse.setdefault(target, []).append(source)
    depth = {node: 0 for node in in_cycle}
    frontier = sorted(in_cycle)
    while frontier:
        following = []
        for node in frontier:
            for source in reverse.get(node, ()):
                if source not in depth:
                    depth[source] = depth[node] + 1
                    following.append(source)
        frontier = following
    for rank in leaves:
        group_depth = depth.get(~nodes[rank]["group"])
        if group_depth is not None:
            depth[rank] = group_depth + 1

    def role(node):
        if node in in_cycle:
            return DEADLOCK
        return WAITING if node in depth else BLOCKED

    for rank, node in nodes.items():
        node["role"] = role(rank)
        node["depth"] = depth.get(rank)
    for number, group in enumerate(groups):
        group["role"] = role(~number)
        group["depth"] = depth.get(~number)
    return {"nodes": [nodes[rank] for rank in sorted(nodes)], "edges": point_to_point,
            "groups": groups, "cycles": cycles}


# What the page draws of a graph: the ranks blocked alone (a point-to-point call) up to
# this many, nearest to a deadlock first; the others are counted. The ranks that are
# waited for but not blocked are drawn up to FREE_DRAWN.
NODES_DRAWN = 64
FREE_DRAWN = 32


def ranges(ranks):
    """[[first, last], ...] for sorted rank numbers: 0, 1, 2, 5 -> [[0, 2], [5, 5]]."""
    found = []
    for rank in ranks:
        if found and found[-1][1] + 1 == rank:
            found[-1][1] = rank
        else:
            found.append([rank, rank])
    return found


def page_form(graph):
    """The graph as the page draws it, of a size that does not grow with the job: every
    set of ranks as ranges ([[first, last], ...]) with its count, and only the ranks drawn
    one by one as nodes.

    Returns {"cycles", "groups", "nodes", "nodes_total", "free", "free_of_groups_drawn", "roles",
    "counts"}:
      cycles      {"ranges", "count"} for each deadlock proper
      groups      as build() makes them, with "ranges" and "count" for their ranks, and
                  "waits_for" as {"ranges", "count", "free"} (free: how many of them are not
                  blocked)
      nodes       the ranks blocked alone that are drawn (NODES_DRAWN at most, the deadlocked
                  first, then by their distance to a deadlock), as build() makes them
      free        the ranks waited for that are not blocked, to draw (sorted): those a drawn
                  node waits for, and those the groups wait for when all of them fit
                  (free_of_groups_drawn)
      roles       {"deadlock", "waiting", "blocked"}: the blocked ranks of each role, as ranges
      counts      the number of blocked ranks of each role
    """
    blocked = {node["rank"] for node in graph["nodes"]}
    roles = {DEADLOCK: [], WAITING: [], BLOCKED: []}
    for node in graph["nodes"]:
        roles[node["role"]].append(node["rank"])
    single = [node for node in graph["nodes"] if node["group"] is None]
    single.sort(key=lambda node: (node["depth"] is None, node["depth"] or 0, node["rank"]))
    drawn = single[:NODES_DRAWN]
    free = {node["peer"] for node in drawn if node["peer"] is not None and node["peer"] not in blocked}
    groups = []
    group_free = set()
    for group in graph["groups"]:
        outside = [rank for rank in group["waits_for"] if rank not in blocked]
        if len(group_free) <= FREE_DRAWN:
            group_free.update(outside[:FREE_DRAWN + 1])
        groups.append({"call": group["call"], "comm": group["comm"], "root": group["root"],
                       "members_known": group["members_known"], "role": group["role"], "depth": group["depth"],
                       "ranges": ranges(group["ranks"]), "count": len(group["ranks"]),
                       "waits_for": {"ranges": ranges(group["waits_for"]), "count": len(group["waits_for"]),
                                     "free": len(outside)}})
    free_of_groups_drawn = len(free | group_free) <= FREE_DRAWN
    if free_of_groups_drawn:
        free |= group_free
    return {
        "cycles": [{"ranges": ranges(cycle), "count": len(cycle)} for cycle in graph["cycles"]],
        "groups": groups,
        "nodes": drawn,
        "nodes_total": len(single),
        "free": sorted(free),
        "free_of_groups_drawn": free_of_groups_drawn,
        "roles": {role: ranges(ranks) for role, ranks in roles.items()},
        "counts": {role: len(ranks) for role, ranks in roles.items()},
    }


def listed_findings(graph, findings, others, limit):
    """The findings a page lists first, `limit` at most: of the ranks in a deadlock, then
    of the other blocked, then of those waiting on a deadlock, each in rank order, then
    `others` (findings of ranks that are no number). `findings` are those the graph was
    built of. Each comes with its rank's "role", "group" and the rank it waits for
    ("waits_for_rank")."""
    listed = []
    for role in (DEADLOCK, BLOCKED, WAITING):
        for node in graph["nodes"]:
            if len(listed) == limit:
                return listed
            if node["role"] == role:
                listed.append(dict(findings[node["rank"]], role=role, group=node["group"], waits_for_rank=node["peer"]))
    for finding in others[:limit - len(listed)]:
        listed.append(dict(finding, role=None, group=None, waits_for_rank=None))
    return listed
