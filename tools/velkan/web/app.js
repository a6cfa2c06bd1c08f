// The board in a browser: every node with a small live picture of its screen, one node's
// screen drawn whole from its cells, and the sysop's keys sent to that node's keyboard, all
// over one WebSocket. The token lives in this origin's own storage, never in an address.
"use strict";

const kTokenKey = "velkan-web-token";
const kWatchKey = "velkan-web-watch-only";
const kEnding = { "M-q": "Throw the caller out of the door (ErrorLevel 1)?",
                  "M-h": "Hang up on the caller?",
                  "M-l": "Lock the caller out (level 0) and hang up?" };
// DejaVu Sans Mono's advance and line height, in em.
const kAdvance = 1233 / 2048, kLine = (1901 + 483) / 2048, kAscent = 1901 / 2048;
const kColours = ["#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa", "#aa5500",
                  "#aaaaaa", "#555555", "#5555ff", "#55ff55", "#55ffff", "#ff5555", "#ff55ff",
                  "#ffff55", "#ffffff"];

const state = {
  token: localStorage.getItem(kTokenKey), ws: null, nodes: [], screens: new Map(),
  open: null, readOnly: false, offset: 0, seq: 0, problem: "", blink: true, retry: null,
};
const $ = (id) => document.getElementById(id);

function nowSeconds() { return Date.now() / 1000 + state.offset; }

function duration(seconds) {
  if (!(seconds >= 0)) return "";
  const s = Math.floor(seconds), h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  const two = (v) => String(v).padStart(2, "0");
  return `${h}:${two(m)}:${two(s % 60)}`;
}

function online(n) { return n.startedAt && !n.ended ? duration(nowSeconds() - n.startedAt) : ""; }
function idle(n) { return n.idleSince && !n.ended ? duration(nowSeconds() - n.idleSince) : ""; }

function stateText(n) {
  if (n.ended) {
    return "errorLevel" in n ? `ended: ErrorLevel ${n.errorLevel}, ${n.endReason}`
                             : `gone: ${n.endReason}`;
  }
  return n.answering ? "running" : "not answering";
}

