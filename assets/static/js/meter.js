// Canvas meters of the instance tiles: level meters (bar from the bottom,
// warning colour above the warning level, VU marker) and gain-reduction
// meters (type "att": bar from the top), with peak hold, gate LED, bypass
// and a scale with minor and major steps. Readings arrive every 250 ms; one
// animation loop for all meters eases the bars between them.
import { el } from "./util.js";

const SCALE_W = 26;
const LABEL_H = 14;
const PAD = 4;
const EASE_S = 0.07; // time constant of the bar easing

/** Frames drawn since load, for the statistics of tests and benchmarks. */
export const meterStats = { frames: 0, since: performance.now() };
window.__mirlotMeters = meterStats;

const active = new Set();
let colours = null;
let last = 0;

function readColours(node) {
  const cs = getComputedStyle(node);
  const v = (name, dflt) => cs.getPropertyValue(name).trim() || dflt;
  return {
    bg: v("--meter-bg", "#111"),
    bar: v("--meter-bar", "#3c6"),
    warn: v("--meter-warn", "#e43"),
    att: v("--meter-att", "#fb3"),
    gate: v("--meter-gate", "#888"),
    hold: v("--meter-hold", "#fff"),
    vu: v("--meter-vu", "#9cf"),
    scale: v("--meter-scale", "#aaa"),
    off: v("--meter-off", "#555"),
    font: `${v("--meter-font-size", "10px")} ${cs.fontFamily}`,
  };
}

// Colours follow the theme: re-read when the theme's sheet has loaded.
function watchTheme() {
  const link = document.getElementById("theme-sheet");
  link?.addEventListener("load", () => {
    colours = null;
  });
  document.addEventListener("mirlot:theme", () => {
    colours = null;
  });
}
watchTheme();

function frame(now) {
  const dt = last ? Math.min((now - last) / 1000, 0.25) : 0;
  last = now;
  let drew = false;
  for (const m of active) {
    if (!m.canvas.isConnected) {
      active.delete(m);
      continue;
    }
    if (m.canvas.offsetParent === null) continue; // hidden
    if (!colours) colours = readColours(m.canvas);
    m.step(dt);
    m.draw(colours);
    drew = true;
  }
  if (drew) meterStats.frames++;
  if (active.size) requestAnimationFrame(frame);
  else last = 0;
}

function start(m) {
  const idle = active.size === 0;
  active.add(m);
  if (idle) requestAnimationFrame(frame);
}

const asArray = (v) => (Array.isArray(v) ? v : v === undefined || v === null ? [] : [v]);
const num = (v, dflt) => (typeof v === "number" && Number.isFinite(v) ? v : dflt);
const decimals = (step) => {
  const s = String(step);
  return s.includes(".") ? s.length - s.indexOf(".") - 1 : 0;
};

export class Meter {
  /** @param vu one product meter description (Vu) */
  constructor(vu) {
    this.vu = vu;
    this.att = vu.Type === "att";
    this.dims = vu.Dims ? vu.Dims.split("|") : [""];
    const n = this.dims.length;
    this.target = new Array(n).fill(vu.Min);
    this.shown = new Array(n).fill(this.att ? vu.Max : vu.Min);
    this.hold = new Array(n).fill(NaN);
    this.vuLevel = new Array(n).fill(NaN);
    this.gated = false;
    this.bypass = false;
    this.dirty = true;
    this.canvas = el("canvas", { class: "meter-canvas", role: "img", "aria-label": vu.Title });
    this.led = vu.VariableGate ? el("span", { class: "led gate", title: "Gate", "aria-hidden": "true" }, "G") : null;
    this.element = el(
      "figure",
      { class: `meter${this.att ? " att" : ""}`, dataset: { variable: vu.Variable } },
      el("figcaption", {}, el("span", {}, vu.Title), this.led),
      this.canvas,
    );
    this.element.style.setProperty("--channels", String(n));
    this.element.widget = this;
    start(this);
  }

