// The desktop window as a keyboard user works it: key presses through
// XTEST (xdotool), and the keyboard focus found where a sighted user finds
// it, on the screen: the page draws a focus ring in the theme's --focus
// colour around the focused control, so the ring's box on the root window
// tells where the focus is, and a change of that box tells that the page
// has taken a key press. No sleeps: every step waits for what it shows.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { XScreen } from "./acceptance_xscreen.mjs";
import { SOURCE } from "./lib.mjs";

/** The focus colour of the default theme (round_dark imports palette_dark) as 0xRRGGBB. */
function focusColour() {
  const css = readFileSync(path.join(SOURCE, "assets", "static", "css", "palette_dark.css"), "utf8");
  const m = /--focus:\s*#([0-9a-f]{6})\b/i.exec(css);
  if (!m) throw new Error("palette_dark.css defines no --focus colour");
  return parseInt(m[1], 16);
}

const sameBox = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export class Desktop {
  constructor(env, title) {
    this.env = env;
    this.title = title;
    this.colour = focusColour();
    this.win = null;
  }

  xdo(...args) {
    return execFileSync("xdotool", args, { env: this.env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  }

  /** Waits for the program's window, raises it and gives it the keyboard; resolves with its geometry. */
  async activate(timeout = 30000) {
    const end = Date.now() + timeout;
    let id;
    // Polled: "search --sync" gives up when a window vanishes during the search.
    while (!(id = this.find(this.title))) {
      if (Date.now() > end) throw new Error(`desktop window: no window named ${this.title} within ${timeout} ms`);
      await new Promise((res) => setTimeout(res, 100));
    }
    this.xdo("windowactivate", "--sync", id);
    const g = Object.fromEntries(this.xdo("getwindowgeometry", "--shell", id).split("\n").map((l) => l.split("=")));
    this.win = { id, x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
    return this.win;
  }

  /** The first visible window whose name matches `name`, or null. */
  find(name) {
    try {
      return this.xdo("search", "--onlyvisible", "--name", name).split("\n")[0] || null;
    } catch {
      return null; // none, or a window vanished during the search
    }
  }

  /** The box of the focus ring on the screen (x0, y0, x1, y1), or null when none is drawn. */
  async ring() {
    this.screen ??= await XScreen.open(this.env.DISPLAY);
    const img = await this.screen.image();
    let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1, n = 0;
    // The ring is 2 pixels wide: every other row and column meets it.
    for (let y = 0; y < img.height; y += 2) {
      for (let x = 0; x < img.width; x += 2) {
        if (img.at(x, y) !== this.colour) continue;
        n++;
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        y1 = y;
      }
    }
    return n < 4 ? null : { x0, y0, x1, y1 };
  }

  close() {
    this.screen?.close();
  }

  /** Polls the ring until `test(ring)` holds; resolves with it. */
  async waitRing(test, what, timeout = 10000) {
    const end = Date.now() + timeout;
    for (;;) {
      const r = await this.ring();
      if (test(r)) return r;
      if (Date.now() > end) throw new Error(`desktop window: timed out waiting for ${what} (focus ring ${JSON.stringify(r)})`);
      await new Promise((res) => setTimeout(res, 50));
    }
  }

  /**
   * Presses `keys` and waits until the focus ring stands somewhere else;
   * resolves with the new ring. Only `outside` accepts no ring: the focus
   * left the page (Tab after its last control).
   */
  async move(...keys) {
    return this.#step(keys, false);
  }

  async #step(keys, outside) {
    const before = await this.ring();
    this.xdo("key", ...keys);
    return this.waitRing((r) => (r !== null || outside) && !sameBox(r, before), `the focus to move after ${keys.join(" ")}`);
  }

  /** Presses keys that act on the focused control without moving the focus. */
  key(...keys) {
    this.xdo("key", ...keys);
  }

  type(text) {
    this.xdo("type", "--delay", "20", text);
  }

  /** True when the ring is on the page's first control, the skip link in the window's top-left corner. */
  atSkipLink(r) {
    return r !== null && r.x0 - this.win.x < 40 && r.y0 - this.win.y < 40;
  }

  /**
   * Moves the focus to the skip link, as a user does to start from the top.
   * The first step is backwards: with no focus, or with the focus on an
   * element a closed dialog took away (where WebKit ignores Tab), Shift+Tab
   * enters the page at its last control. One step forward then tells where
   * that was: at the end (go round it to the first control) or inside the
   * page (go on backwards).
   */
  async toSkipLink() {
    const step = (key) => this.#step([key], true);
    let r = await step("shift+Tab");
    if (r === null) r = await step("Tab"); // it stood on the skip link
    else if (!this.atSkipLink(r)) {
      r = await step("Tab");
      if (r === null) r = await step("Tab");
      for (let i = 0; i < 60 && !this.atSkipLink(r); i++) r = await step("shift+Tab");
    }
    if (!this.atSkipLink(r)) throw new Error("desktop window: the focus never reached the skip link");
  }

  /**
   * Opens the focused <select>'s list with the space bar, moves `downs`
   * entries down and takes the entry with Return: one change for the page,
   * where arrows on the closed list would change it at every step.
   */
  async chooseInList(downs) {
    this.key("space");
    // The list is a top-level window of the program, named after it.
    const end = Date.now() + 10000;
    while (!this.find("^torvin-host$")) {
      if (Date.now() > end) throw new Error("desktop window: the list did not open on the space bar");
      await new Promise((res) => setTimeout(res, 50));
    }
    for (let i = 0; i < downs; i++) this.key("Down");
    this.key("Return");
  }
}
