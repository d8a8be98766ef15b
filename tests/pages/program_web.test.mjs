// The whole program on the virtual driver with the real processing library,
// its desktop window under Xvfb, and a remote browser on its external web
// server: the web variant connects, shows the tiles, meters move, a preset
// loads, a button toggles, a driver reset removes and rebuilds the tiles.
// The driver plays noise into every input.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { BIN, SOURCE, artifact, eventually, launch, tempDir, until } from "./lib.mjs";
import { screenshot, startDisplay } from "./xdisplay.mjs";

const DEVICE = "MIRLOT Virtual 8x8";
let tmp, env, control, program, browser, webPort, x, log = "";

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const reg = (...args) => execFileSync(path.join(BIN, "mirlot-reg"), args, { env, stdio: ["ignore", "ignore", "pipe"] });
const listening = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, "127.0.0.1", () => (c.destroy(), resolve(true)));
    c.on("error", () => resolve(false));
  });

/** A page connection of the program's channel, as a second remote browser would open. */
async function channel() {
  const ws = new WebSocket(`ws://127.0.0.1:${webPort}/wsquorl`);
  await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)));
  let ref = 0;
  const waiting = new Map();
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    waiting.get(m.RefID)?.(m);
  };
  const ask = (Cmd, Data = null) =>
    new Promise((resolve) => {
      const RefID = ++ref;
      waiting.set(RefID, resolve);
      ws.send(JSON.stringify({ Cmd, Data, RefID }));
    });
  return { ask, close: () => ws.close() };
}

before(async () => {
  tmp = tempDir("pages-program-");
  env = {
    ...process.env,
    XDG_CONFIG_HOME: path.join(tmp.dir, "config"),
    XDG_DATA_HOME: path.join(tmp.dir, "data"),
    HOME: tmp.dir,
    TMPDIR: tmp.dir,
    MIRLOT_MACHINE_REGISTRY: path.join(tmp.dir, "machine.db"),
  };
  x = await startDisplay();
  env.DISPLAY = x.display;
  env.NO_AT_BRIDGE = "1";
  execFileSync(path.join(SOURCE, "scripts", "register-drivers"), [path.dirname(BIN)], { env });
  control = path.join(tmp.dir, "driver-control");
  writeFileSync(control, "");
  reg("add", `HKLM\\software\\asio\\${DEVICE}`, "/v", "InputSource", "/d", "noise", "/f");
  reg("add", `HKLM\\software\\asio\\${DEVICE}`, "/v", "ControlFile", "/d", control, "/f");
  webPort = await freePort();
  const key = `HKCU\\SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\devices\\${DEVICE}`;
  reg("add", key, "/v", "WebHTTPPort", "/t", "REG_DWORD", "/d", String(webPort), "/f");
  reg("add", key, "/v", "WebHTTPEnable", "/t", "REG_DWORD", "/d", "1", "/f");
  reg("add", key, "/v", "WebHTTPInterface", "/d", "127.0.0.1", "/f");
  reg("add", key, "/v", "AllowPresetChange", "/t", "REG_DWORD", "/d", "1", "/f");
  reg("add", key, "/v", "Displayoperate", "/t", "REG_DWORD", "/d", "1", "/f");
  for (let i = 1; i <= 4; i++)
    reg("add", `${key}\\INSTANCE#${String(i).padStart(4, "0")}`, "/v", "HttpPort", "/t", "REG_DWORD", "/d", String(await freePort()), "/f");

  program = spawn("dbus-run-session", ["--", path.join(BIN, "torvin-host"), "-v", `--device=${DEVICE}`], {
    env, detached: true, stdio: ["ignore", "ignore", "pipe"],
  });
  program.stderr.on("data", (d) => (log += d));
  await eventually(() => listening(webPort), `the external web server on port ${webPort}\n${log}`).catch((e) => {
    throw new Error(`${e.message}\n--- program log ---\n${log}`);
  });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (program && program.exitCode === null) {
    process.kill(-program.pid, "SIGTERM");
    await new Promise((r) => program.once("exit", r));
  }
  await x?.stop();
  writeFileSync(artifact("program.log"), log);
  tmp?.remove();
});

