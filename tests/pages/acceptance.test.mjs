// Acceptance: one operator session on the real program, played as a user
// plays it. A first run on fresh folders shows the installation dialog in
// the desktop window; the operator, on the keyboard, chooses the virtual
// 8x8 card and 3 instances, routes instance 2 to output group 0, sets an
// administrator password and logs out to the live view. A colleague's
// browser loads a preset on instance 2. The program is ended with SIGTERM
// and started again on the same folders: every setting is found as it was.
// Each step is checked through the program (its registry, its files, its
// WebSocket channel), screenshots go to the artifacts.
import assert from "node:assert/strict";
import { readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Desktop } from "./acceptance_desktop.mjs";
import { Program, channel, freePort, listening, registry, registrySubkeys, registryValue, userEnvironment, waitFor } from "./acceptance_program.mjs";
import { artifact, launch, tempDir, until } from "./lib.mjs";
import { screenshot, startDisplay } from "./xdisplay.mjs";

const DEVICE = "MIRLOT Virtual 8x8";
const PASSWORD = "studio-7734";
const PRESET = "Speech";
const DEVICES_KEY = "HKCU\\SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\devices";
const DEVICE_KEY = `${DEVICES_KEY}\\${DEVICE}`;
const OUTPUTS_KEY = `${DEVICE_KEY}\\Routing\\In8Out8\\Outputs`;
const PARAMETERS_KEY = "HKCU\\SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\parameters";
const HIDDEN = "④password hidden④";

let tmp, x, env, desk, program, browser, webPort, productDir;
const logs = [];

const shot = (name) => screenshot(x.display, artifact(`acceptance-${name}.png`));
const outputsOf = (n) => registryValue(env, OUTPUTS_KEY, `INSTANCE#${String(n).padStart(4, "0")}`);
const settingsFile = () => path.join(productDir, "TORVIN.QZ TESK.json");
const fileStamp = (file) => {
  const s = statSync(file, { bigint: true, throwIfNoEntry: false });
  return s ? `${s.ino}:${s.mtimeNs}` : null;
};

async function start() {
  desk?.close();
  program = new Program(env, ["-v"]);
  logs.push(program);
  desk = new Desktop(env, "MIRLOT TORVIN.QZ");
  await desk.activate();
}

/** The program's own view of the device and the global parameters, through a remote page's channel. */
async function programState() {
  const ch = await channel(webPort);
  try {
    const device = await ch.ask("GetCurrentDevice");
    const params = await ch.ask("GetAllParameters");
    assert.equal(device.Error, "", "GetCurrentDevice");
    assert.equal(params.Error, "", "GetAllParameters");
    return { device: device.Data, parameters: params.Data.Parameters, deviceParameters: params.Data.DeviceParameters };
  } finally {
    ch.close();
  }
}

/** The preset on air on instance `idx`, asked through a client of the program's channel. */
async function presetOn(idx) {
  const ch = await channel(webPort);
  try {
    const opened = await ch.ask("NewClient", { Idx: idx });
    assert.equal(opened.Error, "", `NewClient ${idx}`);
    return (await ch.instance(idx, { get: { presetinfo: null } })).get.presetinfo.name;
  } finally {
    ch.close();
  }
}

before(async () => {
  tmp = tempDir("pages-acceptance-");
  x = await startDisplay();
  env = userEnvironment(tmp.dir, x.display);
  productDir = path.join(env.XDG_CONFIG_HOME, "MIRLOT", "TORVIN.QZ TESK");
  // Free ports for the remote web server and the instances' servers, so that
  // the test never meets another program on the defaults (50000 upwards).
  // The rest of the device's settings are the defaults a first run writes.
  webPort = await freePort();
  const set = (key, name, type, data) => registry(env, "add", key, "/v", name, "/t", type, "/d", String(data), "/f");
  set(DEVICE_KEY, "WebHTTPPort", "REG_DWORD", webPort);
  set(DEVICE_KEY, "WebHTTPInterface", "REG_SZ", "127.0.0.1");
  set(DEVICE_KEY, "WebHTTPEnable", "REG_DWORD", 1);
  set(DEVICE_KEY, "AllowPresetChange", "REG_DWORD", 1);
  set(DEVICE_KEY, "Displayoperate", "REG_DWORD", 1);
  for (let i = 1; i <= 4; i++) set(`${DEVICE_KEY}\\INSTANCE#${String(i).padStart(4, "0")}`, "HttpPort", "REG_DWORD", await freePort());
  browser = await launch();
});

after(async () => {
  await browser?.close();
  desk?.close();
  for (const p of logs) await p.kill();
  await x?.stop();
  writeFileSync(artifact("acceptance.log"), logs.map((p, i) => `=== run ${i + 1} ===\n${p.log}`).join("\n"));
  tmp?.remove();
});

