// The instance's own page: meters, every preset parameter grouped by stage,
// presets (load, save, delete, export, import), station settings and the
// administrator login, over the instance's JSON protocol on a WebSocket of
// this server. The server answers requests in order, one at a time.

const PARAMS = JSON.parse(document.getElementById("params").textContent);
const POLL_MS = 250;

const STAGES = {
  agcwide: "Wide AGC",
  agc: "2-Band AGC",
  bandprocess: "6-Band Process",
  limiter: "Limiter",
  output: "Output",
};
const BANDS = { sl: "Sub low", lo: "Low", ml: "Mid low", mh: "Mid high", hi: "High", sh: "Super high" };
const UNITS = {
  gate: "dB", max_gain: "dB", threshold: "dB", makeup: "dB", ceiling: "dB", balance: "dB", balance_range: "dB",
  speed: "dB/s", ratio: ":1", attack: "ms", release: "ms", coupling: "%", target: "LUFS",
};
const METERS = [
  { title: "Input L", path: "in.vu.pk", i: 0, min: -60, max: 0 },
  { title: "Input R", path: "in.vu.pk", i: 1, min: -60, max: 0 },
  // Only one of the two AGCs runs; "show" names the flag of the one shown.
  { title: "Wide AGC", path: "agcwide.gain.pk", i: 0, min: -30, max: 0, att: true, show: "setup.show_agcwide" },
  { title: "AGC low", path: "agc.gain.pk", i: 0, min: -30, max: 0, att: true, show: "setup.show_2bagc" },
  { title: "AGC high", path: "agc.gain.pk", i: 1, min: -30, max: 0, att: true, show: "setup.show_2bagc" },
  ...Object.entries(BANDS).map(([, t], i) => ({ title: t, path: "bandprocess.gain.pk", i, min: -40, max: 0, att: true })),
  { title: "Limiter", path: "limiter.gain.pk", i: 0, min: -12, max: 0, att: true },
  { title: "Output L", path: "out.vu.pk", i: 0, min: -60, max: 0 },
  { title: "Output R", path: "out.vu.pk", i: 1, min: -60, max: 0 },
];

const $ = (id) => document.getElementById(id);

function el(tag, attrs = {}, ...children) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === false) continue;
    if (k.startsWith("on")) n.addEventListener(k.slice(2), v);
    else n.setAttribute(k, v === true ? "" : v);
  }
  n.append(...children);
  return n;
}

const get = (tree, path) => path.split(".").reduce((t, k) => (t && typeof t === "object" ? t[k] : undefined), tree);
const treeOf = (path, value) => path.split(".").reduceRight((inner, k) => ({ [k]: inner }), value);

// --- connection ------------------------------------------------------------------

let ws = null;
const waiting = [];

function connect() {
  ws = new WebSocket(`${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/`);
  ws.onopen = () => {
    $("link").textContent = "";
    start();
  };
  ws.onmessage = (ev) => waiting.shift()?.resolve(JSON.parse(ev.data));
  ws.onclose = () => {
    $("link").textContent = "Connecting…";
    while (waiting.length) waiting.shift().reject(new Error("connection lost"));
    setTimeout(connect, 1000);
  };
}

/** One request; resolves with the answer's value, rejects with its error message. */
function ask(cmd, arg) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return Promise.reject(new Error("not connected"));
  return new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    ws.send(JSON.stringify({ [cmd]: arg }));
  }).then((answer) => {
    if ("ERROR" in answer) {
      const e = answer.ERROR;
      throw new Error(typeof e === "string" ? e : e.message);
    }
    return answer[cmd];
  });
}

let errorTimer = 0;
function showError(text) {
  clearTimeout(errorTimer);
  $("error").textContent = text;
  $("error").hidden = !text;
  if (text) errorTimer = setTimeout(() => ($("error").hidden = true), 8000);
}

async function act(fn) {
  try {
    return await fn();
  } catch (e) {
    showError(e.message);
    return undefined;
  }
}

// --- parameters ------------------------------------------------------------------

const controls = new Map(); // path below "preset." or "settings." -> {set(value)}

// Decimals of a parameter's control: finer for small ranges, and never
// coarser than its limits (a step must land on the minimum's grid).
function decimals(min, max) {
  const of = (v) => (String(v).split(".")[1] ?? "").length;
  return Math.max(max - min <= 2 ? 2 : max - min <= 50 ? 1 : 0, of(min), of(max));
}

