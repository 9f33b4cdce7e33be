// The job view's call tree: where every rank is, its ranks grouped by stack prefix from
// main inwards (tools/stacks/call_tree.py makes the tree, tools/job_view/model.py keeps
// each rank's newest stacks: its deadlock finding's, or those taken through its server).
//
// It draws from /view/tree.json, read again whenever the task's "stacks_version" in the
// state (view.js dispatches "jobview:render" with the task after every update) moves
// past the version it holds, at most every TREE_GAP_MS. Each line is a frame: function,
// file:line (or module+offset) and its ranks as ranges, the smallest groups first; a
// click on a line opens it to its branches and its ranks, and a rank opens its detail
// with its attach command (view.js, through the "rank-link" class). "take their stacks
// now" asks the stand-in (POST /view/stacks, which needs the page's authentication, as
// letting ranks go does) for every thread's stack of the ranks given (every rank when
// none are), with the program path of attach.js's field.
// What agents posted is put on the page as text only (textContent).

const TREE_GAP_MS = 250;
const RANKS_SHOWN = 64;        // rank buttons in an opened line; the rest as ranges
const OPEN_NODES = 120;        // a tree of at most this many nodes starts wholly open

const $ = (id) => document.getElementById(id);
const state = { task: null, version: -1, held: null, fetching: false, again: false, last: 0, open: new Map() };

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function rangesText(ranges) {
  return ranges.map(([a, b]) => (a === b ? String(a) : a + "-" + b)).join(",");
}

// "ranks 0-6,8-1030,… (32,734)": at most `spans` ranges, then how many in all.
function ranksText(count, ranges, spans = 8) {
  const shown = rangesText(ranges.slice(0, spans)) + (ranges.length > spans ? ",…" : "");
  return (count === 1 ? "rank " : "ranks ") + shown + " (" + count.toLocaleString("en-US") + ")";
}

// "file@42" reads "file:42"; "...N" stands for N frames left out of a long stack.
function frameParts(func, where) {
  const gap = /^\.\.\.(\d+)$/.exec(func);
  if (gap && !where) return ["… " + gap[1] + " frames left out", ""];
  const at = /^(.*)@(\d+)$/.exec(where || "");
  return [func, at ? at[1] + ":" + at[2] : where || ""];
}

function countNodes(nodes) {
  let count = 0;
  for (const node of nodes) count += 1 + countNodes(node.children);
  return count;
}

function rankButtons(ranges, count) {
  const box = element("span", "tree-ranks");
  let shown = 0;
  outer: for (const [first, last] of ranges) {
    for (let rank = first; rank <= last; rank++) {
      if (shown === RANKS_SHOWN) break outer;
      const button = element("button", "rank-link", rank);
      button.type = "button";
      button.dataset.rank = String(rank);
      box.append(button);
      shown++;
    }
  }
  if (count > shown) box.append(element("span", "note", " and " + (count - shown).toLocaleString("en-US") + " more"));
  return box;
}

// One node and what hangs below it. A node whose only child holds the same ranks is a
// link of a chain: the child goes on below it at the same depth.
function drawNode(node, key, list, wholeOpen) {
  const item = element("li", "tree-node");
  const row = element("div", "tree-row");
  const [func, place] = frameParts(node.function, node.where);
  const branches = node.children.length + (node.more ? 1 : 0);
  const open = state.open.has(key) ? state.open.get(key) : wholeOpen;
  const toggle = element("button", "tree-toggle", branches || node.ends ? (open ? "▾" : "▸") : "·");
  toggle.type = "button";
  row.append(toggle, element("span", "tree-function", func));
  if (place) row.append(element("span", "tree-place", place));
  row.append(element("span", "tree-count", ranksText(node.count, node.ranks)));
  row.dataset.key = key;
  item.append(row);
  list.append(item);
  if (open) {
    if (node.ends) {
      const here = node.ends.reduce((sum, [a, b]) => sum + b - a + 1, 0);
      const ranks = element("div", "tree-here");
      ranks.append(element("span", "note", node.children.length ? "here: " : ""), rankButtons(node.ends, here));
      item.append(ranks);
    }
    const chain = node.children.length === 1 && !node.more && node.children[0].count === node.count;
    const below = chain ? list : element("ul", "tree-branches");
    node.children.forEach((child, index) => drawNode(child, key + "|" + index + ":" + child.function, below, wholeOpen));
    if (node.more) {
      below.append(element("li", "tree-more note", "… " + node.more.branches + " more branches: " +
        ranksText(node.more.count, node.more.ranks)));
    }
    if (!chain && below.childElementCount) item.append(below);
  }
}

