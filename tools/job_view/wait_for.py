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
        key = ("r", rank)
        if is_collective(finding):
            group_key = (node["call"], node["comm"], finding.get("root", ""))
            if group_key not in group_index:
                group_index[group_key] = len(groups)
                groups.append({"call": node["call"], "comm": node["comm"], "root": finding.get("root", ""),
                               "ranks": []})
            node["group"] = group_index[group_key]
            groups[node["group"]]["ranks"].append(rank)
            edges[key] = [("g", node["group"])]
        elif node["peer"] is not None:
            edges[key] = [("r", node["peer"])]
            point_to_point.append({"from": rank, "to": node["peer"]})
        else:
            edges[key] = []
    for number, group in enumerate(groups):
        if group["comm"] == WORLD:
            members = set(group["ranks"])
            group["waits_for"] = [rank for rank in world if rank not in members]
            group["members_known"] = True
        else:
            group["waits_for"] = []
            group["members_known"] = False
        edges[("g", number)] = [("r", rank) for rank in group["waits_for"]]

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
        ranks = sorted(rank for kind, rank in component if kind == "r")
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

    def role(node):
        if node in in_cycle:
            return DEADLOCK
        return WAITING if node in depth else BLOCKED

    for rank, node in nodes.items():
        node["role"] = role(("r", rank))
        node["depth"] = depth.get(("r", rank))
    for number, group in enumerate(groups):
        group["role"] = role(("g", number))
        group["depth"] = depth.get(("g", number))
    return {"nodes": [nodes[rank] for rank in sorted(nodes)], "edges": point_to_point,
            "groups": groups, "cycles": cycles}