function cell(text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

// ---- screens: drawn on a canvas, every background first and then every glyph, so that
// no row's background covers what the row above draws below its line (underscores).

function model(id) {
  let m = state.screens.get(id);
  if (!m) {
    m = { rows: 25, cols: 80, lines: [], cursor: [0, 0, 0], blinks: false };
    state.screens.set(id, m);
  }
  return m;
}

function applyScreen(id, s) {
  const m = model(id);
  if (s.full || s.rows !== m.rows || s.cols !== m.cols) m.lines = [];
  m.rows = s.rows;
  m.cols = s.cols;
  for (const [r, runs] of s.lines) m.lines[r] = runs;
  m.cursor = s.cursor;
  m.blinks = m.lines.some((runs) => runs && runs.some(([a]) => a & 128));
  return m;
}

function draw(canvas, m, fontPx, cursorOn) {
  // Rows and baselines on whole pixels: a one-pixel underscore stays one crisp pixel.
  const cw = fontPx * kAdvance, ch = Math.max(1, Math.round(fontPx * kLine));
  const ascent = Math.round(fontPx * kAscent);
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(m.cols * cw * ratio), h = Math.round(m.rows * ch * ratio);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  canvas.style.width = `${w / ratio}px`;
  canvas.style.height = `${h / ratio}px`;
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.fillStyle = "#000";
  g.fillRect(0, 0, m.cols * cw, m.rows * ch);
  const rows = [];
  for (let r = 0; r < m.rows; r++) {
    const cells = [];
    for (const [attr, text] of m.lines[r] || []) for (const c of text) cells.push([attr, c]);
    rows.push(cells);
    // One rectangle a run of one background, its edges on whole pixels: no seams.
    for (let c = 0; c < cells.length;) {
      const b = (cells[c][0] >> 4) & 7;
      let end = c + 1;
      while (end < cells.length && ((cells[end][0] >> 4) & 7) === b) end++;
      if (b !== 0) {
        const x0 = Math.round(c * cw), x1 = Math.round(end * cw);
        g.fillStyle = kColours[b];
        g.fillRect(x0, r * ch, x1 - x0, ch);
      }
      c = end;
    }
  }
  g.font = `${fontPx}px VelkanCP437, "DejaVu Sans Mono", monospace`;
  g.textBaseline = "alphabetic";
  rows.forEach((cells, r) => {
    cells.forEach(([attr, c], col) => {
      if (c === " " || c === "\u00a0" || ((attr & 128) && !state.blink)) return;
      g.fillStyle = kColours[attr & 15];
      g.fillText(c, col * cw, r * ch + ascent);
    });
  });
  const [cr, cc, shown] = m.cursor;
  if (shown && cursorOn) {
    g.fillStyle = "#aaaaaa";
    g.fillRect(cc * cw, (cr + 1) * ch - ch * 0.15, cw, ch * 0.15);
  }
}

// The open screen as large as the window lets it be.
function fitFont(m) {
  const box = $("screenBox");
  const top = box.getBoundingClientRect().top + window.scrollY;
  const width = document.documentElement.clientWidth - 2 * box.offsetLeft - 12;
  const height = window.innerHeight - top - 16;
  const px = Math.min(width / (m.cols * kAdvance),
                      Math.floor(Math.max(height, 200) / m.rows) / kLine);
  return Math.max(6, Math.min(40, Math.floor(px * 4) / 4));
}

function drawOpen() {
  if (!state.open || !state.screens.has(state.open)) return;
  const m = state.screens.get(state.open);
  draw($("screen"), m, fitFont(m), state.blink);
  // The same rows as text, for copying and for screen readers.
  const text = $("screenText");
  while (text.children.length > m.rows) text.lastChild.remove();
  while (text.children.length < m.rows) text.append(document.createElement("div"));
  for (let r = 0; r < m.rows; r++) {
    const t = (m.lines[r] || []).map(([, s]) => s).join("");
    if (text.children[r].textContent !== t) text.children[r].textContent = t;
  }
}

function drawThumb(id) {
  const c = document.querySelector(`.thumb[data-id="${CSS.escape(id)}"] canvas`);
  if (c && state.screens.has(id)) draw(c, state.screens.get(id), 4 / kAdvance, false);
}

// ---- the board and the node list

function renderNodes() {
  const body = $("nodes").tBodies[0];
  body.replaceChildren();
  const thumbs = $("thumbs");
  const keep = new Set();
  for (const n of state.nodes) {
    const tr = document.createElement("tr");
    tr.dataset.id = n.id;
    if (n.id === state.open) tr.classList.add("open");
    if (n.ended) tr.classList.add("ended");
    if (!n.answering) tr.classList.add("silent");
    for (const v of [n.id, n.pid, n.caller, n.location, n.line, n.speed, n.minutesLeft, n.level,
                     n.activity, n.since])
      tr.append(cell(String(v)));
    tr.append(cell(online(n), "online"), cell(idle(n), "idle"), cell(stateText(n), "state"));
    tr.addEventListener("click", () => openNode(n.id));
    body.append(tr);

    keep.add(n.id);
    let t = thumbs.querySelector(`.thumb[data-id="${CSS.escape(n.id)}"]`);
    if (!t) {
      t = document.createElement("div");
      t.className = "thumb";
      t.dataset.id = n.id;
      t.tabIndex = 0;
      t.append(document.createElement("canvas"), document.createElement("div"));
      t.addEventListener("click", () => openNode(n.id));
      t.addEventListener("keydown", (e) => { if (e.key === "Enter") openNode(n.id); });
      thumbs.append(t);
      drawThumb(n.id);
    }
    t.classList.toggle("ended", n.ended);
    t.lastChild.textContent = `Node ${n.id}: ${n.caller || "local"} \u2013 ${
      n.ended ? stateText(n) : `${n.activity}, online ${online(n)}, idle ${idle(n)}`}`;
  }
  for (const t of [...thumbs.children]) if (!keep.has(t.dataset.id)) t.remove();
  $("problem").hidden = !state.problem;
  $("problem").textContent = state.problem ? `The nodes cannot be seen: ${state.problem}` : "";
  $("none").hidden = state.nodes.length > 0 || !!state.problem;
  renderView();
}

function renderView() {
  if (!state.open) return;
  const n = state.nodes.find((x) => x.id === state.open);
  $("title").textContent = n ? `Node ${n.id}: ${n.caller || "local"}` : `Node ${state.open}: gone`;
  $("info").textContent = n && !n.ended
    ? `${n.activity}${n.answering ? "" : " (not answering)"} \u00b7 online ${online(n)} \u00b7 idle ${idle(n)}`
    : "";
  $("ended").hidden = !(n && n.ended);
  if (n && n.ended) $("ended").textContent = `The call ended: ${stateText(n).replace(/^\w+: /, "")}.`;
}

function tick() {
  for (const tr of $("nodes").tBodies[0].rows) {
    const n = state.nodes.find((x) => x.id === tr.dataset.id);
    if (!n) continue;
    tr.querySelector(".online").textContent = online(n);
    tr.querySelector(".idle").textContent = idle(n);
  }
  renderView();
}

function show(which) {
  $("signin").hidden = which !== "signin";
  $("board").hidden = which !== "board";
  $("view").hidden = which !== "view";
  $("signOut").hidden = which === "signin";
}

function openNode(id) {
  state.open = id;
  history.replaceState(null, "", `#node=${encodeURIComponent(id)}`);
  show("view");
  $("confirm").hidden = true;
  $("error").hidden = true;
  renderNodes();
  sendView();
  drawOpen();
  $("screenBox").focus();
}

function openBoard() {
  state.open = null;
  history.replaceState(null, "", location.pathname);
  show("board");
  renderNodes();
  sendView();
  for (const id of state.screens.keys()) drawThumb(id);
}

// ---- notices

function notice(text) {
  const p = document.createElement("p");
  p.textContent = text;
  $("notices").append(p);
  setTimeout(() => p.remove(), 15000);
  if (document.hidden && !document.title.startsWith("(!) ")) document.title = `(!) ${document.title}`;
}
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) document.title = document.title.replace(/^\(!\) /, "");
});