test("first run: the installation dialog chooses the virtual 8x8 card and 3 instances", async () => {
  assert.equal(registryValue(env, DEVICES_KEY, "Current"), null, "a fresh registry has no device");
  await start();
  // The dialog opens with the focus on its device list.
  const list = await desk.waitRing((r) => r !== null, "the installation dialog with the focus on its device list", 30000);
  shot("1-installation");

  // The list holds "Select Device" and then the drivers in byte order.
  const drivers = registrySubkeys(env, "HKLM\\software\\asio").sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  assert.ok(drivers.includes(DEVICE), `${DEVICE} is registered: ${drivers}`);
  await desk.chooseInList(drivers.indexOf(DEVICE) + 1);
  await waitFor(() => registryValue(env, DEVICES_KEY, "Current") === DEVICE, `"Current" = ${DEVICE} in the registry`);
  await program.logLine(/Device "MIRLOT Virtual 8x8" started with 4 instance\(s\)/, "the device started with its 4 possible instances");
  assert.equal(registryValue(env, DEVICE_KEY, "Instances"), 4);
  // The dialog shows the device's range of instances under the number, so
  // it grows and its device list moves: the page has the device now.
  const moved = await desk.waitRing((r) => r !== null && r.y0 !== list.y0, "the installation dialog to show the device's instances");

  const number = await desk.move("Tab");
  assert.ok(number.y0 > moved.y1 && Math.abs(number.x0 - moved.x0) < 6, "Tab leads from the device list to the number of instances under it");
  desk.key("ctrl+a");
  desk.type("3");
  const apply = await desk.move("Tab");
  assert.ok(apply.x0 > number.x1 && apply.y0 < number.y1, "Tab leads to Apply beside the number");
  desk.key("Return");
  await waitFor(() => registryValue(env, DEVICE_KEY, "Instances") === 3, "Instances = 3 in the registry");
  await program.logLine(/Device "MIRLOT Virtual 8x8" started with 3 instance\(s\)/, "the device restarted with 3 instances");
  shot("2-three-instances");
  desk.key("Escape");
  await desk.waitRing((r) => r === null, "the installation dialog to close");
});

test("routing: instance 2 feeds output group 0, taken from instance 1", async () => {
  // From the top of the page, the skip link leads into the instances:
  // instance 1's name, its input list, its output list.
  await desk.toSkipLink();
  desk.key("Return");
  const name1 = await desk.move("Tab");
  const in1 = await desk.move("Tab");
  const out1 = await desk.move("Tab");
  assert.ok(Math.abs(out1.y0 - in1.y0) < 8 && out1.x0 > in1.x1, "instance 1's output list is right of its input list");
  // Its list offers "Disconnect" above the group it feeds.
  desk.key("Up");
  await waitFor(() => outputsOf(1) === "", "instance 1 feeding no output group in the registry");
  // The page rebuilds every routing list and keeps the focus on the list in
  // the place of the focused one; Tab goes on from there, through instance
  // 1's new "Connect Output" list, its meters, preset and button, to
  // instance 2's name.
  const isName2 = (r) => Math.abs(r.y0 - name1.y0) < 8 && r.x0 > out1.x1;
  let focus = await desk.move("Tab");
  for (let i = 0; i < 25 && !isName2(focus); i++) focus = await desk.move("Tab");
  assert.ok(isName2(focus), "Tab reaches instance 2's name, right of instance 1");
  const in2 = await desk.move("Tab");
  const out2 = await desk.move("Tab");
  assert.ok(Math.abs(out2.y0 - in2.y0) < 8 && out2.x0 > in2.x1, "instance 2's output list is right of its input list");
  // "Disconnect", the group it feeds (1), then the free group 0.
  desk.key("Down");
  await waitFor(() => outputsOf(2) === "0", "instance 2 feeding output group 0 in the registry");
  assert.deepEqual([1, 2, 3, 4].map(outputsOf), ["", "0", "2", "3"], "the stored output groups of the 4 instances");
  const { device } = await programState();
  assert.deepEqual(device.Instances.slice(0, 3).map((i) => i.OutputsIdx), [[], [0], [2]], "the running routing");
  assert.deepEqual(device.AvailableOutputs, [1], "output group 1 is free");
  shot("3-routing");
});

test("set-up: an administrator password, then the live view", async () => {
  await desk.toSkipLink();
  const setup = await desk.move("Tab");
  assert.ok(setup.x0 > desk.win.x + desk.win.width / 2, "Tab leads from the skip link to the header's Setup");
  desk.key("Return");
  // The set-up opens with the focus on its first tab: Display, General, Instances, Rights.
  await desk.waitRing((r) => r !== null && r.y0 - desk.win.y > 80, "the set-up dialog");
  await desk.move("Right");
  await desk.move("Right");
  await desk.move("Right");
  await desk.move("Tab");
  desk.type(PASSWORD);
  await desk.move("Tab");
  desk.type(PASSWORD);
  const setPassword = await desk.move("Tab");
  desk.key("Return");
  await waitFor(() => (registryValue(env, PARAMETERS_KEY, "AdminPassword") ?? "") !== "", "an administrator password in the registry");
  assert.ok(!registryValue(env, PARAMETERS_KEY, "AdminPassword").includes(PASSWORD), "the password is not stored in the clear");
  assert.equal((await programState()).parameters.AdminPassword, HIDDEN, "pages see that a password is set, not the password");
  // The confirmation takes the focus; closing it and the set-up leaves the window logged in.
  await desk.waitRing((r) => r !== null && JSON.stringify(r) !== JSON.stringify(setPassword), "the confirmation's OK button");
  shot("4-password-set");
  desk.key("Return", "Escape");
  const inHeader = (r) => r === null || r.y1 - desk.win.y < 80;
  await desk.waitRing(inHeader, "the set-up to close");

  // "Live" now stands where "Admin" stands while logged out: first after the skip link.
  assert.equal(fileStamp(settingsFile()), null, "no window settings written yet");
  await desk.toSkipLink();
  const live = await desk.move("Tab");
  assert.ok(live.x0 > desk.win.x + desk.win.width / 2, "Tab leads from the skip link to the header's Live");
  desk.key("Return");
  // Switching the account makes the program save the window settings.
  await waitFor(() => fileStamp(settingsFile()) !== null, "the window settings saved by the switch to the live account");
  await desk.waitRing((r) => r === null, "the Live button to give way to Admin");
  shot("5-live");
});