  /** Reads this meter's variables from the instance link. */
  update(link) {
    const vu = this.vu;
    if (vu.VariableShow) {
      const show = link.value(vu.VariableShow);
      if (show !== undefined) this.element.hidden = !show;
    }
    const pk = asArray(link.value(vu.Variable));
    pk.forEach((v, i) => {
      if (i < this.target.length) this.target[i] = num(v, vu.Min);
    });
    if (vu.VariablePeak) asArray(link.value(vu.VariablePeak)).forEach((v, i) => (this.hold[i] = num(v, NaN)));
    if (vu.VariableVu) asArray(link.value(vu.VariableVu)).forEach((v, i) => (this.vuLevel[i] = num(v, NaN)));
    if (vu.VariableGate) {
      this.gated = link.value(vu.VariableGate) === true;
      this.led.classList.toggle("on", this.gated);
    }
    if (vu.BypassVar) this.bypass = link.value(vu.BypassVar) === false;
    const p = decimals(vu.Precision);
    const text = this.bypass
      ? "bypass"
      : this.target.map((v, i) => `${this.dims[i]} ${v.toFixed(p)} dB`.trim()).join(", ");
    this.canvas.setAttribute("aria-label", `${vu.Title}: ${text}`);
    this.dirty = true;
  }

  step(dt) {
    const k = dt > 0 ? 1 - Math.exp(-dt / EASE_S) : 1;
    for (let i = 0; i < this.shown.length; i++) {
      const d = this.target[i] - this.shown[i];
      if (Math.abs(d) > 0.01) {
        this.shown[i] += d * k;
        this.dirty = true;
      }
    }
  }

  draw(c) {
    const cv = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(cv.clientWidth * dpr);
    const h = Math.round(cv.clientHeight * dpr);
    if (!w || !h) return;
    if (cv.width !== w || cv.height !== h) {
      cv.width = w;
      cv.height = h;
      this.dirty = true;
    }
    if (!this.dirty) return;
    this.dirty = false;
    const g = cv.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    const W = cv.clientWidth;
    const H = cv.clientHeight;
    const { Min: min, Max: max } = this.vu;
    const top = PAD;
    const bottom = H - LABEL_H;
    const y = (v) => bottom - ((Math.min(Math.max(v, min), max) - min) / (max - min || 1)) * (bottom - top);

    g.clearRect(0, 0, W, H);
    g.font = c.font;
    g.textBaseline = "middle";

    // scale: minor ticks, major ticks with labels
    g.fillStyle = c.scale;
    g.textAlign = "right";
    const minor = this.vu.StepMinor > 0 ? this.vu.StepMinor : max - min;
    const major = this.vu.StepMajor > 0 ? this.vu.StepMajor : max - min;
    const p = decimals(major);
    for (let v = max; v >= min - 1e-9; v -= minor) {
      const isMajor = Math.abs((max - v) / major - Math.round((max - v) / major)) < 1e-6;
      const yy = Math.round(y(v)) + 0.5;
      g.fillRect(SCALE_W - (isMajor ? 6 : 3), yy, isMajor ? 6 : 3, 1);
      if (isMajor) g.fillText(v.toFixed(p), SCALE_W - 8, yy);
    }

    const n = this.shown.length;
    const x0 = SCALE_W + 2;
    const gap = 3;
    const bw = Math.max(3, (W - x0 - PAD - gap * (n - 1)) / n);
    g.textAlign = "center";
    for (let i = 0; i < n; i++) {
      const x = x0 + i * (bw + gap);
      g.fillStyle = c.bg;
      g.fillRect(x, top, bw, bottom - top);
      if (this.dims[i] && g.measureText(this.dims[i]).width <= bw + gap) {
        g.fillStyle = c.scale;
        g.fillText(this.dims[i], x + bw / 2, bottom + LABEL_H / 2 + 1);
      }
      if (this.bypass) continue;
      const v = this.shown[i];
      if (this.att) {
        g.fillStyle = this.gated ? c.gate : c.att;
        g.fillRect(x, y(max), bw, y(v) - y(max));
      } else {
        const warn = this.vu.InValueWarnth;
        const split = warn ? Math.max(y(warn), y(v)) : y(v);
        g.fillStyle = c.bar;
        g.fillRect(x, split, bw, bottom - split);
        if (warn && v > warn) {
          g.fillStyle = c.warn;
          g.fillRect(x, y(v), bw, split - y(v));
        }
        const vu = this.vuLevel[i];
        if (!Number.isNaN(vu)) {
          g.fillStyle = c.vu;
          g.fillRect(x + bw * 0.35, y(vu), bw * 0.3, bottom - y(vu));
        }
      }
      const hold = this.hold[i];
      if (!Number.isNaN(hold) && hold > min && hold <= max + 1e-9) {
        g.fillStyle = c.hold;
        g.fillRect(x, Math.round(y(hold)) - 1, bw, 2);
      }
    }
    if (this.bypass) {
      g.fillStyle = c.off;
      g.save();
      g.translate(x0 + (W - x0) / 2, (top + bottom) / 2);
      g.rotate(-Math.PI / 2);
      g.fillText("BYPASS", 0, 0);
      g.restore();
    }
  }
}