test("a remote browser sees the running instances and operates what the rules allow", async () => {
  const page = await browser.newPage({ viewport: { width: 1024, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const started = Date.now();
  await page.goto(`http://127.0.0.1:${webPort}/`);
  await until(page, () => document.querySelectorAll(".tile").length > 0 && [...document.querySelectorAll(".tile .meter-canvas")].some((c) => /\d/.test(c.getAttribute("aria-label"))), undefined, 30000);
  console.log(`web page load to moving meters: ${Date.now() - started} ms`);
  const tiles = await page.$$eval(".tile", (t) => t.length);
  assert.equal(tiles, 4);

  // meters move while the driver plays noise
  const labels = () => page.$eval(".tile", (t) => [...t.querySelectorAll(".meter-canvas")].map((c) => c.getAttribute("aria-label")).join("|"));
  const first = await labels();
  assert.match(first, /Input: L -\d+ dB/, "input level of the noise");
  await until(page, (l) => [...document.querySelector(".tile").querySelectorAll(".meter-canvas")].map((c) => c.getAttribute("aria-label")).join("|") !== l, first);

  // a preset loads, checked through the program's own channel
  const ch = await channel();
  assert.equal((await ch.ask("NewClient", { Idx: 0 })).Error, "");
  await until(page, () => document.querySelectorAll(".tile .preset option").length > 3);
  await page.selectOption(".tile .preset >> nth=0", "Speech");
  await eventually(async () => {
    const a = await ch.ask("SendCommand", { Idx: 0, Cmd: JSON.stringify({ get: { presetinfo: null } }) });
    return JSON.parse(a.Data).get.presetinfo.name === "Speech";
  }, "preset Speech on the instance");

  // the shown button toggles the instance
  await page.click('.tile >> nth=0 >> .onoff[data-id="operate"]');
  await eventually(async () => {
    const a = await ch.ask("SendCommand", { Idx: 0, Cmd: JSON.stringify({ get: { settings: null } }) });
    return JSON.parse(a.Data).get.settings.general.operate === false;
  }, "operate off");
  await page.click('.tile >> nth=0 >> .onoff[data-id="operate"]');
  await page.screenshot({ path: artifact("program-web-1024x800.png") });
  screenshot(x.display, artifact("program-desktop-window.png"));

  // a command outside the page's rights is refused by the program
  const refused = await ch.ask("SetProcessorName", { Idx: 0, Name: "X" });
  assert.notEqual(refused.Error, "");
  ch.close();
  assert.deepEqual(errors, []);
  await page.close();
});

test("a driver reset removes the tiles, and they come back with the restarted device", async () => {
  const page = await browser.newPage({ viewport: { width: 1024, height: 800 } });
  await page.goto(`http://127.0.0.1:${webPort}/`);
  await until(page, () => document.querySelectorAll(".tile").length === 4, undefined, 30000);
  // Every change of the tile list, as the operator would see it.
  await page.evaluate(() => {
    window.__tileCounts = [];
    const list = document.getElementById("instances");
    new MutationObserver(() => window.__tileCounts.push(list.children.length)).observe(list, { childList: true });
  });
  // The driver reads its control file at every start: one reset, then the
  // file is emptied so the restarted device runs on.
  const before = log.length;
  writeFileSync(control, "message:reset@0s");
  await eventually(() => log.indexOf("ASIO Reset requested", before) >= 0, "the driver's reset request");
  writeFileSync(control, "");
  // AsioReset (or the restart of the external server, which closes the
  // page's connection) removes the tiles; ReloadDevice brings them back.
  await until(page, () => window.__tileCounts.includes(0) && document.querySelectorAll(".tile").length === 4, undefined, 30000);
  await until(page, () => [...document.querySelectorAll(".tile .tile-name")].every((n) => n.textContent !== "Instance 1"), undefined, 30000);
  await page.close();
});

test("desktop window: the installation dialog of a first run sets the number of instances", async () => {
  // The window shows the desktop variant with its installation dialog open,
  // the device combo focused; the operator works it with the keyboard.
  const xdo = (...args) => execFileSync("xdotool", args, { env, stdio: ["ignore", "ignore", "ignore"] });
  const win = execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--name", "MIRLOT TORVIN.QZ"], { env, encoding: "utf8" }).trim().split("\n")[0];
  xdo("windowactivate", "--sync", win);
  screenshot(x.display, artifact("program-desktop-install.png"));
  // Key presses go through XTEST to the focused window, as a keyboard's would.
  xdo("key", "Tab");
  xdo("key", "ctrl+a");
  xdo("type", "2");
  xdo("key", "Tab", "Return");

  // The program stores the number and restarts the device with it: the
  // remote page follows through ReloadDevice.
  const key = `HKCU\\SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\devices\\${DEVICE}`;
  await eventually(() => /REG_DWORD\s+0x2\b/.test(execFileSync(path.join(BIN, "mirlot-reg"), ["query", key, "/v", "Instances"], { env, encoding: "utf8" })), "2 instances stored");
  const page = await browser.newPage({ viewport: { width: 1024, height: 800 } });
  await page.goto(`http://127.0.0.1:${webPort}/`);
  await until(page, () => document.querySelectorAll(".tile").length === 2, undefined, 30000);
  screenshot(x.display, artifact("program-desktop-2-instances.png"));
  await page.close();
});
