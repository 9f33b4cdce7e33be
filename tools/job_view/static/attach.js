// The job view's part for the debugger's host: each rank's attach command, a VS Code
// launch.json for chosen ranks, and letting ranks go.
//
// A rank's command needs the program's path on the debugger's host, which nothing the
// agents post tells: the person gives it once per task, and this browser keeps it
// (localStorage). Until then the commands show PROGRAM. The command is the one of
// tools/job_view/attach.py (lldb_command), which says why it takes this form.
//
// view.js calls JobViewAttach.render(task) with every new state, and puts
// JobViewAttach.block(rank) where a rank's command is shown; a block follows the
// program's path as it is typed.
"use strict";

const JobViewAttach = (function () {
  const PLATFORM = "remote-linux";
  const PLACEHOLDER = "PROGRAM";
  const STORE_PREFIX = "job-view program:";

  const state = { task: null };
  const $ = (id) => document.getElementById(id);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // As Python's shlex.quote: left as it is when it holds only characters no POSIX
  // shell treats specially, else in single quotes.
  function shellQuote(text) {
    if (text === "") return "''";
    if (!/[^\w@%+=:,./-]/.test(text)) return text;
    return "'" + text.replace(/'/g, "'\"'\"'") + "'";
  }

  function storedProgram(task) {
    try {
      return localStorage.getItem(STORE_PREFIX + task) || "";
    } catch (error) {
      return "";  // storage disabled: the field still works for this visit
    }
  }

  function program() {
    const input = $("program");
    return input ? input.value.trim() : "";
  }

  // The command for the rank at `address` (its gdb_remote), or null without one.
  function commandText(address, path) {
    if (!address) return null;
    return "lldb -O \"platform select " + PLATFORM + "\" " + (path ? shellQuote(path) : PLACEHOLDER) +
      " -o \"gdb-remote " + address + "\"";
  }

  // ---- copying -------------------------------------------------------------------

  function copyBySelection(text) {
    const area = element("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    try {
      document.execCommand("copy");
    } finally {
      area.remove();
    }
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(() => copyBySelection(text));
    }
    return Promise.resolve(copyBySelection(text));
  }

  function copyButton(textOf) {
    const button = element("button", "", "copy");
    button.type = "button";
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      copyText(textOf()).then(() => {
        button.textContent = "copied";
        button.classList.add("done");
      });
    });
    return button;
  }

  // ---- a rank's command ----------------------------------------------------------

  function fill(block) {
    const path = program();
    const code = block.querySelector("code");
    const text = commandText(block.dataset.gdbRemote, path);
    code.replaceChildren();
    if (path) {
      code.textContent = text;
    } else {
      // The placeholder stands out, and the command cannot be copied without the path.
      const [before, after] = text.split(" " + PLACEHOLDER + " ");
      code.append(before + " ", element("var", "placeholder", PLACEHOLDER), " " + after);
    }
    const button = block.querySelector("button");
    button.disabled = !path;
    button.title = path ? "Copy the command" : "Give the program's path on the debugger's host first";
  }

  // The command of a rank (an entry of the task's "ranks"), with a copy button; null
  // for a rank no debugger can attach to.
  function block(rank) {
    if (!rank.gdb_remote) return null;
    const node = element("span", "attach");
    node.dataset.gdbRemote = rank.gdb_remote;
    node.append(element("code"), copyButton(() => node.querySelector("code").textContent));
    fill(node);
    return node;
  }

  // A rank's command as text, PROGRAM while the path is not given; null without a server.
  function command(rank) {
    return commandText(rank.gdb_remote, program());
  }

  function refill() {
    for (const node of document.querySelectorAll(".attach[data-gdb-remote]")) fill(node);
  }

  // ---- launch.json and letting go ------------------------------------------------

  function say(text, alarm) {
    const result = $("debugging-result");
    result.hidden = false;
    result.className = "note" + (alarm ? " alarm" : "");
    result.textContent = text;
  }

  function launchUrl(ranks) {
    return "/view/launch.json?task=" + encodeURIComponent(state.task) + "&ranks=" + encodeURIComponent(ranks) +
      "&program=" + encodeURIComponent(program());
  }

  function fetchLaunch(ranks) {
    return fetch(launchUrl(ranks), { cache: "no-store" }).then((answer) => answer.text().then((text) => {
      if (answer.ok) return text;
      let message = "HTTP " + answer.status;
      try { message = JSON.parse(text).error || message; } catch (error) { /* not JSON: keep the status */ }
      throw new Error("launch.json: " + message);
    }));
  }

  function download() {
    fetchLaunch($("chosen-ranks").value).then((text) => {
      const link = element("a");
      link.href = URL.createObjectURL(new Blob([text], { type: "application/json" }));
      link.download = "launch.json";
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    }, (error) => say(error.message, true));
  }

  function release() {
    const kept = $("chosen-ranks").value.trim();
    const button = $("release");
    button.disabled = true;
    say("letting go …");
    fetch("/view/release", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ task: state.task, all_but: kept }),
    }).then((answer) => answer.json().then((data) => {
      if (!answer.ok) throw new Error(data.error || "HTTP " + answer.status);
      const lines = ["let go " + data.let_go_count + " of " + data.chosen + " ranks in " + data.seconds + " s" +
        (data.let_go ? ": " + data.let_go : "") + (kept ? " (kept back: " + kept + ")" : "")];
      if (data.let_go_count) lines.push("attachable again: " + (data.attachable_again || "none"));
      for (const other of data.not_let_go) {
        lines.push("rank " + other.rank + (other.address ? " (" + other.address + ")" : "") + ": " + other.result +
          (other.detail ? ", " + other.detail : ""));
      }
      say(lines.join("\n"), data.not_let_go.length > 0);
    })).catch((error) => say("not let go: " + error.message, true)).finally(() => { button.disabled = false; });
  }

  function copyLaunch() {
    const ranks = $("chosen-ranks").value.trim();
    const note = program() ? "" : " (its \"program\" is " + PLACEHOLDER + ": give the path above)";
    fetchLaunch(ranks).then(copyText).then(() => say("launch.json for ranks " + ranks + " copied" + note),
                                          (error) => say(error.message, true));
  }

  function chosenChanged() {
    const ranks = $("chosen-ranks").value.trim();
    $("launch-copy").disabled = $("launch-download").disabled = ranks === "";
    $("release").textContent = ranks === "" ? "let every rank go" : "let every other rank go";
  }

  function wire() {
    $("program").addEventListener("input", () => {
      try {
        if (program()) localStorage.setItem(STORE_PREFIX + state.task, program());
        else localStorage.removeItem(STORE_PREFIX + state.task);
      } catch (error) { /* storage disabled */ }
      refill();
    });
    $("chosen-ranks").addEventListener("input", chosenChanged);
    $("launch-copy").addEventListener("click", copyLaunch);
    $("launch-download").addEventListener("click", download);
    $("release").addEventListener("click", release);
    chosenChanged();
  }

  // With every new state of the page: the task shown.
  function render(task) {
    if (task.name === state.task) return;
    state.task = task.name;
    $("program").value = storedProgram(task.name);
    $("debugging-result").hidden = true;
    refill();
  }

  document.addEventListener("DOMContentLoaded", wire);
  return { block, render, command };
})();