function paramControl(label, fullPath, info) {
  const id = `p-${fullPath.replace(/\./g, "-")}`;
  if (info.boolean) {
    const box = el("input", { type: "checkbox", id, onchange: () => setValue(fullPath, box.checked) });
    controls.set(fullPath, { set: (v) => (box.checked = Boolean(v)) });
    return el("div", { class: "param switch" }, el("label", { for: id }, label), box);
  }
  const step = 10 ** -decimals(info.min, info.max);
  const range = el("input", { type: "range", min: info.min, max: info.max, step, id, "aria-label": label });
  const num = el("input", { type: "number", min: info.min, max: info.max, step, "aria-label": `${label} value` });
  range.addEventListener("input", () => (num.value = range.value));
  range.addEventListener("change", () => setValue(fullPath, Number(range.value)));
  num.addEventListener("change", () => setValue(fullPath, Math.min(info.max, Math.max(info.min, Number(num.value)))));
  controls.set(fullPath, {
    set(v) {
      // The field being edited keeps what the user types.
      if (document.activeElement !== range) range.value = v;
      if (document.activeElement !== num) num.value = v;
    },
  });
  const unit = UNITS[fullPath.split(".").pop()] ?? "";
  return el("div", { class: "param" }, el("label", { for: id }, label, unit ? el("span", { class: "unit" }, ` ${unit}`) : ""), range, num);
}

const words = (s) => s.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());

function buildStages() {
  const panels = new Map();
  for (const p of PARAMS) {
    const [stage, ...rest] = p.path.split(".");
    if (!panels.has(stage)) {
      const body = el("div", { class: "params" });
      const section = el("section", { class: "panel", "aria-label": STAGES[stage] ?? stage, "data-stage": stage }, el("h2", {}, STAGES[stage] ?? stage), body);
      panels.set(stage, { section, body, band: null });
      $("stages").append(section);
    }
    const panel = panels.get(stage);
    if (rest.length === 2) {
      if (panel.band !== rest[0]) {
        panel.band = rest[0];
        panel.body.append(el("h3", {}, BANDS[rest[0]] ?? rest[0]));
      }
      panel.body.append(paramControl(words(rest[1]), `preset.${p.path}`, p));
    } else if (rest[0] === "on") {
      panel.section.querySelector("h2").append(paramControl("On", `preset.${p.path}`, p));
    } else {
      panel.body.append(paramControl(words(rest[0]), `preset.${p.path}`, p));
    }
  }
  $("station").append(
    paramControl("Operate", "settings.general.operate", { boolean: true }),
    paramControl("Input gain", "settings.input.gain", { boolean: false, min: -24, max: 24 }),
  );
}

function showValues(tree) {
  document.querySelector("main").removeAttribute("aria-busy");
  for (const [path, c] of controls) {
    const v = get(tree, path);
    if (v !== undefined) c.set(v);
  }
  for (const section of document.querySelectorAll("[data-stage]")) {
    const on = get(tree, `preset.${section.dataset.stage}.on`);
    section.classList.toggle("off", on === false);
  }
}

async function setValue(path, value) {
  await act(() => ask("set", treeOf(path, value)));
  const tree = await act(() => ask("get", { preset: null, settings: null }));
  if (tree) showValues(tree);
}

// --- meters ----------------------------------------------------------------------

const meterViews = METERS.map((m) => {
  const fill = el("span", { class: "fill" });
  const out = el("output", {}, "–");
  const row = el("div", { class: `meter${m.att ? " att" : ""}`, role: "meter", "aria-label": m.title, "aria-valuemin": m.min, "aria-valuemax": m.max },
    el("span", {}, m.title), el("span", { class: "track" }, fill), out);
  return { ...m, row, fill, out };
});

function showMeters(vu) {
  for (const m of meterViews) {
    if (m.show) m.row.hidden = get(vu, m.show) === false;
    const v = get(vu, m.path)?.[m.i];
    if (typeof v !== "number") continue;
    const c = Math.min(m.max, Math.max(m.min, v));
    const frac = m.att ? (m.max - c) / (m.max - m.min) : (c - m.min) / (m.max - m.min);
    m.fill.style.width = `${(frac * 100).toFixed(1)}%`;
    m.out.textContent = `${v.toFixed(1)} dB`;
    m.row.setAttribute("aria-valuenow", c.toFixed(1));
  }
}

// --- presets ---------------------------------------------------------------------

let onAir = "";
let userPresets = [];

