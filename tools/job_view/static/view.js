// The job view: ranks, deadlock findings and traces of the tasks the stand-in heard of.
//
// The page reads /view/state.json (see tools/job_view/model.py for its shape) once in
// full, then, whenever /view/events says that its task changed, only what changed since
// the version it holds (at most four times a second, less often for a large job). The
// timeline's rows come from /view/timeline.json, one rank's detail from /view/rank.json.
// It only reads (attach.js holds what acts on the job).
// Everything shown comes from what agents posted, so it is put on the page as text
// (textContent, SVG text nodes), never as markup.
//
// Sizes: every part stays drawn and quick from a few ranks to tens of thousands. Up to
// DOM_GRID_RANKS the grid has a cell element per rank, beyond it is one canvas; the rank
// table lists the ranks that need a look first, a page at a time; the timeline has at
// most RANK_ROWS rows of single ranks, else rows of neighbouring ranks (the server
// counts them), and is never taller than a few screens; the graph draws a bounded
// number of nodes and counts the rest.
"use strict";

(function () {
  const SVG_NS = "http://www.w3.org/2000/svg";
  const DOM_GRID_RANKS = 1024;       // more ranks: the grid is a canvas
  const NUMBERED_CELLS = 128;        // more ranks: the cells are too small for their numbers
  const FULL_LIST_RANKS = 256;       // more ranks: the rank table lists those that need a look first
  const LIST_PAGE = 64;              // ... this many, and this many more at each click
  const ALERT_RANKS = 8;             // ranks named one by one in a line of the alerts
  const GRID_MARKS = 256;            // ranks circled in a canvas grid (deadlocked, failed)
  const GROUP_CIRCLES = 24;          // more members: a group or cycle shows its ranks as text
  const MIN_FETCH_GAP_MS = 250;      // the state is read again at most this often, and no sooner than
                                     // twice as long as the last read took with drawing it
  const TIMELINE_GAP_MS = 250;       // the timeline is read again at most this often while posts arrive,
                                     // and no sooner than twice as long as it took the last time
  const DETAIL_DELAY_MS = 120;       // pointing this long at a rank reads its detail
  const GRAPH_GAP_MS = 400;          // a graph older than the findings: read again this much later

  const view = {
    chosenTask: taskFromHash(),
    summaryVersion: null,
    tasks: [],
    unread: [],
    task: null,        // the task shown, as merged from the answers (see emptyTask)
    since: null,       // the version of the last answer merged into it
    fetching: false,
    again: false,
    lastFetch: 0,
    stateTook: 0,      // milliseconds the last read of the state took, with drawing it
    live: false,
    busy: new Set(),   // what is being read ("state", "timeline")
    timeline: null,    // the last answer of /view/timeline.json
    timelineFor: null, // the versions of traces and graph it was read at
    timelineTimer: null,
    timelineFetching: false,
    timelineAgain: false,
    lastTimelineFetch: 0,
    timelineTook: 0,   // milliseconds the last timeline took to read
    rankRange: null,   // [first, last] when the timeline shows a range of ranks
    zoom: null,        // [from, to] in seconds when a person zoomed into the timeline
    drawn: null,       // geometry of the last timeline drawing, for the tooltip and zooming
    timelineRows: null, // the rows drawn, for the table below the timeline
    grid: null,        // geometry of a canvas grid, for pointing at its cells
    listLimit: LIST_PAGE,
    selected: null,    // {key, x, y}: the rank whose detail stays open, and where
    hovered: null,     // {key, x, y}: the rank pointed at
    detail: null,      // {key, version, data}: the last /view/rank.json answer
    detailTimer: null,
    graphTimer: null,
    traceDetailsChosen: false,
  };

  const $ = (id) => document.getElementById(id);

  function taskFromHash() {
    const match = /^#task=(.*)$/.exec(location.hash);
    return match ? decodeURIComponent(match[1]) : null;
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // A canvas of `width` by `height` CSS pixels, cleared, drawn in CSS pixels at the screen's own resolution.
  function drawingOf(canvas, width, height) {
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
    const drawing = canvas.getContext("2d");
    drawing.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawing.clearRect(0, 0, width, height);
    return drawing;
  }

  function svgElement(tag, attributes, text) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function setBusy(what, on) {
    if (on) view.busy.add(what);
    else view.busy.delete(what);
    $("job").setAttribute("aria-busy", view.busy.size ? "true" : "false");
  }

  // ---- formatting ---------------------------------------------------------------

  function clock(seconds, digits) {
    if (typeof seconds !== "number" || !isFinite(seconds)) return "—";
    const date = new Date(seconds * 1000);
    const pad = (n, w) => String(n).padStart(w, "0");
    let text = pad(date.getHours(), 2) + ":" + pad(date.getMinutes(), 2) + ":" + pad(date.getSeconds(), 2);
    if (digits) {
      const fraction = seconds - Math.floor(seconds);
      text += "." + fraction.toFixed(digits).slice(2);
    }
    return text;
  }

  function duration(microseconds) {
    if (!isFinite(microseconds)) return "—";
    if (microseconds < 1000) return microseconds.toFixed(microseconds < 10 ? 1 : 0) + " µs";
    if (microseconds < 1e6) return (microseconds / 1000).toFixed(microseconds < 1e4 ? 2 : 1) + " ms";
    return (microseconds / 1e6).toFixed(microseconds < 1e7 ? 2 : 1) + " s";
  }

  // Counts get thousands separators; rank numbers, which people type, do not.
  function count(number) {
    return Number(number).toLocaleString("en-US");
  }

  function plural(number, word, words) {
    return count(number) + " " + (number === 1 ? word : (words || word + "s"));
  }

  function compareRanks(a, b) {
    const na = typeof a === "number", nb = typeof b === "number";
    if (na && nb) return a - b;
    if (na !== nb) return na ? -1 : 1;
    return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0;
  }

  // [[first, last], ...] of sorted rank numbers.
  function rangesOf(ranks) {
    const found = [];
    for (const rank of ranks) {
      const last = found[found.length - 1];
      if (last && typeof rank === "number" && last[1] + 1 === rank) last[1] = rank;
      else found.push([rank, rank]);
    }
    return found;
  }

  // "0–3, 7, 9, 10" for ranges.
  function rangesText(ranges) {
    return ranges.map(([first, last]) =>
      first === last ? String(first) : last === first + 1 ? first + ", " + last : first + "–" + last).join(", ");
  }

  function inRanges(ranges, rank) {
    let low = 0, high = ranges.length - 1;
    while (low <= high) {
      const middle = (low + high) >> 1;
      if (rank < ranges[middle][0]) high = middle - 1;
      else if (rank > ranges[middle][1]) low = middle + 1;
      else return true;
    }
    return false;
  }

  // The ranks of ranges, `limit` at most.
  function expand(ranges, limit) {
    const ranks = [];
    for (const [first, last] of ranges) {
      for (let rank = first; rank <= last && ranks.length < limit; rank++) ranks.push(rank);
    }
    return ranks;
  }

  function rankNumber(text) {
    const trimmed = String(text).trim();
    return /^\d{1,9}$/.test(trimmed) ? Number(trimmed) : null;
  }

  function taskLabel(name) {
    return name === "" ? "(no task named)" : name;
  }

  // A rank's state beyond its status (model.py's rank_state): where a debugger can attach,
  // whether one holds it, how it ended.
  const STATE_TEXT = {
    waiting: "waiting for its first debugger",
    attachable: "running, a debugger can attach",
    held: "held by a debugger",
  };

  function statusClass(rank) {
    if (rank.status === "running") return "running";
    if (rank.state === "ended" && rank.end && rank.end.clean) return "ended";
    if (rank.status === "failed") return "failed";
    if (rank.status === "unreported") return "unreported";
    return "other";
  }

  function endText(end) {
    if (end.exit_status !== undefined) return "exited with status " + end.exit_status;
    return "killed by signal " + end.signal + " (" + end.signal_name + ")" + (end.by_agent ? ", by its agent as the job ended" : "");
  }

  function statusText(rank) {
    if (rank.status === "running") return STATE_TEXT[rank.state] || "running";
    if (rank.status === "unreported") return "no status yet";
    if (rank.state === "ended" && rank.end) return "ended: " + endText(rank.end);
    if (rank.status === "failed") return rank.msg ? "failed: " + rank.msg : "failed";
    return rank.msg ? rank.status + ": " + rank.msg : rank.status;
  }

  const ROLE_TEXT = {
    deadlock: "in a deadlock",
    waiting: "waiting on a deadlock",
    blocked: "blocked",
  };

  // ---- data ----------------------------------------------------------------------

  function emptyTask(name) {
    return {
      name, version: 0, ranks: new Map(), order: [], counts: {}, traces: null, findings: 0, allFindings: 0,
      graph: null, graphVersion: 0, graphCurrent: 0, listed: [], roles: new Map(), unnumbered: [],
    };
  }

  function unreported(rank) {
    return { rank, status: "unreported", state: "unreported", end: null, msg: "", port: null, pid: null, host: null,
             node_master: null, reports: 0, time: null, gdb_remote: null };
  }

  // Takes an answer's detail of a task into the task held; says what changed.
  function merge(detail) {
    let task = view.task;
    if (detail.full || !task || task.name !== detail.name) {
      task = view.task = emptyTask(detail.name);
      view.detail = null;
    }
    let added = false;
    const take = (record) => {
      const key = String(record.rank);
      if (!task.ranks.has(key)) {
        task.order.push(record.rank);
        added = true;
      }
      task.ranks.set(key, record);
    };
    for (const record of detail.ranks) take(record);
    // Ranks known from their traces or findings only come as ranges of numbers.
    for (const [first, last] of detail.unreported.ranges) for (let rank = first; rank <= last; rank++) take(unreported(rank));
    for (const rank of detail.unreported.other) take(unreported(rank));
    if (added) task.order.sort(compareRanks);
    const changes = { ranks: detail.full || added || detail.ranks.length > 0, graph: false,
                      traces: !task.traces || task.traces.version !== detail.traces.version };
    task.version = detail.version;
    task.counts = detail.counts;
    task.traces = detail.traces;
    task.findings = detail.findings;
    task.allFindings = detail.all_findings;
    if (detail.unnumbered) task.unnumbered = detail.unnumbered;
    task.graphCurrent = detail.graph_version;
    task.stacksVersion = detail.stacks_version;  // call_tree.js reads the tree when it moves
    if (detail.wait_for) {
      task.graph = detail.wait_for;
      task.graphVersion = detail.wait_for_version;
      task.listed = detail.listed_findings;
      task.roles = new Map();
      for (const [role, ranges] of Object.entries(task.graph.roles)) {
        for (const [first, last] of ranges) for (let rank = first; rank <= last; rank++) task.roles.set(String(rank), role);
      }
      changes.graph = true;
    }
    return changes;
  }

  function setLive(on, text) {
    view.live = on;
    const live = $("live");
    live.className = "live " + (on ? "on" : "off");
    live.textContent = text;
  }

  function refresh() {
    if (view.fetching) {
      view.again = true;
      return;
    }
    setBusy("state", true);
    const wait = view.lastFetch + Math.max(MIN_FETCH_GAP_MS, 2 * view.stateTook) - Date.now();
    if (wait > 0) {
      view.fetching = true;
      setTimeout(() => { view.fetching = false; refresh(); }, wait);
      return;
    }
    view.fetching = true;
    view.lastFetch = Date.now();
    const asked = performance.now();
    const query = new URLSearchParams();
    if (view.chosenTask !== null) {
      query.set("task", view.chosenTask);
      if (view.task && view.task.name === view.chosenTask && view.since !== null) {
        query.set("since", view.since);
        query.set("graph", view.task.graphVersion);
      }
    }
    fetch("/view/state.json?" + query, { cache: "no-store" })
      .then((answer) => {
        if (!answer.ok) throw new Error("HTTP " + answer.status);
        return answer.json();
      })
      .then((data) => {
        view.tasks = data.tasks;
        view.summaryVersion = data.summary_version;
        const unreadChanged = "unread" in data;
        if (unreadChanged) view.unread = data.unread;
        // The page stays with the first task it showed; a task that starts later gets a
        // tab of its own, so that the page does not jump away from a job being watched.
        if (data.task) view.chosenTask = data.task.name;
        const changes = data.task ? merge(data.task) : null;
        if (!data.task) view.task = null;
        view.since = data.version;
        render(changes, unreadChanged);
        view.stateTook = performance.now() - asked;
        // A graph older than the findings (the server makes it at most every second): read again.
        if (view.task && view.task.graphCurrent > view.task.graphVersion && !view.graphTimer) {
          view.graphTimer = setTimeout(() => { view.graphTimer = null; refresh(); }, GRAPH_GAP_MS);
        }
        if (view.live) setLive(true, "live · updated " + clock(data.now));
      })
      .catch((error) => setLive(false, "no data (" + error.message + "), retrying"))
      .finally(() => {
        view.fetching = false;
        if (view.again) {
          view.again = false;
          refresh();
        } else {
          setBusy("state", false);
        }
      });
  }

  function listen() {
    const events = new EventSource("/view/events");
    events.addEventListener("change", (event) => {
      let versions = null;
      try {
        versions = JSON.parse(event.data);
      } catch (error) {
        versions = null;
      }
      const mine = versions && view.task ? versions.tasks[view.task.name] : undefined;
      if (!versions || versions.summary !== view.summaryVersion || !view.task || mine === undefined ||
          mine > view.since) refresh();
    });
    events.addEventListener("open", () => setLive(true, "live"));
    events.addEventListener("error", () => setLive(false, "reconnecting…"));
    // Should the event stream stay away, the page still reads every few seconds.
    setInterval(() => { if (!view.live) refresh(); }, 5000);
  }

  // ---- the page ------------------------------------------------------------------

  function render(changes, unreadChanged) {
    renderTasks();
    if (unreadChanged) renderUnread(view.unread);
    const task = view.task;
    $("empty").hidden = !!task;
    $("job").hidden = !task;
    if (!task) return;
    document.title = "Job view · " + taskLabel(task.name);
    JobViewAttach.render(task);  // attach.js
    if (changes.ranks || changes.graph) {
      renderRanks(task);
      showDetail();
    }
    if (changes.graph) renderDeadlocks(task);
    renderTraceCounts(task);
    // The blocked calls drawn come from the findings: while they keep arriving (the graph
    // lags behind them), the timeline waits for the graph to catch up.
    const graphCurrent = task.graphCurrent <= task.graphVersion;
    if (changes.traces || (changes.graph && graphCurrent) || !view.timeline) refreshTimeline(false);
    document.dispatchEvent(new CustomEvent("jobview:render", { detail: { task } }));  // call_tree.js
  }

  function renderTasks() {
    const nav = $("tasks");
    nav.replaceChildren();
    const shown = view.task ? view.task.name : null;
    for (const task of view.tasks) {
      const button = element("button", task.name === shown ? "chosen" : "", taskLabel(task.name));
      button.type = "button";
      button.dataset.task = task.name;
      const alarm = task.failed > 0 || task.findings > 0;
      const badge = element("span", "badge" + (alarm ? " alarm" : ""),
        plural(task.ranks, "rank") + (task.failed ? " · " + count(task.failed) + " failed" : "") +
        (task.findings ? " · " + count(task.findings) + " blocked" : ""));
      button.append(badge);
      button.addEventListener("click", () => {
        if (task.name === (view.task && view.task.name)) return;
        view.chosenTask = task.name;
        view.task = null;
        view.since = null;
        view.selected = view.hovered = null;
        view.zoom = view.rankRange = view.timeline = null;
        view.listLimit = LIST_PAGE;
        history.replaceState(null, "", "#task=" + encodeURIComponent(task.name));
        refresh();
      });
      nav.append(button);
    }
  }

  // ---- ranks ---------------------------------------------------------------------

  // What a rank is at first sight, and the order the rank table lists them in.
  const LOOK_ORDER = ["deadlock", "failed", "blocked", "waiting", "unreported", "running", "ended"];
  const LOOK_TEXT = {
    deadlock: "in a deadlock", failed: "failed", blocked: "blocked", waiting: "waiting on a deadlock",
    unreported: "without a status", running: "running", ended: "ended",
  };

  function look(task, key, record) {
    const role = task.roles.get(key);
    if (role === "deadlock") return "deadlock";
    const status = statusClass(record);
    if (status === "failed" || status === "other") return "failed";
    if (role) return role;
    return status;
  }

  // The first `limit` ranks in LOOK_ORDER (each kind in rank order), and how many of each kind there are.
  function listedRanks(task, limit) {
    const kinds = new Map(LOOK_ORDER.map((kind) => [kind, { ranks: [], total: 0 }]));
    for (const rank of task.order) {
      const key = String(rank);
      const kind = kinds.get(look(task, key, task.ranks.get(key)));
      kind.total++;
      if (kind.ranks.length < limit) kind.ranks.push(rank);
    }
    const listed = [];
    for (const kind of kinds.values()) listed.push(...kind.ranks.slice(0, limit - listed.length));
    return { listed, kinds };
  }

  // A rank number that opens the rank's detail beside it.
  function rankLink(rank) {
    const link = element("button", "rank-link", rank);
    link.type = "button";
    link.dataset.rank = String(rank);
    return link;
  }

  function renderRanks(task) {
    const counts = task.counts;
    const total = $("rank-counts");
    total.replaceChildren(plural(counts.ranks, "rank") + " · " + count(counts.running) + " running");
    if (counts.failed) total.append(" · ", element("span", "alarm", count(counts.failed) + " failed"));
    if (counts.unreported) total.append(" · " + count(counts.unreported) + " without a status yet");
    if (counts.ended) total.append(" · " + count(counts.ended) + " ended");

    const { listed, kinds } = listedRanks(task, task.order.length <= FULL_LIST_RANKS ? FULL_LIST_RANKS : view.listLimit);
    renderAlerts(task, kinds);
    renderGrid(task);

    const tbody = $("rank-table").tBodies[0];
    tbody.replaceChildren(...listed.map((rank) => rankRow(task, rank)));
    const note = $("rank-table-note");
    note.hidden = listed.length === task.order.length;
    note.firstElementChild.textContent = "Listed: " + count(listed.length) + " of " + plural(task.order.length, "rank") +
      ": " + LOOK_ORDER.filter((kind) => kinds.get(kind).total).map((kind) =>
        count(kinds.get(kind).total) + " " + LOOK_TEXT[kind]).join(", ") +
      ", in this order; the grid has every rank, and Find rank any one.";

    const unnumbered = $("unnumbered");
    unnumbered.hidden = task.unnumbered.length === 0;
    unnumbered.querySelector("ul").replaceChildren(...task.unnumbered.map((status) =>
      element("li", "", statusText(status) + " · agent pid " + (status.pid || "?") + " · host " + status.host +
        " · " + clock(status.time))));
  }

  // What needs a look first, each rank of it a click away from its detail.
  function renderAlerts(task, kinds) {
    const alerts = $("rank-alerts");
    alerts.replaceChildren();
    const line = (kind, label, ...parts) => {
      const div = element("div", "alert " + kind);
      div.append(element("span", "label", label), ...parts);
      alerts.append(div);
    };
    const links = (ranks, total) => {
      const parts = [];
      ranks.slice(0, ALERT_RANKS).forEach((rank, index) => {
        if (index) parts.push(", ");
        parts.push(rankLink(rank));
      });
      if (total > ALERT_RANKS) parts.push(" and " + count(total - ALERT_RANKS) + " more");
      return parts;
    };
    for (const cycle of (task.graph ? task.graph.cycles : [])) {
      const ranks = expand(cycle.ranges, ALERT_RANKS);
      const parts = cycle.count === 2 ? ["ranks ", rankLink(ranks[0]), " ↔ ", rankLink(ranks[1]), " wait for each other"]
        : cycle.count === 1 ? ["rank ", rankLink(ranks[0]), " waits for itself"]
        : ["ranks ", ...links(ranks, cycle.count), " wait for each other in a cycle (" + rangesText(cycle.ranges) + ")"];
      line("deadlock", "Deadlock: ", ...parts);
    }
    for (const kind of ["failed", "blocked", "unreported"]) {
      const { ranks, total } = kinds.get(kind);
      if (!total) continue;
      const label = { failed: "Failed: ", blocked: "Blocked: ", unreported: "No status yet: " }[kind];
      line(kind, label, plural(total, "rank") + " (", ...links(ranks, total), ")");
    }
    const waiting = kinds.get("waiting").total;
    if (waiting && task.graph) {
      line("waiting", "Waiting on a deadlock: ", plural(waiting, "rank") + " (" + rangesText(task.graph.roles.waiting) + ")");
    }
  }

  function rankRow(task, rank) {
    const key = String(rank);
    const record = task.ranks.get(key);
    const role = task.roles.get(key);
    const row = element("tr", statusClass(record));
    row.dataset.rank = key;
    row.append(element("td", "num", rank));
    const status = element("td", "status", statusText(record));
    if (role) status.append(" · ", element("span", "role " + role, ROLE_TEXT[role]));
    row.append(status);
    row.append(element("td", "num port", record.port || "—"));
    row.append(element("td", "host", record.host || "—"));
    row.append(element("td", "num", record.pid || "—"));
    row.append(element("td", "", record.node_master === null ? "—" : "rank " + record.node_master));
    const attach = element("td", "attach-cell");
    const command = JobViewAttach.block(record);  // attach.js
    if (command) attach.append(command);
    else attach.textContent = "—";
    row.append(attach);
    return row;
  }

  const CELL_COLOUR = {
    running: "#2e7d32", failed: "#c62828", other: "#6d4c41", unreported: "#b0b0b0", ended: "#546e7a",
    deadlock: "#b71c1c", waiting: "#ef6c00", blocked: "#f9a825",
  };

  function renderGrid(task) {
    const grid = $("rank-grid");
    const ranks = task.order.length;
    $("rank-legend").classList.toggle("filled", ranks > DOM_GRID_RANKS);
    if (ranks <= DOM_GRID_RANKS) {
      view.grid = null;
      grid.className = ranks > NUMBERED_CELLS ? "small" : "";
      const cells = [];
      for (const rank of task.order) {
        const key = String(rank);
        const record = task.ranks.get(key);
        const role = task.roles.get(key);
        const cell = element("div", "cell " + statusClass(record) + (role ? " role-" + role : "") +
          (view.selected && view.selected.key === key ? " selected" : ""), ranks > NUMBERED_CELLS ? null : key);
        cell.dataset.rank = key;
        cells.push(cell);
      }
      grid.replaceChildren(...cells);
      return;
    }
    // One canvas: a cell of a few pixels per rank, coloured by what it is at first sight,
    // the ranks of a deadlock and the failed ones circled so that they are seen at once.
    grid.className = "canvas";
    let canvas = grid.querySelector("canvas");
    if (!canvas) {
      canvas = element("canvas");
      grid.replaceChildren(canvas);
    }
    const pad = 10;  // room for the circles of the ranks at the edges
    const width = Math.max(200, grid.clientWidth);
    const pitch = Math.max(3, Math.min(9, Math.floor(Math.sqrt((width * 560) / ranks))));
    const perRow = Math.floor((width - 2 * pad) / pitch);
    const height = Math.ceil(ranks / perRow) * pitch + 2 * pad;
    const context = drawingOf(canvas, width, height);
    context.translate(pad, pad);
    const marks = [];
    task.order.forEach((rank, index) => {
      const key = String(rank);
      const kind = look(task, key, task.ranks.get(key));
      context.fillStyle = CELL_COLOUR[kind === "failed" ? statusClass(task.ranks.get(key)) : kind];
      const x = (index % perRow) * pitch, y = Math.floor(index / perRow) * pitch;
      context.fillRect(x, y, pitch - 1, pitch - 1);
      if ((kind === "deadlock" || kind === "failed") && marks.length < GRID_MARKS) marks.push([x, y, kind]);
    });
    const radius = Math.max(6, pitch * 1.3);
    for (const [x, y, kind] of marks) {
      context.strokeStyle = kind === "deadlock" ? "#b71c1c" : "#c62828";
      context.lineWidth = kind === "deadlock" ? 3 : 2;
      context.beginPath();
      context.arc(x + (pitch - 1) / 2, y + (pitch - 1) / 2, radius, 0, 2 * Math.PI);
      context.stroke();
    }
    const index = view.selected ? task.order.findIndex((rank) => String(rank) === view.selected.key) : -1;
    if (index >= 0) {
      context.strokeStyle = "#263238";
      context.lineWidth = 2;
      context.strokeRect((index % perRow) * pitch - 2, Math.floor(index / perRow) * pitch - 2, pitch + 3, pitch + 3);
      context.strokeStyle = "#ffffff";
      context.lineWidth = 1;
      context.strokeRect((index % perRow) * pitch - 3.5, Math.floor(index / perRow) * pitch - 3.5, pitch + 6, pitch + 6);
    }
    view.grid = { canvas, pitch, perRow, pad };
  }

  // Where the cell of rank `key` is on the page (its centre), or null.
  function cellPlace(key) {
    if (!view.task) return null;
    if (!view.grid) {
      const cell = $("rank-grid").querySelector('.cell[data-rank="' + CSS.escape(key) + '"]');
      if (!cell) return null;
      const box = cell.getBoundingClientRect();
      return { x: box.left + box.width / 2 + scrollX, y: box.top + box.height / 2 + scrollY, element: cell };
    }
    const index = view.task.order.findIndex((rank) => String(rank) === key);
    if (index < 0) return null;
    const { canvas, pitch, perRow } = view.grid;
    const box = canvas.getBoundingClientRect();
    return { x: box.left + view.grid.pad + (index % perRow) * pitch + pitch / 2 + scrollX,
             y: box.top + view.grid.pad + Math.floor(index / perRow) * pitch + pitch / 2 + scrollY };
  }

  function gridRankAt(event) {
    const cell = event.target.closest(".cell");
    if (cell) return cell.dataset.rank;
    if (!view.grid || event.target !== view.grid.canvas) return null;
    const box = view.grid.canvas.getBoundingClientRect();
    const column = Math.floor((event.clientX - box.left - view.grid.pad) / view.grid.pitch);
    const row = Math.floor((event.clientY - box.top - view.grid.pad) / view.grid.pitch);
    if (column < 0 || row < 0 || column >= view.grid.perRow) return null;
    const rank = view.task.order[row * view.grid.perRow + column];
    return rank === undefined ? null : String(rank);
  }

  // ---- one rank's detail, beside the pointer -------------------------------------

  function select(key, x, y) {
    view.selected = view.selected && view.selected.key === key ? null : { key, x, y };
    view.hovered = null;
    for (const cell of $("rank-grid").querySelectorAll(".cell")) {
      cell.classList.toggle("selected", !!view.selected && cell.dataset.rank === view.selected.key);
    }
    if (view.grid) renderGrid(view.task);
    showDetail();
  }

  function point(key, x, y) {
    if (key !== null && view.hovered && view.hovered.key === key) {
      view.hovered = { key, x, y };
      place($("rank-detail"), x, y);
      return;
    }
    view.hovered = key === null ? null : { key, x, y };
    showDetail();
  }

  function showDetail() {
    const box = $("rank-detail");
    const target = view.hovered || view.selected;
    const task = view.task;
    const record = target && task ? task.ranks.get(target.key) : null;
    if (!record) {
      box.hidden = true;
      return;
    }
    const key = target.key;
    const kept = !!view.selected && view.selected.key === key;
    const role = task.roles.get(key);
    const extra = view.detail && view.detail.key === key && view.detail.version === task.version ? view.detail.data : null;
    const list = element("dl");
    const add = (term, value) => {
      list.append(element("dt", "", term));
      const dd = element("dd");
      if (value instanceof Node) dd.append(value);
      else dd.textContent = value;
      list.append(dd);
    };
    add("Status", statusText(record));
    add("Port", record.port || "—");
    add("Host", record.host || "—");
    add("Agent pid", record.pid || "—");
    add("Node master", record.node_master === null ? "not known" : "rank " + record.node_master);
    if (record.reports > 1) add("Reports", record.reports + " (the newest shown)");
    if (record.time) add("Reported", clock(record.time));
    const finding = extra && extra.finding;
    if (role || finding) {
      add("Now", (role ? ROLE_TEXT[role] : "blocked") + (finding ? ", in " + finding.call +
        (finding.peer ? " with rank " + finding.peer : "") + (finding.waited ? " for " + finding.waited + " s" : "") : ""));
    }
    if (extra && extra.cycle) add("Cycle", "ranks " + rangesText(rangesOf(extra.cycle)));
    if (extra && extra.trace) {
      const last = extra.trace.calls[extra.trace.calls.length - 1];
      add("Traces", plural(extra.trace.received, "record") + (extra.trace.dropped ? ", " + count(extra.trace.dropped) +
        " calls dropped" : "") + (last ? "; last " + last[2] + " at " + clock(last[0], 3) : ""));
    }
    const command = JobViewAttach.block(record);  // attach.js
    if (command) add("Attach", command);
    if (extra && extra.stacks && window.JobViewCallTree) add("Stack", JobViewCallTree.stackBlock(extra.stacks));
    const heading = element("h3", "", "Rank " + key + (kept ? " (selected)" : ""));
    // More per-rank actions go here, beside the attach command.
    const actions = element("div", "actions");
    actions.dataset.rank = key;
    const parts = [heading, list, actions];
    if (kept) {
      const close = element("button", "close", "×");
      close.type = "button";
      close.title = "Close";
      close.addEventListener("click", () => select(key));
      parts.unshift(close);
    }
    box.replaceChildren(...parts);
    box.classList.toggle("passing", !kept);
    box.hidden = false;
    place(box, target.x, target.y);
    if (!extra) readDetail(key, kept ? 0 : DETAIL_DELAY_MS);
  }

  // Beside (x, y) on the page, below and right of it where it fits in the window.
  function place(box, x, y) {
    const gap = 14;
    const width = box.offsetWidth, height = box.offsetHeight;
    let left = x + gap, top = y + gap;
    if (left + width > scrollX + innerWidth - 8) left = Math.max(scrollX + 8, x - gap - width);
    if (top + height > scrollY + innerHeight - 8) top = Math.max(scrollY + 8, y - gap - height);
    box.style.left = left + "px";
    box.style.top = top + "px";
  }

  function readDetail(key, delay) {
    clearTimeout(view.detailTimer);
    view.detailTimer = setTimeout(() => {
      const task = view.task;
      if (!task) return;
      const version = task.version;
      const query = new URLSearchParams({ task: task.name, rank: key });
      fetch("/view/rank.json?" + query, { cache: "no-store" })
        .then((answer) => (answer.ok ? answer.json() : null))
        .then((data) => {
          if (!data || !view.task || view.task.name !== task.name) return;
          view.detail = { key, version, data };
          const target = view.hovered || view.selected;
          if (target && target.key === key) showDetail();
        })
        .catch(() => {});
    }, delay);
  }

  function wireRanks() {
    const grid = $("rank-grid");
    grid.addEventListener("mousemove", (event) => {
      const key = gridRankAt(event);
      if (key === null) {
        if (view.hovered) point(null);
        return;
      }
      point(key, event.pageX, event.pageY);
    });
    grid.addEventListener("mouseleave", () => point(null));
    grid.addEventListener("click", (event) => {
      const key = gridRankAt(event);
      if (key !== null) select(key, event.pageX, event.pageY);
    });
    // Rank numbers in the alerts, the table and the findings open the detail beside them.
    // A click anywhere else closes the detail that was kept open.
    document.addEventListener("click", (event) => {
      if (event.target.closest("#rank-detail, .attach, #rank-grid, #timeline")) return;
      const link = event.target.closest(".rank-link, #rank-table tbody tr, #finding-table tbody tr");
      if (link) select(link.dataset.rank, event.pageX, event.pageY);
      else if (view.selected && !event.target.closest("#rank-find")) select(view.selected.key);
    });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && view.selected) select(view.selected.key);
    });
    $("rank-table-more").addEventListener("click", () => {
      view.listLimit += LIST_PAGE;
      renderRanks(view.task);
    });
    $("rank-find").addEventListener("submit", (event) => {
      event.preventDefault();
      const text = $("rank-find-input").value.trim();
      const note = $("rank-find-note");
      const task = view.task;
      if (!task || text === "") return;
      const key = rankNumber(text) !== null ? String(rankNumber(text)) : text;
      if (!task.ranks.has(key)) {
        note.textContent = "No rank " + text + " in " + taskLabel(task.name) + " (ranks " +
          rangesText(rangesOf(task.order.filter((rank) => typeof rank === "number"))).slice(0, 80) + ").";
        return;
      }
      note.textContent = "";
      let place = cellPlace(key);
      if (place) {
        window.scrollTo({ top: Math.max(0, place.y - innerHeight / 2), behavior: "instant" });
        place = cellPlace(key);
      }
      view.selected = null;
      select(key, place ? place.x : scrollX + 40, place ? place.y : scrollY + 40);
    });
  }

  // ---- traces --------------------------------------------------------------------

  const CATEGORY_COLOUR = {
    send: "#1565c0", recv: "#00897b", wait: "#7b1fa2", collective: "#ef6c00", setup: "#8d8d8d",
  };

  function category(operation) {
    if (/^MPI_(Send|Ssend|Isend|Bsend|Rsend|Sendrecv)$/.test(operation)) return "send";
    if (/^MPI_(Recv|Irecv)$/.test(operation)) return "recv";
    if (/^MPI_(Wait|Test|Probe|Iprobe)/.test(operation)) return "wait";
    if (/^MPI_(Init|Init_thread|Finalize)$/.test(operation)) return "setup";
    return "collective";
  }

  function hatch(context) {
    const tile = document.createElement("canvas");
    tile.width = tile.height = 8;
    const c = tile.getContext("2d");
    c.fillStyle = "#ef9a9a";
    c.fillRect(0, 0, 8, 8);
    c.strokeStyle = "#b71c1c";
    c.lineWidth = 3;
    c.beginPath();
    c.moveTo(-2, 10); c.lineTo(10, -2);
    c.moveTo(6, 10); c.lineTo(10, 6);
    c.moveTo(-2, 2); c.lineTo(2, -2);
    c.stroke();
    return context.createPattern(tile, "repeat");
  }

  function niceStep(span) {
    const raw = span / 8;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const factor of [1, 2, 5, 10]) if (raw <= factor * power) return factor * power;
    return 10 * power;
  }

  function renderTraceCounts(task) {
    const traces = task.traces;
    $("trace-counts").textContent = plural(traces.records, "record") + " from " + plural(traces.ranks, "rank") +
      " · " + plural(traces.dropped, "call") + " dropped by the interception library (dropped:N)";
  }

  const GUTTER = 170;

  // The width the rows are drawn in (the timeline's box may still be hidden when it is first read).
  function plotWidth() {
    return Math.max(480, $("traces").clientWidth - 34) - GUTTER - 14;
  }

  // Reads the timeline's rows: at once after a person's choice, else at most every
  // TIMELINE_GAP_MS while traces keep arriving.
  function refreshTimeline(now) {
    const task = view.task;
    if (!task) return;
    if (!now && view.timeline && view.timelineFor === task.traces.version + ":" + task.graphVersion) return;
    if (view.timelineFetching) {
      view.timelineAgain = true;
      return;
    }
    setBusy("timeline", true);
    const wait = now ? 0 : view.lastTimelineFetch + Math.max(TIMELINE_GAP_MS, 2 * view.timelineTook) - Date.now();
    if (wait > 0) {
      if (view.timelineTimer === null) {
        view.timelineTimer = setTimeout(() => { view.timelineTimer = null; refreshTimeline(true); }, wait);
      }
      return;
    }
    clearTimeout(view.timelineTimer);
    view.timelineTimer = null;
    view.timelineFetching = true;
    view.lastTimelineFetch = Date.now();
    const asked = performance.now();
    const wanted = task.traces.version + ":" + task.graphVersion;
    const query = new URLSearchParams({ task: task.name, buckets: Math.max(50, Math.floor(plotWidth() / 2)) });
    if (view.rankRange) {
      query.set("from", view.rankRange[0]);
      query.set("to", view.rankRange[1]);
    }
    if (view.zoom) {
      query.set("t0", view.zoom[0]);
      query.set("t1", view.zoom[1]);
    }
    fetch("/view/timeline.json?" + query, { cache: "no-store" })
      .then((answer) => (answer.ok ? answer.json() : null))
      .then((data) => {
        if (!data || !view.task || view.task.name !== task.name) return;
        view.timeline = data;
        view.timelineFor = wanted;
        view.timelineTook = performance.now() - asked;
        renderTimeline();
      })
      .catch(() => {})
      .finally(() => {
        view.timelineFetching = false;
        if (view.timelineAgain) {
          view.timelineAgain = false;
          refreshTimeline(true);
        } else if (view.timelineTimer === null) {
          setBusy("timeline", false);
        }
      });
  }

  function renderTimeline() {
    const data = view.timeline;
    const task = view.task;
    const rows = data.pinned.map((row) => ({ kind: "rank", row, pinned: true }))
      .concat(data.rows.map((row) => ({ kind: data.mode === "ranks" ? "rank" : "group", row })));
    const empty = task.traces.ranks === 0 && task.findings === 0;
    $("no-traces").hidden = !empty;
    for (const id of ["timeline-box", "timeline-legend", "timeline-note", "timeline-ranks"]) $(id).hidden = empty;
    $("timeline-all").hidden = !view.rankRange;
    for (const [id, value] of [["timeline-from", view.rankRange ? view.rankRange[0] : ""],
                               ["timeline-to", view.rankRange ? view.rankRange[1] : ""]]) {
      if (document.activeElement !== $(id)) $(id).value = value;
    }
    $("timeline-range").textContent = (view.rankRange ? "ranks " + view.rankRange[0] + "–" + view.rankRange[1] : "all ranks") +
      ": " + (data.mode === "ranks" ? "a row per rank" : plural(data.rows.length, "row") + " of neighbouring ranks" +
        (data.pinned.length ? ", those in a deadlock in rows of their own above" : "") + "; click a row for its ranks");
    view.timelineRows = rows;
    renderTraceTable(rows);
    if (empty) return;

    const whole = data.whole;
    let [first, last] = view.zoom || (data.mode === "groups" ? data.window : whole);
    $("timeline-whole").hidden = !view.zoom;
    const origin = whole[0];

    const canvas = $("timeline");
    const axisCanvas = $("timeline-axis");
    const right = 14, axis = 28;
    const rowHeight = Math.max(10, Math.min(24, Math.floor(556 / Math.max(1, rows.length))));
    const height = rows.length * rowHeight + 2;
    canvas.dataset.rows = String(rows.length);
    canvas.dataset.mode = data.mode;
    canvas.style.height = height + "px";
    // Read after the height is set: a scroll bar, when the rows need one, narrows the box.
    const width = Math.max(480, $("timeline-scroll").clientWidth);
    const prepare = (target, targetHeight) => {
      const drawing = drawingOf(target, width, targetHeight);
      drawing.font = "11px 'DejaVu Sans', Arial, sans-serif";
      drawing.textBaseline = "middle";
      return drawing;
    };
    const context = prepare(canvas, height);
    const axisContext = prepare(axisCanvas, axis);
    const plot = width - GUTTER - right;
    const x = (t) => GUTTER + ((t - first) / (last - first)) * plot;

    // time axis: seconds from the first record received
    const step = niceStep(last - first);
    axisContext.fillStyle = "#60656b";
    axisContext.textAlign = "left";
    axisContext.fillText("+0 s = " + clock(origin, 3), 6, 12);
    const ticks = [];
    for (let t = Math.max(1, Math.ceil((first - origin) / step)) * step; origin + t <= last; t += step) {
      const px = x(origin + t);
      ticks.push(px);
      axisContext.fillStyle = "#d0d4d9";
      axisContext.fillRect(Math.round(px), axis - 6, 1, 6);
      axisContext.fillStyle = "#60656b";
      axisContext.textAlign = "center";
      axisContext.fillText("+" + (step < 1 ? t.toFixed(Math.ceil(-Math.log10(step))) : t.toFixed(0)) + " s", px, 12);
    }

    const blocked = hatch(context);
    const geometry = [];
    const bucketWidth = (data.window[1] - data.window[0]) / data.buckets;
    rows.forEach((entry, index) => {
      const top = index * rowHeight;
      const row = entry.row;
      if (index % 2 === 0 || entry.pinned) {
        context.fillStyle = entry.pinned ? "#fdecea" : "#f6f7f9";
        context.fillRect(0, top, width, rowHeight);
      }
      const deadlocked = entry.kind === "rank" ? row.deadlock : row.deadlock > 0;
      context.textAlign = "left";
      context.font = (deadlocked ? "bold " : "") + Math.min(12, rowHeight - 1) + "px 'DejaVu Sans', Arial, sans-serif";
      context.fillStyle = deadlocked ? "#b71c1c" : "#1d1f21";
      const label = entry.kind === "rank" ? "rank " + row.rank : "ranks " + row.from + "–" + row.to;
      context.fillText(label, 6, top + rowHeight / 2);
      if (rowHeight >= 14) {
        context.font = "11px 'DejaVu Sans', Arial, sans-serif";
        context.fillStyle = row.dropped ? "#a14400" : "#60656b";
        context.textAlign = "right";
        const note = entry.kind === "rank" ? count(row.received) + " rec" : "(" + count(row.ranks) + ")";
        context.fillText(note + (row.dropped ? " · " + count(row.dropped) + " dropped" : ""), GUTTER - 8, top + rowHeight / 2);
      }
      const bars = [];
      context.save();
      context.beginPath();
      context.rect(GUTTER, top, plot + right, rowHeight);
      context.clip();
      if (entry.kind === "rank") {
        for (const call of row.calls) {
          const left = x(call[0]);
          if (left > GUTTER + plot + right) continue;
          const barWidth = Math.max(1.5, x(call[0] + call[1] / 1e6) - left);
          context.fillStyle = CATEGORY_COLOUR[category(call[2])];
          context.fillRect(left, top + 1, barWidth, Math.max(1, rowHeight - 2));
          bars.push({ left, right: left + barWidth, call });
        }
        if (row.finding) {
          const start = parseFloat(row.finding.start), waited = parseFloat(row.finding.waited);
          if (isFinite(start)) {
            const left = Math.max(GUTTER - 4, x(start));
            const end = x(start + (isFinite(waited) ? waited : 0));
            context.fillStyle = blocked;
            context.fillRect(left, top + 1, Math.max(3, end - left), Math.max(1, rowHeight - 2));
            context.fillStyle = "#b71c1c";
            context.fillRect(Math.max(left, end - 3), top + 1, 3, Math.max(1, rowHeight - 2));
            const text = "blocked in " + row.finding.call + " ≥ " + row.finding.waited + " s";
            if (rowHeight >= 12) {
              context.font = "bold 11px 'DejaVu Sans', Arial, sans-serif";
              const textWidth = context.measureText(text).width;
              context.textAlign = "left";
              if (end - left > textWidth + 12) {
                context.fillStyle = "#ffffff";
                context.fillRect(left + 4, top + rowHeight / 2 - 7, textWidth + 6, 14);
                context.fillStyle = "#b71c1c";
                context.fillText(text, left + 7, top + rowHeight / 2);
              } else if (left - textWidth - 8 > GUTTER) {
                context.fillStyle = "#b71c1c";
                context.textAlign = "right";
                context.fillText(text, left - 5, top + rowHeight / 2);
              }
            }
            bars.push({ left, right: Math.max(left + 3, end), finding: row.finding });
          }
        }
      } else {
        // A row of many ranks: each stretch of time as dense as the share of its ranks in that call.
        const bucketX = (bucket) => x(data.window[0] + bucket * bucketWidth);
        const paint = (runs, style) => {
          for (const [from, to, ranks] of runs) {
            context.globalAlpha = Math.min(1, 0.18 + (0.82 * ranks) / Math.max(1, row.ranks));
            context.fillStyle = style;
            const left = bucketX(from);
            context.fillRect(left, top + 1, Math.max(1.5, bucketX(to + 1) - left), Math.max(1, rowHeight - 2));
          }
        };
        for (const [operation, runs] of Object.entries(row.calls)) paint(runs, CATEGORY_COLOUR[category(operation)]);
        paint(row.blocked, blocked);
        context.globalAlpha = 1;
      }
      context.restore();
      geometry.push({ top, entry, bars });
    });
    context.fillStyle = "rgba(120, 128, 138, 0.25)";
    for (const px of ticks) context.fillRect(Math.round(px), 0, 1, height);
    view.drawn = { geometry, rowHeight, plotWidth: plot, first, last, data };
  }

  function renderTraceTable(rows) {
    const details = $("trace-details");
    // Open while it is short, until a person opens or closes it.
    if (!view.traceDetailsChosen) details.open = rows.length > 0 && rows.length <= 16;
    details.hidden = rows.length === 0;
    const tbody = $("trace-table").tBodies[0];
    if (!details.open) {
      tbody.replaceChildren();
      return;
    }
    tbody.replaceChildren(...rows.map(({ kind, row }) => {
      const tr = element("tr");
      if (kind === "group") {
        tr.dataset.ranks = row.from + "-" + row.to;
        const busiest = Object.entries(row.calls).map(([name, runs]) => [name, Math.max(0, ...runs.map((run) => run[2]))])
          .sort((a, b) => b[1] - a[1])[0];
        tr.append(element("td", "num", row.from + "–" + row.to), element("td", "num", count(row.received)),
          element("td", "num dropped", count(row.dropped)),
          element("td", "", busiest ? "most at once: " + count(busiest[1]) + " in " + busiest[0] : "—"),
          element("td", "", count(row.ranks) + " ranks traced"));
        return tr;
      }
      tr.dataset.rank = String(row.rank);
      let longest = null;
      for (const call of row.calls) if (!longest || call[1] > longest[1]) longest = call;
      const lastCall = row.calls.length ? row.calls[row.calls.length - 1] : null;
      tr.append(element("td", "num", row.rank), element("td", "num", row.received),
        element("td", "num dropped", row.dropped),
        element("td", "", longest ? longest[2] + " · " + duration(longest[1]) : "—"),
        element("td", "", lastCall ? lastCall[2] + " at " + clock(lastCall[0], 3) : "—"));
      return tr;
    }));
  }

  function callText(rank, call) {
    const [start, micros, operation, peer, tag, comm] = call;
    const where = [];
    if (peer && peer !== "-1") where.push("peer " + peer);
    if (tag && tag !== "-1") where.push("tag " + tag);
    if (comm) where.push(comm);
    return "rank " + rank + " · " + operation + (where.length ? "\n" + where.join(" · ") : "") +
      "\nstart " + clock(start, 6) + "\nduration " + duration(micros);
  }

  function findingText(finding) {
    return "rank " + finding.rank + " · blocked in " + finding.call +
      (finding.peer ? "\npeer " + finding.peer : "") + (finding.tag ? " · tag " + finding.tag : "") +
      (finding.comm ? "\n" + finding.comm : "") +
      "\nsince " + clock(parseFloat(finding.start), 3) + ", " + finding.waited + " s when found";
  }

  function groupText(row, bucket, data) {
    const lines = ["ranks " + row.from + "–" + row.to + " (" + plural(row.ranks, "rank") + " traced)",
                   "at " + clock(data.window[0] + (bucket + 0.5) * (data.window[1] - data.window[0]) / data.buckets, 3)];
    const at = (runs) => runs.reduce((sum, [from, to, ranks]) => sum + (from <= bucket && bucket <= to ? ranks : 0), 0);
    const busy = Object.entries(row.calls).map(([name, runs]) => [name, at(runs)]).filter(([, ranks]) => ranks)
      .sort((a, b) => b[1] - a[1]);
    for (const [name, ranks] of busy.slice(0, 6)) lines.push(count(ranks) + " in " + name);
    const blockedRanks = at(row.blocked);
    if (blockedRanks) lines.push(count(blockedRanks) + " blocked (deadlock findings)");
    if (!busy.length && !blockedRanks) lines.push("no call traced here");
    lines.push("click the row's name for its ranks");
    return lines.join("\n");
  }

  function showRanks(range) {
    view.rankRange = range;
    view.zoom = null;
    refreshTimeline(true);
  }

  function wireTimeline() {
    const canvas = $("timeline");
    const tip = $("timeline-tip");
    const rowAt = (event) => {
      const drawn = view.drawn;
      if (!drawn) return null;
      const bounds = canvas.getBoundingClientRect();
      const px = event.clientX - bounds.left, py = event.clientY - bounds.top;
      return { px, py, bounds, row: drawn.geometry[Math.floor(py / drawn.rowHeight)] };
    };
    canvas.addEventListener("mousemove", (event) => {
      const found = rowAt(event);
      if (!found || !found.row) {
        tip.hidden = true;
        return;
      }
      const { px, py, bounds, row } = found;
      let text = null;
      if (row.entry.kind === "group") {
        const data = view.drawn.data;
        const t = view.drawn.first + ((px - GUTTER) / view.drawn.plotWidth) * (view.drawn.last - view.drawn.first);
        const bucket = Math.floor(((t - data.window[0]) / (data.window[1] - data.window[0])) * data.buckets);
        if (px >= GUTTER && bucket >= 0 && bucket < data.buckets) text = groupText(row.entry.row, bucket, data);
        else if (px < GUTTER) text = "ranks " + row.entry.row.from + "–" + row.entry.row.to + ": click for a row each";
      } else {
        let hit = null;
        for (const bar of row.bars) {
          if (px >= bar.left - 2 && px <= bar.right + 2 && (!hit || bar.right - bar.left < hit.right - hit.left)) hit = bar;
        }
        if (hit) text = hit.finding ? findingText(hit.finding) : callText(row.entry.row.rank, hit.call);
      }
      if (text === null) {
        tip.hidden = true;
        return;
      }
      tip.textContent = text;
      tip.hidden = false;
      tip.style.left = Math.max(0, Math.min(px + 14, bounds.width - 300)) + "px";
      tip.style.top = py + 14 + "px";
    });
    canvas.addEventListener("mouseleave", () => { tip.hidden = true; });

    // Drag across the calls to zoom in; a double-click (or the button) shows the whole run
    // again. A click on a row of many ranks shows its ranks, one on a rank's name its detail.
    const band = $("timeline-band");
    let dragFrom = null;
    const offset = (event) => event.clientX - canvas.getBoundingClientRect().left;
    const clamp = (px) => Math.min(Math.max(px, GUTTER), GUTTER + view.drawn.plotWidth);
    canvas.addEventListener("mousedown", (event) => {
      if (!view.drawn || offset(event) < GUTTER) return;
      dragFrom = clamp(offset(event));
      band.style.left = dragFrom + "px";
      band.style.width = "0px";
      band.style.top = "0px";
      band.style.height = canvas.clientHeight + "px";
      band.hidden = false;
      event.preventDefault();
    });
    window.addEventListener("mousemove", (event) => {
      if (dragFrom === null) return;
      const px = clamp(offset(event));
      band.style.left = Math.min(px, dragFrom) + "px";
      band.style.width = Math.abs(px - dragFrom) + "px";
    });
    window.addEventListener("mouseup", (event) => {
      if (dragFrom === null) return;
      const drawn = view.drawn;
      const px = clamp(offset(event));
      band.hidden = true;
      if (Math.abs(px - dragFrom) > 4) {
        const time = (p) => drawn.first + ((p - GUTTER) / drawn.plotWidth) * (drawn.last - drawn.first);
        view.zoom = [time(Math.min(px, dragFrom)), time(Math.max(px, dragFrom))];
        if (drawn.data.mode === "groups") refreshTimeline(true);
        else renderTimeline();
      }
      dragFrom = null;
    });
    canvas.addEventListener("click", (event) => {
      const found = rowAt(event);
      if (!found || !found.row || found.px >= GUTTER) return;
      const entry = found.row.entry;
      if (entry.kind === "group") showRanks([entry.row.from, entry.row.to]);
      else select(String(entry.row.rank), event.pageX, event.pageY);
    });
    const whole = () => {
      view.zoom = null;
      if (view.drawn && view.drawn.data.mode === "groups") refreshTimeline(true);
      else if (view.timeline) renderTimeline();
    };
    canvas.addEventListener("dblclick", whole);
    $("timeline-whole").addEventListener("click", whole);
    $("timeline-all").addEventListener("click", () => showRanks(null));
    $("timeline-ranks").addEventListener("submit", (event) => {
      event.preventDefault();
      const first = rankNumber($("timeline-from").value), last = rankNumber($("timeline-to").value);
      if (first === null && last === null) return showRanks(null);
      const low = first === null ? last : first, high = last === null ? first : last;
      showRanks([Math.min(low, high), Math.max(low, high)]);
    });
    $("trace-details").querySelector("summary").addEventListener("click", () => { view.traceDetailsChosen = true; });
    $("trace-details").addEventListener("toggle", () => {
      if (view.timelineRows) renderTraceTable(view.timelineRows);
    });
  }

  // ---- deadlocks -----------------------------------------------------------------

  const ROLE_COLOUR = { deadlock: "#c62828", waiting: "#ef6c00", blocked: "#f9a825", free: "#b0b0b0" };

  function waitsForText(finding, graph) {
    if (finding.group !== null && finding.group !== undefined) {
      const group = graph.groups[finding.group];
      if (!group.members_known) return "the other members of " + (group.comm || "its communicator");
      return group.waits_for.count ? "ranks " + rangesText(group.waits_for.ranges) : "nobody known";
    }
    if (finding.waits_for_rank !== null && finding.waits_for_rank !== undefined) return "rank " + finding.waits_for_rank;
    return finding.source || finding.peer || "—";
  }

  function renderDeadlocks(task) {
    const graph = task.graph;
    const findings = task.findings;
    $("deadlock-counts").textContent = findings
      ? plural(findings, "rank") + " blocked" + (graph.cycles.length ? " · " + plural(graph.cycles.length, "cycle") : "")
      : "";
    $("no-deadlocks").hidden = findings > 0;
    for (const id of ["graph-box", "finding-table", "deadlock-summary"]) $(id).hidden = findings === 0;

    const summary = $("deadlock-summary");
    summary.replaceChildren();
    const line = (...parts) => {
      const div = element("div");
      div.append(...parts);
      summary.append(div);
    };
    for (const cycle of graph.cycles) {
      const ranks = expand(cycle.ranges, 2);
      line(element("span", "deadlock", "Deadlock: "),
        cycle.count === 1 ? "rank " + ranks[0] + " waits for itself." :
        cycle.count === 2 ? "ranks " + ranks[0] + " ↔ " + ranks[1] + " wait for each other." :
        "ranks " + rangesText(cycle.ranges) + " wait for each other in a cycle.");
    }
    for (const group of graph.groups) {
      const waits = group.members_known
        ? (group.waits_for.count ? " for ranks " + rangesText(group.waits_for.ranges) : "")
        : " for the other members of " + group.comm;
      line(element("span", group.role, group.role === "deadlock" ? "In the deadlock: " : group.role === "waiting" ? "Waiting on it: " : "Blocked: "),
        (group.count === 1 ? "rank " : "ranks ") + rangesText(group.ranges) + " wait in " + group.call +
        (group.comm ? " (" + group.comm + ")" : "") + waits + ".");
    }
    const single = graph.nodes.filter((node) => node.role !== "deadlock");
    const more = graph.nodes_total - graph.nodes.length;
    if (single.length) {
      line(element("span", "waiting", "Also blocked: "),
        single.slice(0, 12).map((node) => "rank " + node.rank + " in " + node.call +
          (node.peer !== null ? " for rank " + node.peer : "")).join("; ") +
        (single.length - 12 + more > 0 ? "; and " + count(single.length - 12 + more) + " more" : "") + ".");
    }

    const listed = task.listed;
    const findingNote = $("finding-note");
    findingNote.hidden = listed.length === findings;
    findingNote.textContent = "Listed: " + count(listed.length) + " of " + count(findings) +
      " findings, those in a deadlock first, then the other blocked, then those waiting on a deadlock; " +
      "the graph and the summary above have them all.";
    const tbody = $("finding-table").tBodies[0];
    tbody.replaceChildren(...listed.map((finding) => {
      const key = String(finding.rank);
      const role = finding.role;
      const row = element("tr");
      row.dataset.rank = key;
      row.dataset.role = role || "";
      const roleCell = element("td");
      roleCell.append(element("span", "role " + (role || ""), role ? ROLE_TEXT[role] : "—"));
      row.append(element("td", "num", finding.rank), element("td", "", finding.call),
        element("td", "", waitsForText(finding, graph)), element("td", "", finding.tag || "—"),
        element("td", "", finding.comm || "—"), element("td", "", clock(parseFloat(finding.start), 3)),
        element("td", "num", finding.waited ? finding.waited + " s" : "—"), roleCell);
      return row;
    }));
    drawGraph(graph, task);
  }

  // The wait-for graph, in rows: the ranks of each cycle first, then each row the ranks
  // and groups that wait for the row above, then the blocked that reach no cycle, then
  // the ranks waited for that are not blocked. Each set of ranks comes as ranges; only
  // the ranks the server chose to draw are circles.
  function drawGraph(graph, task) {
    const svg = $("wait-for");
    svg.replaceChildren();
    if (graph.nodes.length === 0 && graph.groups.length === 0) return;
    const radius = 17, spacing = 50, gap = 44, rowGap = 74, margin = 24;

    const positions = new Map();  // rank key -> {x, y}
    const items = [];              // {kind, layer, width, height, ...}
    const layerOf = (depth) => (depth === null ? Infinity : depth);
    const nodeByRank = new Map(graph.nodes.map((node) => [String(node.rank), node]));

    // Small cycles are drawn rank by rank in a frame; a long one is a frame with its ranks as text.
    const drawnInCycle = new Set();
    for (const cycle of graph.cycles) {
      if (cycle.count <= GROUP_CIRCLES) {
        const members = expand(cycle.ranges, GROUP_CIRCLES).filter((rank) => nodeByRank.has(String(rank)));
        members.forEach((rank) => drawnInCycle.add(String(rank)));
        if (members.length) items.push({ kind: "ranks", ranks: members, layer: 0, cycle: true });
      } else {
        items.push({ kind: "cycle-text", cycle, layer: 0 });
      }
    }
    for (const node of graph.nodes) {
      if (node.role === "deadlock") continue;  // in a cycle's frame above
      items.push({ kind: "ranks", ranks: [node.rank], layer: layerOf(node.depth), cycle: false });
    }
    graph.groups.forEach((group, index) => items.push({ kind: "group", group, index, layer: layerOf(group.depth) }));
    const notDrawn = graph.nodes_total - graph.nodes.length;
    if (notDrawn > 0) items.push({ kind: "more", layer: Infinity, text: "and " + plural(notDrawn, "more rank") + " blocked alone" });
    if (graph.free.length) items.push({ kind: "ranks", ranks: graph.free, layer: Infinity, free: true });

    for (const item of items) {
      if (item.kind === "ranks") {
        // the ranks of a cycle stand further apart, so that the arrows between them show
        item.spacing = item.cycle ? 2.4 * spacing : spacing;
        item.width = item.ranks.length * item.spacing - (item.spacing - 2 * radius) + (item.cycle ? 28 : 0);
        item.height = 2 * radius + (item.cycle ? 36 : 0);
      } else if (item.kind === "group") {
        const shown = item.group.count <= GROUP_CIRCLES ? item.group.count : 0;
        item.label = groupLabel(item.group, graph.free_of_groups_drawn);
        item.width = Math.max(item.label.length * 7.6 + 24, shown * spacing - (spacing - 2 * radius) + 28);
        item.height = shown ? 2 * radius + 44 : 60;
      } else {
        item.label = item.kind === "more" ? item.text : "deadlock: a cycle of " + plural(item.cycle.count, "rank");
        item.detail = item.kind === "more" ? "" : "ranks " + rangesText(item.cycle.ranges);
        item.width = Math.max(item.label.length, item.detail.length) * 7.2 + 24;
        item.height = 60;
      }
    }
    const byLayer = new Map();
    for (const item of items) {
      if (!byLayer.has(item.layer)) byLayer.set(item.layer, []);
      byLayer.get(item.layer).push(item);
    }
    let y = margin;
    let widest = 0;
    const rows = [...byLayer.keys()].sort((a, b) => a - b).map((layer) => {
      const members = byLayer.get(layer);
      const width = members.reduce((sum, item) => sum + item.width, 0) + gap * (members.length - 1);
      const height = Math.max(...members.map((item) => item.height));
      const row = { members, width, height, top: y };
      y += height + rowGap;
      widest = Math.max(widest, width);
      return row;
    });
    const totalWidth = widest + 2 * margin;
    const totalHeight = y - rowGap + margin;
    svg.setAttribute("width", totalWidth);
    svg.setAttribute("height", totalHeight);
    svg.setAttribute("viewBox", "0 0 " + totalWidth + " " + totalHeight);

    const defs = svgElement("defs");
    for (const [name, colour] of Object.entries({ red: "#c62828", grey: "#555b61" })) {
      const marker = svgElement("marker", { id: "arrow-" + name, viewBox: "0 0 10 10", refX: 9, refY: 5,
        markerWidth: 7, markerHeight: 7, orient: "auto-start-reverse" });
      marker.append(svgElement("path", { d: "M0,0 L10,5 L0,10 z", fill: colour }));
      defs.append(marker);
    }
    svg.append(defs);
    const frameLayer = svgElement("g", { class: "wf-frames" });
    const edgeLayer = svgElement("g", { class: "wf-edges" });
    const nodeLayer = svgElement("g", { class: "wf-nodes" });
    svg.append(frameLayer, edgeLayer, nodeLayer);

    const drawNode = (rank, cx, cy, role) => {
      const key = String(rank);
      const g = svgElement("g", { class: "wf-node role-" + role, "data-rank": key });
      const node = nodeByRank.get(key);
      const status = task.ranks.get(key);
      let title = "rank " + key;
      if (node) {
        title += " · " + ROLE_TEXT[role] + " · blocked in " + node.call +
          (node.peer !== null ? " for rank " + node.peer : "") + (node.waited ? " · " + node.waited + " s" : "");
      } else if (role === "free") {
        title += " · not blocked (no deadlock finding)";
      } else {
        title += " · " + ROLE_TEXT[role];
      }
      const command = status && JobViewAttach.command(status);  // attach.js
      if (command) title += "\n" + command;
      g.append(svgElement("title", {}, title));
      g.append(svgElement("circle", { cx, cy, r: radius, fill: ROLE_COLOUR[role], stroke: "#ffffff", "stroke-width": 2 }));
      g.append(svgElement("text", { x: cx, y: cy + 4.5, "text-anchor": "middle", "font-size": key.length > 3 ? 10 : 13,
        "font-weight": 700, fill: role === "free" || role === "blocked" ? "#1d1f21" : "#ffffff" }, key));
      nodeLayer.append(g);
      positions.set(key, { x: cx, y: cy });
    };
    const groupBoxes = [];

    for (const row of rows) {
      let x = margin + (widest - row.width) / 2;
      for (const item of row.members) {
        if (item.kind === "ranks") {
          const inset = item.cycle ? 14 : 0;
          const cy = row.top + (item.cycle ? 26 : 0) + radius;
          if (item.cycle) {
            const frame = svgElement("g", { class: "wf-cycle", "data-ranks": item.ranks.join(",") });
            frame.append(svgElement("rect", { x, y: row.top, width: item.width, height: item.height, rx: 10,
              fill: "#ffebee", stroke: "#c62828", "stroke-dasharray": "5 3" }));
            frame.append(svgElement("text", { x: x + 10, y: row.top + 15, "font-size": 11.5, "font-weight": 700,
              fill: "#b71c1c" }, "deadlock"));
            frameLayer.append(frame);
          }
          item.ranks.forEach((rank, i) => {
            const node = nodeByRank.get(String(rank));
            drawNode(rank, x + inset + radius + i * item.spacing, cy, node ? node.role : "free");
          });
        } else if (item.kind === "group") {
          const group = item.group;
          const g = svgElement("g", { class: "wf-group role-" + group.role, "data-call": group.call,
            "data-comm": group.comm, "data-ranks": group.count <= GROUP_CIRCLES ? expand(group.ranges, GROUP_CIRCLES).join(",")
              : rangesText(group.ranges) });
          g.append(svgElement("rect", { x, y: row.top, width: item.width, height: item.height, rx: 10,
            fill: group.role === "deadlock" ? "#ffebee" : "#fff3e0", stroke: ROLE_COLOUR[group.role] }));
          g.append(svgElement("text", { x: x + 10, y: row.top + 16, "font-size": 11.5, "font-weight": 700,
            fill: "#1d1f21" }, item.label));
          frameLayer.append(g);
          groupBoxes.push({ group, x, y: row.top, width: item.width, height: item.height });
          if (group.count <= GROUP_CIRCLES) {
            const cy = row.top + 28 + radius;
            expand(group.ranges, GROUP_CIRCLES).forEach((rank, i) => {
              drawNode(rank, x + 14 + radius + i * spacing, cy, task.roles.get(String(rank)) || group.role);
            });
          } else {
            g.append(svgElement("text", { x: x + 10, y: row.top + 40, "font-size": 12, fill: "#1d1f21" },
              plural(group.count, "rank") + ": " + rangesText(group.ranges)));
          }
        } else {
          const cycle = item.kind === "cycle-text";
          const g = svgElement("g", cycle ? { class: "wf-cycle", "data-ranks": rangesText(item.cycle.ranges) } : { class: "wf-more" });
          g.append(svgElement("rect", { x, y: row.top, width: item.width, height: item.height, rx: 10,
            fill: cycle ? "#ffebee" : "#f6f7f9", stroke: cycle ? "#c62828" : "#b0b0b0", "stroke-dasharray": "5 3" }));
          g.append(svgElement("text", { x: x + 10, y: row.top + 22, "font-size": 11.5, "font-weight": 700,
            fill: cycle ? "#b71c1c" : "#1d1f21" }, item.label));
          if (item.detail) g.append(svgElement("text", { x: x + 10, y: row.top + 42, "font-size": 12, fill: "#1d1f21" }, item.detail));
          frameLayer.append(g);
        }
        x += item.width + gap;
      }
    }

    const arrow = (from, to, colour, bend, fromRadius) => {
      const mx = (from.x + to.x) / 2, my = (from.y + to.y) / 2;
      const dx = to.x - from.x, dy = to.y - from.y;
      const length = Math.hypot(dx, dy) || 1;
      const cx = mx - (dy / length) * bend, cy = my + (dx / length) * bend;
      const toward = (p, q, distance) => {
        const ex = q.x - p.x, ey = q.y - p.y, l = Math.hypot(ex, ey) || 1;
        return { x: p.x + (ex / l) * distance, y: p.y + (ey / l) * distance };
      };
      const start = toward(from, { x: cx, y: cy }, fromRadius);
      const end = toward(to, { x: cx, y: cy }, radius + 1);
      edgeLayer.append(svgElement("path", {
        d: "M" + start.x.toFixed(1) + "," + start.y.toFixed(1) + " Q" + cx.toFixed(1) + "," + cy.toFixed(1) +
          " " + end.x.toFixed(1) + "," + end.y.toFixed(1),
        fill: "none", stroke: colour === "red" ? "#c62828" : "#555b61", "stroke-width": 2,
        "marker-end": "url(#arrow-" + colour + ")", class: "wf-edge",
      }));
    };
    for (const node of graph.nodes) {
      if (node.peer === null) continue;
      const from = positions.get(String(node.rank)), to = positions.get(String(node.peer));
      if (!from || !to) continue;
      const target = nodeByRank.get(String(node.peer));
      arrow(from, to, target && target.role === "deadlock" ? "red" : "grey", 22, radius + 1);
    }
    for (const box of groupBoxes) {
      for (const [key, to] of positions) {
        const rank = Number(key);
        if (!inRanges(box.group.waits_for.ranges, rank)) continue;
        const below = to.y > box.y + box.height;
        const from = { x: Math.min(Math.max(to.x, box.x + 20), box.x + box.width - 20),
                       y: below ? box.y + box.height : box.y };
        const role = task.roles.get(key);
        arrow(from, to, role === "deadlock" ? "red" : "grey", 0, 0);
      }
    }
  }

  function groupLabel(group, freeDrawn) {
    let label = group.call + (group.comm ? " · " + group.comm : "") + (group.root ? " · root " + group.root : "");
    if (!group.members_known) label += " · waits for members not known here";
    else if (group.waits_for.free && !freeDrawn) label += " · waits for " + plural(group.waits_for.free, "rank") + " not blocked";
    return label;
  }

  // ---- posts not understood ------------------------------------------------------

  function renderUnread(unread) {
    const section = $("unread");
    section.hidden = unread.length === 0;
    $("unread-counts").textContent = unread.length ? String(unread.length) + (unread.length >= 100 ? " (the newest)" : "") : "";
    const tbody = $("unread-table").tBodies[0];
    tbody.replaceChildren(...unread.slice().reverse().map((post) => {
      const row = element("tr");
      const name = post.path.replace(/\/+$/, "").split("/").pop() || post.path;
      row.append(element("td", "", clock(post.time)), element("td", "", name), element("td", "", post.host),
        element("td", "num", post.connection), element("td", "reason", post.reason),
        element("td", "", post.body + (post.length > post.body.length ? " … (" + post.length + " characters)" : "")));
      return row;
    }));
  }

  // ---- start ---------------------------------------------------------------------

  function start() {
    wireRanks();
    wireTimeline();
    window.addEventListener("hashchange", () => {
      view.chosenTask = taskFromHash();
      view.since = null;
      refresh();
    });
    let resizing = null;
    window.addEventListener("resize", () => {
      clearTimeout(resizing);
      resizing = setTimeout(() => {
        if (!view.task) return;
        renderGrid(view.task);
        if (view.timeline) renderTimeline();
        showDetail();
      }, 150);
    });
    refresh();
    listen();
  }

  start();
})();