function render(answer) {
  const box = $("tree");
  const tree = answer.tree;
  const sources = [];
  if (answer.from_findings) sources.push(answer.from_findings.toLocaleString("en-US") + " from deadlock findings");
  if (answer.taken) sources.push(answer.taken.toLocaleString("en-US") + " taken through their servers");
  $("tree-counts").textContent = tree.ranks ? "· " + tree.ranks.toLocaleString("en-US") + " ranks with a stack (" +
    sources.join(", ") + ")" : "";
  $("no-tree").hidden = tree.ranks > 0;
  const list = element("ul", "tree-roots");
  const wholeOpen = countNodes(tree.roots) <= OPEN_NODES;
  tree.roots.forEach((root, index) => drawNode(root, index + ":" + root.function, list, wholeOpen));
  if (tree.more) {
    list.append(element("li", "tree-more note", "… " + tree.more.branches + " more stacks: " +
      ranksText(tree.more.count, tree.more.ranks)));
  }
  box.replaceChildren(list);
}

function refresh() {
  if (state.fetching) {
    state.again = true;
    return;
  }
  const wait = state.last + TREE_GAP_MS - Date.now();
  if (wait > 0) {
    state.fetching = true;
    setTimeout(() => { state.fetching = false; refresh(); }, wait);
    return;
  }
  const task = state.task;
  state.fetching = true;
  state.last = Date.now();
  fetch("/view/tree.json?" + new URLSearchParams({ task }), { cache: "no-store" })
    .then((answer) => (answer.ok ? answer.json() : null))
    .then((answer) => {
      if (!answer || answer.task !== state.task) return;
      state.held = answer;
      state.version = answer.version;
      render(answer);
      // A tree older than the stacks (a large job's is made at most every second): again.
      if (answer.version < answer.stacks_version) state.again = true;
    })
    .catch(() => {})
    .finally(() => {
      state.fetching = false;
      if (state.again) {
        state.again = false;
        setTimeout(refresh, TREE_GAP_MS);
      }
    });
}

function taskShown(task) {
  if (task.name !== state.task) {
    state.task = task.name;
    state.version = -1;
    state.open.clear();
    $("tree").replaceChildren();
    $("tree-result").hidden = true;
  }
  if (task.stacksVersion > state.version) refresh();
}

function takeStacks() {
  const result = $("tree-result");
  const program = ($("program") || { value: "" }).value.trim();
  result.hidden = false;
  result.classList.remove("alarm");
  if (!program) {
    result.textContent = "Give the program's path on the debugger's host first (above): lldb reads its symbols.";
    result.classList.add("alarm");
    return;
  }
  const ranks = $("tree-ranks").value.trim();
  const request = { task: state.task, program };
  if (ranks) request.only = ranks;
  const button = $("tree-take");
  button.disabled = true;
  result.textContent = "taking the stacks of " + (ranks ? "ranks " + ranks : "every rank") + "…";
  fetch("/view/stacks", { method: "POST", headers: { "Content-Type": "application/json" },
                          body: JSON.stringify(request), cache: "no-store" })
    .then((answer) => answer.json().then((data) => ({ ok: answer.ok, data })))
    .then(({ ok, data }) => {
      if (!ok) throw new Error(data.error || "refused");
      let text = "Took the stacks of " + data.taken_count + " of " + data.chosen + " ranks in " + data.seconds + " s";
      if (data.stopped) text += "; each rank stopped " + data.stopped[0] + "–" + data.stopped[2] + " s";
      text += ".";
      for (const rank of data.not_taken.slice(0, 16)) {
        text += "\nrank " + rank.rank + (rank.address ? " (" + rank.address + ")" : "") + ": " + rank.result +
          (rank.detail ? ", " + rank.detail : "");
      }
      if (data.not_taken.length > 16) text += "\n… and " + (data.not_taken.length - 16) + " more";
      result.textContent = text;
      result.classList.toggle("alarm", data.not_taken.length > 0);
    })
    .catch((error) => {
      result.textContent = "No stacks: " + error.message;
      result.classList.add("alarm");
    })
    .finally(() => { button.disabled = false; });
}

// A rank's stacks for its detail (view.js asks): one line a frame, innermost first.
function stackBlock(stacks) {
  const box = element("div", "tree-stack");
  box.append(element("div", "note", stacks.source === "taken" ? "taken through its server" : "from its deadlock finding"));
  stacks.threads.forEach((thread, index) => {
    if (stacks.threads.length > 1) box.append(element("div", "note", "thread " + (index + 1)));
    for (const frame of thread) {
      const [func, place] = frameParts(frame.function, frame.where);
      const line = element("div", "tree-frame");
      line.append(element("span", "tree-function", func));
      if (place) line.append(element("span", "tree-place", place));
      box.append(line);
    }
  });
  return box;
}

$("tree").addEventListener("click", (event) => {
  const row = event.target.closest(".tree-row");
  if (!row) return;
  const key = row.dataset.key;
  const toggle = row.querySelector(".tree-toggle");
  state.open.set(key, toggle.textContent !== "▾");
  if (state.held) render(state.held);
});
$("tree-take").addEventListener("click", takeStacks);
document.addEventListener("jobview:render", (event) => taskShown(event.detail.task));
window.JobViewCallTree = { stackBlock };
