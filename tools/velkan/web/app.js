// The board in a browser: the node list, one node's local screen drawn from its cells, and
// the sysop's keys sent to that node's keyboard.
"use strict";

const state = { nodes: [], open: null, source: null, rows: 25, cols: 80, queue: Promise.resolve() };
const $ = (id) => document.getElementById(id);

function cell(text) {
  const td = document.createElement("td");
  td.textContent = text;
  return td;
}

function renderNodes() {
  const body = $("nodes").tBodies[0];
  body.replaceChildren();
  for (const n of state.nodes) {
    const tr = document.createElement("tr");
    tr.dataset.id = n.id;
    if (n.id === state.open) tr.classList.add("open");
    if (n.ended) tr.classList.add("ended");
    for (const v of [n.id, n.pid, n.caller, n.location, n.line, n.speed, n.minutesLeft, n.level,
                     n.activity, n.since])
      tr.append(cell(String(v)));
    const st = cell(n.ended ? `ended: ErrorLevel ${n.errorLevel}, ${n.endReason}` : "running");
    st.className = "state";
    tr.append(st);
    tr.addEventListener("click", () => openNode(n.id));
    body.append(tr);
  }
  $("none").hidden = state.nodes.length > 0;
  const n = state.nodes.find((x) => x.id === state.open);
  if (state.open) {
    $("title").textContent = n ? `Node ${n.id}: ${n.caller || "local"}` : `Node ${state.open}: gone`;
    $("ended").hidden = !(n && n.ended);
    if (n && n.ended) $("ended").textContent = `The call ended: ErrorLevel ${n.errorLevel}, ${n.endReason}.`;
  }
}

function resize(rows, cols) {
  state.rows = rows;
  state.cols = cols;
  const screen = $("screen");
  screen.replaceChildren();
  for (let r = 0; r < rows; r++) {
    const row = document.createElement("div");
    row.className = "row";
    screen.append(row);
  }
}

function drawRow(row, runs) {
  const spans = runs.map(([attr, text]) => {
    const s = document.createElement("span");
    s.className = `f${attr & 15} b${(attr >> 4) & 7}` + (attr & 128 ? " k" : "");
    s.textContent = text;
    return s;
  });
  row.replaceChildren(...spans);
}

function applyScreen(m) {
  if (m.full || m.rows !== state.rows || $("screen").children.length !== m.rows) resize(m.rows, m.cols);
  const rows = $("screen").children;
  for (const [r, runs] of m.lines) if (rows[r]) drawRow(rows[r], runs);
  const [cr, cc, shown] = m.cursor;
  const cur = $("cursor");
  cur.hidden = !shown;
  // One cell is 1ch wide and one line high; 4px is the box's padding.
  cur.style.left = `calc(4px + ${cc}ch)`;
  cur.style.top = `calc(4px + ${cr + 1} * 1.1641em - .15em)`;
}

function connect() {
  if (state.source) state.source.close();
  const url = state.open ? `/events?node=${encodeURIComponent(state.open)}` : "/events";
  const es = new EventSource(url);
  state.source = es;
  es.onopen = () => { $("link").textContent = "live"; $("link").className = "up"; };
  es.onerror = () => { $("link").textContent = "reconnecting\u2026"; $("link").className = "down"; };
  es.addEventListener("nodes", (e) => { state.nodes = JSON.parse(e.data); renderNodes(); });
  es.addEventListener("screen", (e) => applyScreen(JSON.parse(e.data)));
}

function openNode(id) {
  state.open = id;
  history.replaceState(null, "", `#node=${encodeURIComponent(id)}`);
  $("view").hidden = false;
  $("confirm").hidden = true;
  $("error").hidden = true;
  resize(25, 80);
  renderNodes();
  connect();
  $("screenBox").focus();
}

function watchOnly() { return $("watchOnly").checked; }

function send(params) {
  if (!state.open || watchOnly()) return;
  const body = new URLSearchParams([["node", state.open], ...params]);
  // One after the other, so that keys reach the node in the order they were typed.
  state.queue = state.queue.then(async () => {
    try {
      const r = await fetch("/api/key", { method: "POST", body, credentials: "same-origin" });
      if (!r.ok) {
        $("error").textContent = `Not sent: ${(await r.text()).trim()}`;
        $("error").hidden = false;
      } else {
        $("error").hidden = true;
      }
    } catch (err) {
      $("error").textContent = `Not sent: ${err}`;
      $("error").hidden = false;
    }
  });
}

const named = {
  ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right", PageUp: "PPage",
  PageDown: "NPage", Insert: "IC", Delete: "DC", Home: "Home", End: "End", Escape: "Escape",
  Enter: "Enter", Backspace: "BSpace", Tab: "Tab",
};
for (let i = 1; i <= 12; i++) named[`F${i}`] = `F${i}`;

// A browser key as the node's keyboard takes it: a tmux key name, or text.
function keyOf(e) {
  const base = named[e.key];
  if (base) {
    return { key: (e.ctrlKey ? "C-" : "") + (e.altKey ? "M-" : "") + (e.shiftKey ? "S-" : "") + base };
  }
  const letter = /^Key([A-Z])$/.exec(e.code);
  if (e.altKey && !e.ctrlKey && letter) return { key: "M-" + letter[1].toLowerCase() };
  if (e.ctrlKey && !e.altKey && letter) return { key: "C-" + letter[1].toLowerCase() };
  if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) return { text: e.key };
  return null;
}

function onKey(e) {
  if (!state.open || watchOnly() || document.activeElement !== $("screenBox")) return;
  const k = keyOf(e);
  if (!k) return;
  e.preventDefault();
  if (k.key === "M-j") {
    $("error").textContent = "The DOS shell (Alt+J) is not offered in the browser: use velkan attach.";
    $("error").hidden = false;
    return;
  }
  send(k.key ? [["key", k.key]] : [["text", k.text]]);
}

function askThen(text, action) {
  $("confirmText").textContent = text;
  $("confirm").hidden = false;
  $("confirmYes").onclick = () => { $("confirm").hidden = true; action(); $("screenBox").focus(); };
  $("confirmNo").onclick = () => { $("confirm").hidden = true; $("screenBox").focus(); };
  $("confirmNo").focus();
}

function setUp() {
  const pages = $("pages");
  for (let i = 1; i <= 10; i++) {
    const b = document.createElement("button");
    b.dataset.key = `F${i}`;
    b.textContent = i === 10 ? "no bar" : `page ${i}`;
    b.title = `F${i}`;
    pages.append(b);
  }
  for (const b of document.querySelectorAll("button[data-key]")) {
    b.addEventListener("click", () => {
      if (watchOnly()) return;
      const go = () => send([["key", b.dataset.key]]);
      if (b.dataset.confirm) askThen(b.dataset.confirm, go);
      else { go(); $("screenBox").focus(); }
    });
  }
  $("watchOnly").addEventListener("change", () => document.body.classList.toggle("watch", watchOnly()));
  document.addEventListener("keydown", onKey);
  const m = /^#node=(.+)$/.exec(location.hash);
  if (m) openNode(decodeURIComponent(m[1]));
  else connect();
}

setUp();