function onEvent(m) {
  const who = m.caller ? ` (${m.caller})` : "";
  if (m.what === "started") notice(`Node ${m.id}: a call started${who}.`);
  else if (m.what === "ended") notice(`Node ${m.id}: the call ended${who}.`);
  else if (m.what === "bell") notice(`Node ${m.id}: the caller pages the sysop${who}.`);
}

// ---- the link

function sendView() {
  if (state.ws && state.ws.readyState === WebSocket.OPEN)
    state.ws.send(new URLSearchParams([["do", "view"], ["node", state.open || ""]]).toString());
}

function setLink(up, text) {
  $("link").textContent = text;
  $("link").className = up ? "up" : "down";
}

function onMessage(e) {
  const m = JSON.parse(e.data);
  if (m.t === "hello") {
    state.readOnly = m.readOnly;
    document.body.classList.toggle("readonly", m.readOnly);
    $("readOnlyNote").hidden = !m.readOnly;
  } else if (m.t === "update") {
    state.offset = m.now - Date.now() / 1000;
    if ("problem" in m) state.problem = m.problem;
    if (m.nodes) state.nodes = m.nodes;
    if (m.nodes || "problem" in m) renderNodes();
    for (const { id, screen } of m.screens || []) {
      applyScreen(id, screen);
      if (id === state.open) drawOpen();
      else drawThumb(id);
    }
  } else if (m.t === "event") {
    onEvent(m);
  } else if (m.t === "reply") {
    $("error").hidden = !m.error;
    if (m.error) $("error").textContent = `Not sent: ${m.error}`;
  }
}

function connect() {
  clearTimeout(state.retry);
  if (state.ws) state.ws.close();
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(`${scheme}//${location.host}/ws`, ["velkan", `velkan-token.${state.token}`]);
  state.ws = ws;
  ws.onopen = () => { setLink(true, "live"); sendView(); };
  ws.onmessage = onMessage;
  ws.onclose = () => {
    if (state.ws !== ws) return;
    state.ws = null;
    setLink(false, "reconnecting\u2026");
    // A token that is no longer the server's leads back to the sign-in.
    checkToken(state.token).then((ok) => {
      if (ok === false) signIn("The token changed: sign in again.");
      else state.retry = setTimeout(connect, 2000);
    });
  };
}