test("a remote browser loads a preset on instance 2", async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${webPort}/`);
  await until(page, () => document.querySelectorAll(".tile").length === 3 && document.querySelectorAll(".tile")[1].querySelectorAll(".preset option").length > 3, undefined, 30000);
  await page.selectOption(".tile >> nth=1 >> .preset", PRESET);
  await waitFor(async () => (await presetOn(1)) === PRESET, `${PRESET} on air on instance 2`);
  // The program keeps the instance's state in its file at once.
  const state = path.join(productDir, "common", `${DEVICE} channel_2`);
  await waitFor(() => {
    try {
      return JSON.parse(readFileSync(state, "utf8")).presetinfo?.name === PRESET;
    } catch {
      return false;
    }
  }, `${PRESET} in ${state}`);
  assert.notEqual(await presetOn(0), PRESET, "instance 1 keeps its own preset");
  await page.screenshot({ path: artifact("acceptance-6-remote.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the program ends on SIGTERM and finds every setting at its next start", async () => {
  const end = await program.terminate();
  assert.deepEqual(end, { code: 0, signal: null }, `exit of the first run\n${program.log}`);
  assert.equal(await listening(webPort), false, "the remote web server is closed");

  await start();
  await program.logLine(/Device "MIRLOT Virtual 8x8" started with 3 instance\(s\)/, "the stored device with 3 instances");
  await waitFor(() => listening(webPort), `the remote web server on port ${webPort}`);
  const { device, parameters } = await programState();
  assert.equal(device.Name, DEVICE);
  assert.equal(device.UsedInstances, 3);
  assert.deepEqual(device.Instances.slice(0, 3).map((i) => i.OutputsIdx), [[], [0], [2]], "the routing of the first run");
  assert.equal(parameters.AdminPassword, HIDDEN, "the password is still set");
  assert.equal(parameters.IsInstalled, true, "installed: no installation dialog");
  assert.equal(await presetOn(1), PRESET, "instance 2 starts on the preset loaded before");

  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`http://127.0.0.1:${webPort}/`);
  await until(page, (p) => document.querySelectorAll(".tile").length === 3 && document.querySelectorAll(".tile .preset")[1].value === p, PRESET, 30000);
  await page.close();

  // The window opens logged out, without the installation dialog: the
  // focus goes round the page (a modal dialog would keep it) and the first
  // control after the skip link is "Admin", which asks for the password.
  await desk.toSkipLink();
  shot("7-restart-live");
  const admin = await desk.move("Tab");
  assert.ok(admin.x0 > desk.win.x + desk.win.width / 2, "the header's first button");
  const saved = fileStamp(settingsFile());
  assert.notEqual(saved, null, "window settings saved at the end of the first run");

  // A wrong password: the message box takes the focus, the account stays.
  desk.key("Return");
  const prompt = await desk.waitRing((r) => r !== null && r.x0 < admin.x0, "the password dialog of Admin (the window starts logged out)");
  desk.type("not-the-password");
  desk.key("Return");
  // (below the header: the focus may pass by "Admin" before the message opens)
  await desk.waitRing((r) => r !== null && r.y0 > admin.y1 && JSON.stringify(r) !== JSON.stringify(prompt), "the message that the password is invalid");
  shot("8-wrong-password");
  assert.equal(fileStamp(settingsFile()), saved, "a wrong password does not switch the account");
  desk.key("Return");
  await desk.waitRing((r) => r === null || r.y1 <= admin.y1, "the message to close");

  // The right one logs in: the program switches to the admin account.
  await desk.toSkipLink();
  await desk.move("Tab");
  desk.key("Return");
  await desk.waitRing((r) => r !== null && r.x0 < admin.x0, "the password dialog");
  desk.type(PASSWORD);
  desk.key("Return");
  await waitFor(() => fileStamp(settingsFile()) !== saved, "the switch to the admin account");
  await desk.waitRing((r) => r === null || r.y1 <= admin.y1, "the password dialog to close");
  shot("9-logged-in");

  const last = await program.terminate();
  assert.deepEqual(last, { code: 0, signal: null }, `exit of the second run\n${program.log}`);
});
