"""One call tree of a job: its ranks grouped by stack prefix, from main inwards.

    tree = build([(rank, stack), ...])   # stacks as frames.py makes them
    text(tree)                           # the tree for a terminal
    tree                                 # {"ranks", "stacks", "roots"}: JSON for the page

A node is one frame (function and where) reached by the same frames before it; it holds
the ranks whose stack passes through it ("ranks", as ranges: [[0, 1023], [2048, 4095]],
and "count"), those whose stack ends there ("ends"), and its children, the smallest
group first (then by their first rank), so that the few odd ranks come before the
thousands that wait together. A rank with several threads counts once in each node
that any of them passes through.

Bounds: a node lists at most MAX_CHILDREN children (the smallest and the largest half
each), and a tree at most MAX_NODES nodes (smallest groups first); what is left out is
counted in its parent's "more": {"branches", "ranks", "count"}. Used by take_stacks
(the terminal's tree) and by the stand-in's job view (tools/job_view/model.py).
"""

import collections

from . import frames as frame_forms

MAX_CHILDREN = 64
MAX_NODES = 4000


def ranges(numbers):
    """Sorted distinct integers as [[first, last], ...]."""
    out = []
    for number in numbers:
        if out and number == out[-1][1] + 1:
            out[-1][1] = number
        elif not out or number > out[-1][1]:
            out.append([number, number])
    return out


def ranges_text(spans):
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in spans)


class _Node:
    __slots__ = ("frame", "ranks", "ends", "children")

    def __init__(self, frame):
        self.frame = frame
        self.ranks = []
        self.ends = []
        self.children = {}


def build(stacks):
    """The tree of `stacks`, pairs of (rank, stack) with integer ranks; a rank may come
    with several stacks (its threads). Empty stacks are left out."""
    same = collections.defaultdict(list)  # one walk per distinct stack, however many ranks share it
    for rank, stack in stacks:
        if stack:
            same[tuple(stack)].append(rank)
    root = _Node(None)
    all_ranks = set()
    for stack, ranks in same.items():
        all_ranks.update(ranks)
        node = root
        for frame in reversed(stack):  # from main inwards
            child = node.children.get(frame)
            if child is None:
                child = node.children[frame] = _Node(frame)
            child.ranks.extend(ranks)
            node = child
        node.ends.extend(ranks)

    budget = [MAX_NODES]

    def form(node):
        ranks = sorted(set(node.ranks))
        made = {"function": node.frame[0], "where": node.frame[1], "ranks": ranges(ranks), "count": len(ranks)}
        if node.ends:
            made["ends"] = ranges(sorted(set(node.ends)))
        made["children"], made["more"] = form_children(node)
        return made

    def form_children(node):
        children = [(len(set(child.ranks)), min(child.ranks), child) for child in node.children.values()]
        children.sort(key=lambda entry: entry[:2])
        kept = children
        left = []
        if len(children) > MAX_CHILDREN:
            half = MAX_CHILDREN // 2
            kept = children[:half] + children[-half:]
            left = children[half:-half]
        formed = []
        for entry in kept:
            if budget[0] <= 0:
                left.append(entry)
                continue
            budget[0] -= 1
            formed.append(form(entry[2]))
        more = None
        if left:
            ranks = sorted({rank for entry in left for rank in entry[2].ranks})
            more = {"branches": len(left), "ranks": ranges(ranks), "count": len(ranks)}
        return formed, more

    roots, more = form_children(root)
    return {"ranks": len(all_ranks), "stacks": sum(len(ranks) for ranks in same.values()),
            "roots": roots, "more": more}


def rank_text(node, spans=8):
    """"ranks 0-6,8-1030,… (32734)": at most `spans` ranges, then how many in all."""
    count = node["count"]
    shown = ranges_text(node["ranks"][:spans]) + (",…" if len(node["ranks"]) > spans else "")
    return "%s %s (%d)" % ("rank" if count == 1 else "ranks", shown, count)


def text(tree, width=100):
    """The tree for a terminal, one frame a line: a node with one child goes on below it
    at the same depth, children of a branching node are drawn with ├─ and └─."""
    lines = []

    def walk(node, prefix, connector, own_prefix, chained=False):
        label = frame_forms.frame_text((node["function"], node["where"]))
        head = prefix + connector + label
        ranks = "" if chained else rank_text(node)  # a link of a chain has its first line's ranks
        lines.append((head + " " * max(2, width - len(head) - len(ranks)) + ranks).rstrip())
        children = node["children"]
        more = node.get("more")
        if len(children) == 1 and not more and children[0]["count"] == node["count"]:
            walk(children[0], own_prefix, "", own_prefix, True)
            return
        entries = list(children) + ([more] if more else [])
        for index, child in enumerate(entries):
            last = index == len(entries) - 1
            if child is more:
                lines.append(own_prefix + ("└─ " if last else "├─ ") + "… %d more branches: %s" % (
                    more["branches"], rank_text(more)))
                continue
            walk(child, own_prefix, "└─ " if last else "├─ ", own_prefix + ("   " if last else "│  "))

    for root in tree["roots"]:
        walk(root, "", "", "")
    if tree.get("more"):
        lines.append("… %d more stacks: %s" % (tree["more"]["branches"], rank_text(tree["more"])))
    return "\n".join(lines)
