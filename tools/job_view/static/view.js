// The job view: ranks, traces and deadlock findings of the tasks the stand-in heard of.
//
// The page reads /view/state.json (see tools/job_view/model.py for its shape) and reads
// it again whenever /view/events announces a change, at most every half second; it
// only reads (attach.js holds what acts on the job). Everything shown comes from what
// agents posted, so it is put on the page as text (textContent, SVG text nodes), never
// as markup.
"use strict";

(function () {
  const SVG_NS = "http://www.w3.org/2000/svg";
  const FULL_TABLE_RANKS = 256;      // more ranks: the table lists the notable ones only
  const FINDINGS_LISTED = 64;        // more findings: the table lists the deadlocked first, up to this
  const GROUP_CIRCLES = 24;          // more members: a group shows its ranks as text
  const FREE_TARGETS_DRAWN = 32;     // more ranks that are waited for but not blocked: named, not drawn
  const MIN_FETCH_GAP_MS = 500;

  const view = {
    data: null,
    chosenTask: taskFromHash(),
    selected: null,    // rank key (as text) whose detail stays shown
    hovered: null,
    fetching: false,
    again: false,
    lastFetch: 0,
    live: false,
    timeline: null,    // geometry of the last drawing, for the tooltip and zooming
    zoom: null,        // [from, to] in seconds when a person zoomed into the timeline
    traceDetailsSet: false,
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

  function svgElement(tag, attributes, text) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = String(text);
    return node;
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

  function plural(count, word, words) {
    return count + " " + (count === 1 ? word : (words || word + "s"));
  }

  function compareRanks(a, b) {
    const na = typeof a === "number", nb = typeof b === "number";
    if (na && nb) return a - b;
    if (na !== nb) return na ? -1 : 1;
    return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0;
  }

  // "0–3, 7, 9–10" for a list of rank numbers.
  function ranges(ranks) {
    const sorted = [...ranks].sort(compareRanks);
    const parts = [];
    for (let i = 0; i < sorted.length; ) {
      let j = i;
      while (j + 1 < sorted.length && typeof sorted[j] === "number" && sorted[j + 1] === sorted[j] + 1) j++;
      parts.push(j > i + 1 ? sorted[i] + "–" + sorted[j] : j === i + 1 ? sorted[i] + ", " + sorted[j] : String(sorted[i]));
      i = j + 1;
    }
    return parts.join(", ");
  }

  function taskLabel(name) {
    return name === "" ? "(no task named)" : name;
  }

  function statusClass(rank) {
    if (rank.status === "running") return "running";
    if (rank.status === "failed") return "failed";
    if (rank.status === "unreported") return "unreported";
    return "other";
  }

  function statusText(rank) {
    if (rank.status === "running") return "running";
    if (rank.status === "unreported") return "no status yet";
    if (rank.status === "failed") return rank.msg ? "failed: " + rank.msg : "failed";
    return rank.msg ? rank.status + ": " + rank.msg : rank.status;
  }

  const ROLE_TEXT = {
    deadlock: "in a deadlock",
    waiting: "waiting on a deadlock",
    blocked: "blocked",
  };

  // ---- data ----------------------------------------------------------------------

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
    const wait = view.lastFetch + MIN_FETCH_GAP_MS - Date.now();
    if (wait > 0) {
      view.fetching = true;
      setTimeout(() => { view.fetching = false; refresh(); }, wait);
      return;
    }
    view.fetching = true;
    view.lastFetch = Date.now();
    const query = view.chosenTask === null ? "" : "?task=" + encodeURIComponent(view.chosenTask);
    fetch("/view/state.json" + query, { cache: "no-store" })
      .then((answer) => {
        if (!answer.ok) throw new Error("HTTP " + answer.status);
        return answer.json();
      })
      .then((data) => {
        view.data = data;
        // The page stays with the first task it showed; a task that starts later gets a
        // tab of its own, so that the page does not jump away from a job being watched.
        if (view.chosenTask === null && data.task) view.chosenTask = data.task.name;
        render();
        if (view.live) setLive(true, "live · updated " + clock(data.now));
      })
      .catch((error) => setLive(false, "no data (" + error.message + "), retrying"))
      .finally(() => {
        view.fetching = false;
        if (view.again) {
          view.again = false;
          refresh();
        }
      });
  }

  function listen() {
    const events = new EventSource("/view/events");
    events.addEventListener("change", refresh);
    events.addEventListener("open", () => setLive(true, "live"));
    events.addEventListener("error", () => setLive(false, "reconnecting…"));
    // Should the event stream stay away, the page still reads every few seconds.
    setInterval(() => { if (!view.live) refresh(); }, 5000);
  }

  // ---- the page ------------------------------------------------------------------

  function render() {
    const data = view.data;
    renderTasks(data);
    renderUnread(data.unread || []);
    const task = data.task;
    $("empty").hidden = !!task;
    $("job").hidden = !task;
    if (!task) return;
    document.title = "Job view · " + taskLabel(task.name);
    JobViewAttach.render(task);  // attach.js
    const roles = new Map();
    for (const node of task.wait_for.nodes) roles.set(String(node.rank), node.role);
    renderRanks(task, roles);
    renderTimeline(task, roles);
    renderDeadlocks(task, roles);
  }

  function renderTasks(data) {
    const nav = $("tasks");
    nav.replaceChildren();
    const shown = data.task ? data.task.name : null;
    for (const task of data.tasks) {
      const button = element("button", task.name === shown ? "chosen" : "", taskLabel(task.name));
      button.type = "button";
      button.dataset.task = task.name;
      const alarm = task.failed > 0 || task.findings > 0;
      const badge = element("span", "badge" + (alarm ? " alarm" : ""),
        plural(task.ranks, "rank") + (task.failed ? " · " + task.failed + " failed" : "") +
        (task.findings ? " · " + task.findings + " blocked" : ""));
      button.append(badge);
      button.addEventListener("click", () => {
        view.chosenTask = task.name;
        view.selected = null;
        view.zoom = null;
        history.replaceState(null, "", "#task=" + encodeURIComponent(task.name));
        refresh();
      });
      nav.append(button);
    }
  }

  // ---- ranks ---------------------------------------------------------------------

  function renderRanks(task, roles) {
    const ranks = task.ranks;
    const byKey = new Map(ranks.map((rank) => [String(rank.rank), rank]));
    const count = (name) => ranks.filter((rank) => statusClass(rank) === name).length;
    const counts = $("rank-counts");
    counts.replaceChildren(plural(ranks.length, "rank") + " · " + count("running") + " running");
    const failed = count("failed") + count("other");
    if (failed) counts.append(" · ", element("span", "alarm", failed + " failed"));
    if (count("unreported")) counts.append(" · " + count("unreported") + " without a status yet");

    const grid = $("rank-grid");
    grid.className = ranks.length > 1024 ? "tiny" : ranks.length > 128 ? "small" : "";
    const cells = [];
    for (const rank of ranks) {
      const key = String(rank.rank);
      const role = roles.get(key);
      const cell = element("div", "cell " + statusClass(rank) + (role ? " role-" + role : "") +
        (view.selected === key ? " selected" : ""), ranks.length > 128 ? null : key);
      cell.dataset.rank = key;
      cell.title = "rank " + key + " · " + statusText(rank) + (rank.port ? " · port " + rank.port : "") +
        (role ? " · " + ROLE_TEXT[role] : "");
      cells.push(cell);
    }
    grid.replaceChildren(...cells);
    if (view.selected !== null && !byKey.has(view.selected)) view.selected = null;
    view.rankIndex = byKey;
    view.roles = roles;
    showDetail();

    const tbody = $("rank-table").tBodies[0];
    let listed = ranks;
    const note = $("rank-table-note");
    if (ranks.length > FULL_TABLE_RANKS) {
      const notable = ranks.filter((rank) => statusClass(rank) !== "running" || String(rank.rank) === view.selected);
      listed = notable.slice(0, FULL_TABLE_RANKS);
      note.hidden = false;
      note.textContent = "Listed: " + plural(listed.length, "rank") + " of " + ranks.length +
        " (" + (notable.length > listed.length ? "the first " + listed.length + " of " + notable.length + " " : "") +
        "failed, without a status, or selected); the grid has every rank: click a cell for its detail.";
    } else {
      note.hidden = true;
    }
    const rows = listed.map((rank) => rankRow(rank, roles.get(String(rank.rank))));
    tbody.replaceChildren(...rows);

    const unnumbered = $("unnumbered");
    unnumbered.hidden = task.unnumbered.length === 0;
    unnumbered.querySelector("ul").replaceChildren(...task.unnumbered.map((status) =>
      element("li", "", statusText(status) + " · agent pid " + (status.pid || "?") + " · host " + status.host +
        " · " + clock(status.time))));
  }

  function rankRow(rank, role) {
    const row = element("tr", statusClass(rank));
    row.dataset.rank = String(rank.rank);
    row.append(element("td", "num", rank.rank));
    const status = element("td", "status", statusText(rank));
    if (role) status.append(" · ", element("span", "role " + role, ROLE_TEXT[role]));
    row.append(status);
    row.append(element("td", "num port", rank.port || "—"));
    row.append(element("td", "host", rank.host || "—"));
    row.append(element("td", "num", rank.pid || "—"));
    row.append(element("td", "", rank.node_master === null ? "—" : "rank " + rank.node_master));
    const attach = element("td", "attach-cell");
    const command = JobViewAttach.block(rank);  // attach.js
    if (command) attach.append(command);
    else attach.textContent = "—";
    row.append(attach);
    row.addEventListener("click", () => select(String(rank.rank)));
    return row;
  }

  function select(key) {
    view.selected = view.selected === key ? null : key;
    for (const cell of $("rank-grid").children) cell.classList.toggle("selected", cell.dataset.rank === view.selected);
    showDetail();
  }

  function showDetail() {
    const box = $("rank-detail");
    const key = view.hovered !== null ? view.hovered : view.selected;
    const rank = key === null ? null : view.rankIndex.get(key);
    if (!rank) {
      box.replaceChildren(element("p", "hint", "Point at a rank, or click it to keep its detail here."));
      return;
    }
    const role = view.roles.get(key);
    const list = element("dl");
    const add = (term, value) => {
      list.append(element("dt", "", term));
      const dd = element("dd");
      if (value instanceof Node) dd.append(value);
      else dd.textContent = value;
      list.append(dd);
    };
    add("Status", statusText(rank));
    add("Port", rank.port || "—");
    add("Host", rank.host || "—");
    add("Agent pid", rank.pid || "—");
    add("Node master", rank.node_master === null ? "not known" : "rank " + rank.node_master);
    if (rank.reports > 1) add("Reports", rank.reports + " (the newest shown)");
    if (rank.time) add("Reported", clock(rank.time));
    if (role) add("Now", ROLE_TEXT[role] + (rank.blocked_in ? ", in " + rank.blocked_in : ""));
    const command = JobViewAttach.block(rank);  // attach.js
    if (command) add("Attach", command);
    box.replaceChildren(element("h3", "", "Rank " + key + (view.selected === key ? " (selected)" : "")), list);
  }

  function wireGrid() {
    const grid = $("rank-grid");
    grid.addEventListener("mouseover", (event) => {
      const cell = event.target.closest(".cell");
      if (!cell) return;
      view.hovered = cell.dataset.rank;
      showDetail();
    });
    grid.addEventListener("mouseleave", () => {
      view.hovered = null;
      showDetail();
    });
    grid.addEventListener("click", (event) => {
      const cell = event.target.closest(".cell");
      if (cell) select(cell.dataset.rank);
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

  function renderTimeline(task, roles) {
    const byRank = new Map();
    for (const trace of task.traces) byRank.set(String(trace.rank), { rank: trace.rank, trace, finding: null });
    for (const finding of task.findings) {
      const key = String(finding.rank);
      if (!byRank.has(key)) byRank.set(key, { rank: finding.rank, trace: null, finding: null });
      byRank.get(key).finding = finding;
    }
    const rows = [...byRank.values()].sort((a, b) => compareRanks(a.rank, b.rank));
    $("trace-counts").textContent = plural(task.trace_records, "record") + " from " +
      plural(task.traces.length, "rank") + " · " + plural(task.trace_dropped, "call") +
      " dropped by the interception library (dropped:N)";
    $("no-traces").hidden = rows.length > 0;
    $("timeline-box").hidden = rows.length === 0;
    $("timeline-legend").hidden = rows.length === 0;
    $("timeline-note").hidden = rows.length === 0;
    renderTraceTable(task, rows);
    if (rows.length === 0) return;

    let first = Infinity, last = -Infinity;
    for (const row of rows) {
      for (const call of row.trace ? row.trace.calls : []) {
        first = Math.min(first, call[0]);
        last = Math.max(last, call[0] + call[1] / 1e6);
      }
      if (row.finding) {
        const start = parseFloat(row.finding.start), waited = parseFloat(row.finding.waited);
        if (isFinite(start)) {
          first = Math.min(first, start);
          last = Math.max(last, start + (isFinite(waited) ? waited : 0));
        }
      }
    }
    if (!isFinite(first)) { first = 0; last = 1; }
    if (last - first < 1e-3) last = first + 1e-3;
    const origin = first;
    const span = last - first;
    first -= span * 0.01;
    last += span * 0.01;
    if (view.zoom) [first, last] = view.zoom;
    $("timeline-whole").hidden = !view.zoom;

    const canvas = $("timeline");
    const axisCanvas = $("timeline-axis");
    const gutter = 170, right = 14, axis = 28;
    const rowHeight = Math.max(3, Math.min(24, Math.floor(520 / rows.length)));
    const height = rows.length * rowHeight + 2;
    canvas.style.height = height + "px";
    canvas.dataset.rows = String(rows.length);
    // Read after the height is set: a scroll bar, when the rows need one, narrows the box.
    const width = Math.max(480, $("timeline-scroll").clientWidth);
    const ratio = window.devicePixelRatio || 1;
    const prepare = (target, targetHeight) => {
      target.width = Math.round(width * ratio);
      target.height = Math.round(targetHeight * ratio);
      target.style.height = targetHeight + "px";
      target.style.width = width + "px";
      const drawing = target.getContext("2d");
      drawing.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawing.clearRect(0, 0, width, targetHeight);
      drawing.font = "11px 'DejaVu Sans', Arial, sans-serif";
      drawing.textBaseline = "middle";
      return drawing;
    };
    const context = prepare(canvas, height);
    const axisContext = prepare(axisCanvas, axis);
    const plotWidth = width - gutter - right;
    const x = (t) => gutter + ((t - first) / (last - first)) * plotWidth;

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
    rows.forEach((row, index) => {
      const top = index * rowHeight;
      if (index % 2 === 0) {
        context.fillStyle = "#f6f7f9";
        context.fillRect(0, top, width, rowHeight);
      }
      const role = roles.get(String(row.rank));
      if (rowHeight >= 9) {
        context.textAlign = "left";
        context.font = (role === "deadlock" ? "bold " : "") + Math.min(12, rowHeight - 2) + "px 'DejaVu Sans', Arial, sans-serif";
        context.fillStyle = role === "deadlock" ? "#b71c1c" : "#1d1f21";
        context.fillText("rank " + row.rank, 6, top + rowHeight / 2);
        if (row.trace && rowHeight >= 14) {
          context.font = "11px 'DejaVu Sans', Arial, sans-serif";
          context.fillStyle = row.trace.dropped ? "#a14400" : "#60656b";
          context.textAlign = "right";
          context.fillText(row.trace.received + " rec" + (row.trace.dropped ? " · " + row.trace.dropped + " dropped" : ""),
            gutter - 8, top + rowHeight / 2);
        }
      }
      const bars = [];
      context.save();
      context.beginPath();
      context.rect(gutter, top, plotWidth + right, rowHeight);
      context.clip();
      for (const call of row.trace ? row.trace.calls : []) {
        const left = x(call[0]);
        if (left > gutter + plotWidth + right) continue;
        const barWidth = Math.max(1.5, x(call[0] + call[1] / 1e6) - left);
        context.fillStyle = CATEGORY_COLOUR[category(call[2])];
        context.fillRect(left, top + 1, barWidth, Math.max(1, rowHeight - 2));
        bars.push({ left, right: left + barWidth, call });
      }
      if (row.finding) {
        const start = parseFloat(row.finding.start), waited = parseFloat(row.finding.waited);
        if (isFinite(start)) {
          const left = Math.max(gutter - 4, x(start));
          const end = x(start + (isFinite(waited) ? waited : 0));
          context.fillStyle = blocked;
          context.fillRect(left, top + 1, Math.max(3, end - left), Math.max(1, rowHeight - 2));
          context.fillStyle = "#b71c1c";
          context.fillRect(Math.max(left, end - 3), top + 1, 3, Math.max(1, rowHeight - 2));
          const label = "blocked in " + row.finding.call + " ≥ " + row.finding.waited + " s";
          if (rowHeight >= 12) {
            context.font = "bold 11px 'DejaVu Sans', Arial, sans-serif";
            const labelWidth = context.measureText(label).width;
            context.textAlign = "left";
            if (end - left > labelWidth + 12) {
              context.fillStyle = "#ffffff";
              context.fillRect(left + 4, top + rowHeight / 2 - 7, labelWidth + 6, 14);
              context.fillStyle = "#b71c1c";
              context.fillText(label, left + 7, top + rowHeight / 2);
            } else if (left - labelWidth - 8 > gutter) {
              context.fillStyle = "#b71c1c";
              context.textAlign = "right";
              context.fillText(label, left - 5, top + rowHeight / 2);
            }
          }
          bars.push({ left, right: Math.max(left + 3, end), finding: row.finding });
        }
      }
      context.restore();
      geometry.push({ top, rank: row.rank, bars });
    });
    context.fillStyle = "rgba(120, 128, 138, 0.25)";
    for (const px of ticks) context.fillRect(Math.round(px), 0, 1, height);
    view.timeline = { geometry, axis: 0, rowHeight, gutter, plotWidth, first, last };
  }

  function renderTraceTable(task, rows) {
    const details = $("trace-details");
    if (!view.traceDetailsSet && rows.length > 0) {
      details.open = rows.length <= 16;
      view.traceDetailsSet = true;
    }
    details.hidden = rows.length === 0;
    const tbody = $("trace-table").tBodies[0];
    tbody.replaceChildren(...rows.filter((row) => row.trace).map((row) => {
      const trace = row.trace;
      const tr = element("tr");
      tr.dataset.rank = String(row.rank);
      let longest = null;
      for (const call of trace.calls) if (!longest || call[1] > longest[1]) longest = call;
      const lastCall = trace.calls.length ? trace.calls[trace.calls.length - 1] : null;
      tr.append(element("td", "num", row.rank), element("td", "num", trace.received),
        element("td", "num dropped", trace.dropped),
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

  function wireTimeline() {
    const canvas = $("timeline");
    const tip = $("timeline-tip");
    canvas.addEventListener("mousemove", (event) => {
      const drawn = view.timeline;
      if (!drawn) return;
      const bounds = canvas.getBoundingClientRect();
      const px = event.clientX - bounds.left, py = event.clientY - bounds.top;
      const index = Math.floor((py - drawn.axis) / drawn.rowHeight);
      const row = drawn.geometry[index];
      let hit = null;
      if (row) {
        for (const bar of row.bars) {
          if (px >= bar.left - 2 && px <= bar.right + 2 && (!hit || bar.right - bar.left < hit.right - hit.left)) hit = bar;
        }
      }
      if (!hit) {
        tip.hidden = true;
        return;
      }
      tip.textContent = hit.finding ? findingText(hit.finding) : callText(row.rank, hit.call);
      tip.hidden = false;
      const left = Math.min(px + 14, bounds.width - 300);
      tip.style.left = Math.max(0, left) + "px";
      tip.style.top = py + 14 + "px";
    });
    canvas.addEventListener("mouseleave", () => { tip.hidden = true; });

    // Drag across the calls to zoom in; a double-click (or the button) shows the whole run again.
    const band = $("timeline-band");
    let dragFrom = null;
    const offset = (event) => event.clientX - canvas.getBoundingClientRect().left;
    const clamp = (px) => Math.min(Math.max(px, view.timeline.gutter), view.timeline.gutter + view.timeline.plotWidth);
    canvas.addEventListener("mousedown", (event) => {
      if (!view.timeline || offset(event) < view.timeline.gutter) return;
      dragFrom = clamp(offset(event));
      band.style.left = dragFrom + "px";
      band.style.width = "0px";
      band.style.top = view.timeline.axis + "px";
      band.style.height = canvas.clientHeight - view.timeline.axis + "px";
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
      const drawn = view.timeline;
      const px = clamp(offset(event));
      band.hidden = true;
      if (Math.abs(px - dragFrom) > 4) {
        const time = (p) => drawn.first + ((p - drawn.gutter) / drawn.plotWidth) * (drawn.last - drawn.first);
        view.zoom = [time(Math.min(px, dragFrom)), time(Math.max(px, dragFrom))];
        render();
      }
      dragFrom = null;
    });
    const whole = () => {
      view.zoom = null;
      render();
    };
    canvas.addEventListener("dblclick", whole);
    $("timeline-whole").addEventListener("click", whole);
  }

  // ---- deadlocks -----------------------------------------------------------------

  const ROLE_COLOUR = { deadlock: "#c62828", waiting: "#ef6c00", blocked: "#f9a825", free: "#b0b0b0" };

  function waitsForText(finding, node, graph) {
    if (!node) return finding.peer || finding.source || "—";
    if (node.group !== null) {
      const group = graph.groups[node.group];
      if (!group.members_known) return "the other members of " + (group.comm || "its communicator");
      return group.waits_for.length ? "ranks " + ranges(group.waits_for) : "nobody known";
    }
    if (node.peer !== null) return "rank " + node.peer;
    return finding.source || finding.peer || "—";
  }

  function renderDeadlocks(task, roles) {
    const graph = task.wait_for;
    const findings = task.findings;
    $("deadlock-counts").textContent = findings.length
      ? plural(findings.length, "rank") + " blocked" + (graph.cycles.length ? " · " + plural(graph.cycles.length, "cycle") : "")
      : "";
    $("no-deadlocks").hidden = findings.length > 0;
    $("graph-box").hidden = findings.length === 0;
    $("finding-table").hidden = findings.length === 0;
    $("deadlock-summary").hidden = findings.length === 0;

    const nodes = new Map(graph.nodes.map((node) => [String(node.rank), node]));
    const cycleOf = new Map();
    graph.cycles.forEach((cycle) => cycle.forEach((rank) => cycleOf.set(String(rank), cycle)));

    const summary = $("deadlock-summary");
    summary.replaceChildren();
    const line = (...parts) => {
      const div = element("div");
      div.append(...parts);
      summary.append(div);
    };
    for (const cycle of graph.cycles) {
      line(element("span", "deadlock", "Deadlock: "),
        cycle.length === 1 ? "rank " + cycle[0] + " waits for itself." :
        cycle.length === 2 ? "ranks " + cycle[0] + " ↔ " + cycle[1] + " wait for each other." :
        "ranks " + ranges(cycle) + " wait for each other in a cycle.");
    }
    for (const group of graph.groups) {
      const waits = group.members_known
        ? (group.waits_for.length ? " for ranks " + ranges(group.waits_for) : "")
        : " for the other members of " + group.comm;
      line(element("span", group.role, group.role === "deadlock" ? "In the deadlock: " : group.role === "waiting" ? "Waiting on it: " : "Blocked: "),
        (group.ranks.length === 1 ? "rank " : "ranks ") + ranges(group.ranks) + " wait in " + group.call +
        (group.comm ? " (" + group.comm + ")" : "") + waits + ".");
    }
    const single = graph.nodes.filter((node) => node.group === null && node.role !== "deadlock");
    if (single.length) {
      line(element("span", "waiting", "Also blocked: "),
        single.slice(0, 12).map((node) => "rank " + node.rank + " in " + node.call +
          (node.peer !== null ? " for rank " + node.peer : "")).join("; ") +
        (single.length > 12 ? "; and " + (single.length - 12) + " more" : "") + ".");
    }

    // A job of thousands of blocked ranks lists the deadlocked first, then the others, up to a bound.
    const order = { deadlock: 0, blocked: 1, waiting: 2 };
    const listed = findings.slice().sort((a, b) => (order[roles.get(String(a.rank))] ?? 3) -
      (order[roles.get(String(b.rank))] ?? 3) || compareRanks(a.rank, b.rank)).slice(0, FINDINGS_LISTED);
    listed.sort((a, b) => compareRanks(a.rank, b.rank));
    const findingNote = $("finding-note");
    findingNote.hidden = listed.length === findings.length;
    findingNote.textContent = "Listed: " + listed.length + " of " + findings.length +
      " findings, those in a deadlock first; the graph and the summary above have them all.";
    const tbody = $("finding-table").tBodies[0];
    tbody.replaceChildren(...listed.map((finding) => {
      const key = String(finding.rank);
      const node = nodes.get(key);
      const role = roles.get(key);
      const row = element("tr");
      row.dataset.rank = key;
      row.dataset.role = role || "";
      let roleText = role ? ROLE_TEXT[role] : "—";
      if (role === "deadlock" && cycleOf.has(key)) roleText += " (cycle " + ranges(cycleOf.get(key)) + ")";
      const roleCell = element("td");
      roleCell.append(element("span", "role " + (role || ""), roleText));
      row.append(element("td", "num", finding.rank), element("td", "", finding.call),
        element("td", "", waitsForText(finding, node, graph)), element("td", "", finding.tag || "—"),
        element("td", "", finding.comm || "—"), element("td", "", clock(parseFloat(finding.start), 3)),
        element("td", "num", finding.waited ? finding.waited + " s" : "—"), roleCell);
      return row;
    }));
    drawGraph(graph, task);
  }

  // The wait-for graph, in rows: the ranks of each cycle first, then each row the ranks
  // and groups that wait for the row above, then the blocked that reach no cycle, then
  // the ranks waited for that are not blocked.
  function drawGraph(graph, task) {
    const svg = $("wait-for");
    svg.replaceChildren();
    if (graph.nodes.length === 0) return;
    const radius = 17, spacing = 50, gap = 44, rowGap = 74, margin = 24;

    const statusByKey = new Map(task.ranks.map((rank) => [String(rank.rank), rank]));
    const positions = new Map();  // rank key -> {x, y}
    const items = [];              // {kind, layer, width, height, ...}
    const layerOf = (depth) => (depth === null ? Infinity : depth);

    const inCycle = new Set();
    graph.cycles.forEach((cycle) => cycle.forEach((rank) => inCycle.add(String(rank))));
    for (const cycle of graph.cycles) {
      const members = cycle.filter((rank) => {
        const node = graph.nodes.find((n) => n.rank === rank);
        return node && node.group === null;
      });
      if (members.length) items.push({ kind: "ranks", ranks: members, layer: 0, cycle: true });
    }
    for (const node of graph.nodes) {
      if (node.group === null && !inCycle.has(String(node.rank))) {
        items.push({ kind: "ranks", ranks: [node.rank], layer: layerOf(node.depth), cycle: false });
      }
    }
    graph.groups.forEach((group, index) => {
      items.push({ kind: "group", group, index, layer: layerOf(group.depth) });
    });
    // ranks waited for that have no finding of their own
    const blockedKeys = new Set(graph.nodes.map((node) => String(node.rank)));
    const free = new Set();
    for (const edge of graph.edges) if (!blockedKeys.has(String(edge.to))) free.add(edge.to);
    const freeFromGroups = new Map();
    for (const group of graph.groups) {
      const outside = group.waits_for.filter((rank) => !blockedKeys.has(String(rank)));
      freeFromGroups.set(group, outside);
    }
    const groupFree = new Set();
    for (const outside of freeFromGroups.values()) outside.forEach((rank) => groupFree.add(rank));
    const drawGroupFree = groupFree.size + free.size <= FREE_TARGETS_DRAWN;
    if (drawGroupFree) groupFree.forEach((rank) => free.add(rank));
    if (free.size) items.push({ kind: "ranks", ranks: [...free].sort(compareRanks), layer: Infinity, free: true });

    // sizes
    for (const item of items) {
      if (item.kind === "ranks") {
        // the ranks of a cycle stand further apart, so that the arrows between them show
        item.spacing = item.cycle ? 2.4 * spacing : spacing;
        item.width = item.ranks.length * item.spacing - (item.spacing - 2 * radius) + (item.cycle ? 28 : 0);
        item.height = 2 * radius + (item.cycle ? 36 : 0);
      } else {
        const members = item.group.ranks.length;
        const shown = members <= GROUP_CIRCLES ? members : 0;
        const label = groupLabel(item.group, drawGroupFree ? [] : freeFromGroups.get(item.group));
        item.label = label;
        item.width = Math.max(label.length * 7.6 + 24, shown * spacing - (spacing - 2 * radius) + 28);
        item.height = shown ? 2 * radius + 44 : 60;
      }
    }
    const layers = [...new Set(items.map((item) => item.layer))].sort((a, b) => a - b);
    let y = margin;
    let widest = 0;
    const rows = layers.map((layer) => {
      const members = items.filter((item) => item.layer === layer);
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

    const nodeByRank = new Map(graph.nodes.map((node) => [String(node.rank), node]));
    const drawNode = (rank, cx, cy, role) => {
      const key = String(rank);
      const g = svgElement("g", { class: "wf-node role-" + role, "data-rank": key });
      const node = nodeByRank.get(key);
      const status = statusByKey.get(key);
      let title = "rank " + key;
      if (node) {
        title += " · " + ROLE_TEXT[role] + " · blocked in " + node.call +
          (node.peer !== null ? " for rank " + node.peer : "") + (node.waited ? " · " + node.waited + " s" : "");
      } else {
        title += " · not blocked (no deadlock finding)";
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
        } else {
          const group = item.group;
          const g = svgElement("g", { class: "wf-group role-" + group.role, "data-call": group.call,
            "data-comm": group.comm, "data-ranks": group.ranks.join(",") });
          g.append(svgElement("rect", { x, y: row.top, width: item.width, height: item.height, rx: 10,
            fill: group.role === "deadlock" ? "#ffebee" : "#fff3e0", stroke: ROLE_COLOUR[group.role] }));
          g.append(svgElement("text", { x: x + 10, y: row.top + 16, "font-size": 11.5, "font-weight": 700,
            fill: "#1d1f21" }, item.label));
          frameLayer.append(g);
          groupBoxes.push({ group, x, y: row.top, width: item.width, height: item.height });
          if (group.ranks.length <= GROUP_CIRCLES) {
            const cy = row.top + 28 + radius;
            group.ranks.forEach((rank, i) => {
              const node = nodeByRank.get(String(rank));
              drawNode(rank, x + 14 + radius + i * spacing, cy, node.role);
            });
          } else {
            g.append(svgElement("text", { x: x + 10, y: row.top + 40, "font-size": 12, fill: "#1d1f21" },
              group.ranks.length + " ranks: " + ranges(group.ranks)));
          }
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
    for (const edge of graph.edges) {
      const from = positions.get(String(edge.from)), to = positions.get(String(edge.to));
      if (!from || !to) continue;
      const target = nodeByRank.get(String(edge.to));
      arrow(from, to, target && target.role === "deadlock" ? "red" : "grey", 22, radius + 1);
    }
    for (const box of groupBoxes) {
      for (const rank of box.group.waits_for) {
        const to = positions.get(String(rank));
        if (!to) continue;
        const below = to.y > box.y + box.height;
        const from = { x: Math.min(Math.max(to.x, box.x + 20), box.x + box.width - 20),
                       y: below ? box.y + box.height : box.y };
        const target = nodeByRank.get(String(rank));
        arrow(from, to, target && target.role === "deadlock" ? "red" : "grey", 0, 0);
      }
    }
  }

  function groupLabel(group, undrawn) {
    let label = group.call + (group.comm ? " · " + group.comm : "") + (group.root ? " · root " + group.root : "");
    if (!group.members_known) label += " · waits for members not known here";
    else if (undrawn.length) label += " · waits for " + plural(undrawn.length, "rank") + " not blocked";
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
    wireGrid();
    wireTimeline();
    window.addEventListener("hashchange", () => {
      view.chosenTask = taskFromHash();
      refresh();
    });
    let resizing = null;
    window.addEventListener("resize", () => {
      clearTimeout(resizing);
      resizing = setTimeout(() => { if (view.data) render(); }, 150);
    });
    refresh();
    listen();
  }

  start();
})();