// true: the server takes it; false: it does not; null: the server did not answer.
async function checkToken(token) {
  try {
    const r = await fetch("/api/nodes", { headers: { Authorization: `Bearer ${token}` } });
    return r.status === 401 ? false : r.ok ? true : null;
  } catch (err) {
    return null;
  }
}

function signIn(why) {
  if (state.ws) { const ws = state.ws; state.ws = null; ws.close(); }
  state.token = null;
  localStorage.removeItem(kTokenKey);
  setLink(false, "signed out");
  $("signinError").textContent = why || "";
  show("signin");
  $("tokenInput").focus();
}

function start() {
  const m = /^#node=(.+)$/.exec(location.hash);
  if (m) openNode(decodeURIComponent(m[1]));
  else openBoard();
  connect();
}

// ---- keys

function watchOnly() { return $("watchOnly").checked || state.readOnly; }

function send(params) {
  if (!state.open || watchOnly() || !state.ws || state.ws.readyState !== WebSocket.OPEN) return;
  state.ws.send(new URLSearchParams([["do", "key"], ["seq", String(++state.seq)],
                                     ["node", state.open], ...params]).toString());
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

// A key the buttons would ask about asks the same when typed.
function sendKey(key, after) {
  const go = () => { send([["key", key]]); if (after) after(); };
  if (kEnding[key]) askThen(kEnding[key], go);
  else go();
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
  if (k.key) sendKey(k.key);
  else send([["text", k.text]]);
}

function askThen(text, action) {
  $("confirmText").textContent = text;
  $("confirm").hidden = false;
  $("confirmYes").onclick = () => { $("confirm").hidden = true; action(); $("screenBox").focus(); };
  $("confirmNo").onclick = () => { $("confirm").hidden = true; $("screenBox").focus(); };
  $("confirmNo").focus();
}

// Chat: the node is put into chat first when it is not in it, then the text is typed.
function chat(text) {
  if (!text) return;
  const n = state.nodes.find((x) => x.id === state.open);
  if (n && n.activity !== "chat") send([["key", "M-c"]]);
  send([["text", text]]);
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
      if (!watchOnly()) sendKey(b.dataset.key, () => $("screenBox").focus());
    });
  }
  $("watchOnly").checked = localStorage.getItem(kWatchKey) === "1";
  document.body.classList.toggle("watch", $("watchOnly").checked);
  $("watchOnly").addEventListener("change", () => {
    localStorage.setItem(kWatchKey, $("watchOnly").checked ? "1" : "0");
    document.body.classList.toggle("watch", $("watchOnly").checked);
  });
  document.addEventListener("keydown", onKey);
  $("screenBox").addEventListener("paste", (e) => {
    if (watchOnly()) return;
    e.preventDefault();
    send([["text", e.clipboardData.getData("text")]]);
  });
  $("chat").addEventListener("submit", (e) => {
    e.preventDefault();
    if (watchOnly()) return;
    chat($("chatText").value + "\n");
    $("chatText").value = "";
  });
  $("back").addEventListener("click", openBoard);
  $("signOut").addEventListener("click", () => signIn(""));
  $("signin").addEventListener("submit", async (e) => {
    e.preventDefault();
    const token = $("tokenInput").value.trim();
    $("tokenInput").value = "";
    const ok = await checkToken(token);
    if (!ok) {
      $("signinError").textContent = ok === false ? "That is not the token." : "velkan web does not answer.";
      return;
    }
    state.token = token;
    localStorage.setItem(kTokenKey, token);
    start();
  });
  window.addEventListener("resize", drawOpen);
  setInterval(() => {
    state.blink = !state.blink;
    const m = state.open && state.screens.get(state.open);
    if (m && (m.blinks || m.cursor[2])) drawOpen();
  }, 535);
  setInterval(tick, 1000);
  document.fonts.load("16px VelkanCP437").then(() => {
    drawOpen();
    for (const id of state.screens.keys()) drawThumb(id);
  });
  if (state.token) start();
  else signIn("");
}

setUp();