function showPresets(user, factory) {
  userPresets = user.map((p) => p.name);
  const sel = $("preset-list");
  const keep = sel.value || onAir;
  sel.replaceChildren(
    el("optgroup", { label: "User" }, ...user.map((p) => el("option", { value: p.name }, p.name))),
    el("optgroup", { label: "Factory" }, ...factory.map((p) => el("option", { value: p.name }, p.displayname || p.name))),
  );
  sel.value = keep;
}

async function refreshPresets() {
  const t = await act(() => ask("get", { presetlist: null, factorylist: null }));
  if (t) showPresets(t.presetlist ?? [], t.factorylist ?? []);
}

function download(name, text) {
  const a = el("a", { href: URL.createObjectURL(new Blob([text], { type: "application/json" })), download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function wirePresets() {
  $("preset-load").onclick = async () => {
    if ((await act(() => ask("load", $("preset-list").value))) === undefined) return;
    const t = await act(() => ask("get", { preset: null }));
    if (t) showValues(t);
  };
  $("preset-save").onclick = async () => {
    const name = prompt("Preset name", onAir);
    if (!name) return;
    if ((await act(() => ask("save", name))) !== undefined) refreshPresets();
  };
  $("preset-delete").onclick = async () => {
    const name = $("preset-list").value;
    if (!userPresets.includes(name)) return showError("Only user presets can be deleted.");
    if (!confirm(`Delete the preset "${name}"?`)) return;
    if ((await act(() => ask("delete", name))) !== undefined) refreshPresets();
  };
  $("preset-export").onclick = async () => {
    const name = $("preset-list").value;
    const cmd = userPresets.includes(name) ? "export" : "exportfactory";
    const r = await act(() => ask(cmd, name));
    const content = r?.presets?.[name];
    if (content) download(`${name}.json`, JSON.stringify(content, null, 1));
  };
  $("preset-import").onchange = async (ev) => {
    const file = ev.target.files[0];
    ev.target.value = "";
    if (!file) return;
    const name = file.name.replace(/\.json$/i, "");
    const text = await file.text();
    if ((await act(() => ask("import", { preset: name, content: text }))) !== undefined) refreshPresets();
  };
}

// --- login -----------------------------------------------------------------------

const RIGHTS = { S: "set-up", A: "administrator", x: "load", v: "view", w: "edit", s: "save", p: "password" };

function wireLogin() {
  $("login").onsubmit = async (ev) => {
    ev.preventDefault();
    const f = ev.target;
    const r = await act(() => ask("_auth", { login: { user: f.user.value, secret_clear: f.password.value } }));
    f.password.value = "";
    if (!r) return;
    $("login").hidden = true;
    $("account").hidden = false;
    $("access").textContent = `Logged in: ${[...(r.access ?? "")].map((c) => RIGHTS[c]).filter(Boolean).join(", ")}`;
    reloadAll();
  };
  $("logout").onclick = async () => {
    await act(() => ask("_auth", { logout: {} }));
    $("login").hidden = false;
    $("account").hidden = true;
  };
}

// --- polling ---------------------------------------------------------------------

const WATCH = { processorname: null, presetinfo: { name: null }, status: { preset_changed: null }, vu: null };
let tree = {};
let timer = 0;

function merge(into, from) {
  for (const [k, v] of Object.entries(from)) {
    if (v && typeof v === "object" && !Array.isArray(v) && into[k] && typeof into[k] === "object") merge(into[k], v);
    else into[k] = v;
  }
}

async function poll() {
  clearTimeout(timer);
  try {
    merge(tree, await ask("change", WATCH));
    $("name").textContent = tree.processorname ?? "";
    document.title = tree.processorname ?? document.title;
    const name = get(tree, "presetinfo.name") ?? "";
    $("onair").textContent = `Preset: ${name}${get(tree, "status.preset_changed") ? " (modified)" : ""}`;
    if (name !== onAir) {
      onAir = name;
      $("preset-list").value = name;
    }
    if (tree.vu) showMeters(tree.vu);
  } catch (e) {
    if (ws?.readyState === WebSocket.OPEN) showError(e.message);
  }
  if (ws?.readyState === WebSocket.OPEN) timer = setTimeout(poll, POLL_MS);
}

async function reloadAll() {
  const t = await act(() => ask("get", { preset: null, settings: null }));
  if (t) showValues(t);
  await refreshPresets();
}

async function start() {
  tree = {};
  await reloadAll();
  poll();
}

$("meters").append(...meterViews.map((m) => m.row));
buildStages();
wirePresets();
wireLogin();
connect();
