// What a remote user can do, one test per row of the security table in
// README.md, against the real program on the virtual card (private display,
// folders and registry) and its real per-instance servers. The program runs
// twice: first as installed (no administrator password, preset change and the
// Operate button allowed), then after the operator set a password in the
// desktop window and withdrew both rights.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { artifact, eventually, launch, tempDir, until } from "./lib.mjs";
import { screenshot, startDisplay } from "./xdisplay.mjs";
import {
  PARAMETERS_KEY, connects, freePort, get, installDevice, instanceChannel, privateEnv, programChannel, reg,
  setRemoteRights, startProgram, upgrade,
} from "./security_program.mjs";

const PASSWORD = "Op3n-Sesame";
const HIDDEN = "④password hidden④";
const CROSS_SITE = "http://evil.example";
const LOCAL = "127.0.0.1";
let tmp, x, env, program, webPort, instancePorts, logs = "";

// A non-loopback address of this machine, where only servers on every interface answer.
const outside = Object.values(os.networkInterfaces()).flat().find((a) => a.family === "IPv4" && !a.internal)?.address;

/** The stored form of the administrator password in the registry, or undefined. */
function storedPassword() {
  try {
    return /AdminPassword\s+REG_SZ\s+(\S+)/.exec(reg(env, "query", PARAMETERS_KEY, "/v", "AdminPassword"))?.[1];
  } catch {
    return undefined;  // no such value yet
  }
}

const servers = () => [["external", webPort], ["internal", program.internalPort]];

async function start() {
  program = await startProgram(env, { webPort, instancePorts });
}
async function stop() {
  await program.stop();
  logs += program.log();
}

before(async () => {
  tmp = tempDir("pages-security-");
  x = await startDisplay();
  env = privateEnv(tmp.dir, x.display);
  webPort = await freePort();
  instancePorts = [];
  for (let i = 0; i < 4; i++) instancePorts.push(await freePort());
  await installDevice(env, { webPort, instancePorts, allowPresetChange: true, showOperate: true });
  // An installed program: the window opens on the device, without the installation dialog.
  reg(env, "add", PARAMETERS_KEY, "/v", "ShowStats", "/t", "REG_DWORD", "/d", "0", "/f");
  await start();
});

after(async () => {
  if (program) await stop();
  await x?.stop();
  writeFileSync(artifact("security-program.log"), logs);
  tmp?.remove();
});

const instanceError = (answer) => answer.ERROR?.message ?? "";

test("pages and static files: open on both servers", async () => {
  for (const [name, port] of servers()) {
    const page = await get(LOCAL, port, "/");
    assert.equal(page.status, 200, name);
    assert.match(page.type, /^text\/html/, name);
    assert.equal((await get(LOCAL, port, "/js/ws.js")).status, 200, name);
    for (const p of ["/static/js/ws.js", "/templates/index.html", "/../registry.db", "/secret.key"])
      assert.equal((await get(LOCAL, port, p)).status, 404, `${name} ${p}`);
  }
});

test("channel reads: open on both servers, to anyone", async () => {
  for (const [name, port] of servers()) {
    const ch = await programChannel(LOCAL, port);
    const params = await ch.ask("GetAllParameters");
    assert.equal(params.Error, "", name);
    assert.equal(params.Data.Parameters.AdminPassword, "", `${name}: no password yet`);
    for (const cmd of ["GetCurrentDevice", "GetDeviceParameters"]) assert.equal((await ch.ask(cmd)).Error, "", `${name} ${cmd}`);
    assert.equal((await ch.ask("NewClient", { Idx: 0 })).Error, "", name);
    for (const command of [{ get: { processorname: null } }, { get: { presetlist: null } }, { change: { status: null } }, { _info: {} }]) {
      const a = await ch.send(0, command);
      assert.equal(a.Error, undefined, `${name} ${JSON.stringify(command)}: ${a.Error}`);
      assert.equal(a.ERROR, undefined, `${name} ${JSON.stringify(command)}`);
    }
    ch.close();
  }
});

/** Preset loading and the Operate switch over the channel, as the device's settings allow them. */
async function checkRemoteRights({ allowPresetChange, showOperate }) {
  for (const [name, port] of servers()) {
    const ch = await programChannel(LOCAL, port);
    assert.equal((await ch.ask("NewClient", { Idx: 1 })).Error, "");
    const cases = [
      [{ load: "Speech" }, allowPresetChange ? "" : "SendCommand: refused, preset changes are not allowed"],
      [{ set: { settings: { general: { operate: false } } } }, showOperate ? "" : 'SendCommand: refused, "settings.general.operate" is not a shown button'],
      [{ set: { settings: { general: { operate: true } } } }, showOperate ? "" : 'SendCommand: refused, "settings.general.operate" is not a shown button'],
    ];
    for (const [command, error] of cases) {
      const a = await ch.send(1, command);
      assert.equal(a.Error ?? "", error, `${name} ${JSON.stringify(command)}`);
      assert.equal(instanceError(a), "", `${name} ${JSON.stringify(command)}`);
    }
    ch.close();
  }
}

test("preset loading and shown buttons over the channel: allowed while the device allows them", async () => {
  await checkRemoteRights({ allowPresetChange: true, showOperate: true });
});

test("every other write over the channel is refused, on both servers", async () => {
  const notShown = (v) => `SendCommand: refused, "${v}" is not a shown button`;
  const notAllowed = (c) => `SendCommand: refused, "${c}" is not allowed from this page`;
  const instanceCases = [
    [{ set: { processorname: "Hacked" } }, notShown("processorname")],
    [{ set: { settings: { input: { gain: 12 } } } }, notShown("settings.input.gain")],
    [{ set: { preset: { agc: { enable: false } } } }, notShown("preset.agc.enable")],
    [{ set: {} }, notShown("")],
    [{ save: "Remote" }, notAllowed("save")],
    [{ delete: "Pop" }, notAllowed("delete")],
    [{ import: { preset: "Remote", content: "{}" } }, notAllowed("import")],
    [{ export: "" }, notAllowed("export")],
    [{ _auth: { init: { setup_account: null, unlogged_access: "S" } } }, notAllowed("_auth")],
    [{ get: {}, save: "Remote" }, "SendCommand: refused, not a single command"],
  ];
  // The desktop page's own operations: no remote handler takes them.
  const desktopOnly = [
    ["SetupAdmin", { Password: "x" }], ["SetAllParameters", { Parameters: { AdminPassword: "x" } }],
    ["SetUsedInstances", { inst: 1 }], ["LoadDevice", { Name: "MIRLOT Virtual 16x16" }], ["ReloadDriver", null],
    ["UpdateDevicePort", { Port: 1, Idx: 0 }], ["AddInput", { Idx: 0, In: 1 }], ["RemoveInput", { Idx: 0 }],
    ["AddOutput", { Idx: 0, Out: 1 }], ["RemoveOutput", { Idx: 0, Out: 0 }], ["ReplaceOutput", { Idx: 0, Old: 0, New: 1 }],
    ["LoadIONaming", { Name: "x" }], ["ControlPanel", null], ["OpenIONamigDirectory", null], ["RestartServerWeb", null],
  ];
  for (const [name, port] of servers()) {
    const ch = await programChannel(LOCAL, port);
    const device = (await ch.ask("GetCurrentDevice")).Data;
    assert.equal((await ch.ask("NewClient", { Idx: 0 })).Error, "");
    const before = await ch.send(0, { get: { processorname: null, settings: null } });
    for (const [command, error] of instanceCases)
      assert.equal((await ch.send(0, command)).Error, error, `${name} ${JSON.stringify(command)}`);
    assert.equal((await ch.ask("SetProcessorName", { Idx: 0, Name: "Hacked" })).Error,
      "SetProcessorName: refused, processors can not be renamed from this page", name);
    for (const [cmd, data] of desktopOnly) assert.equal((await ch.ask(cmd, data)).Error, "command not found", `${name} ${cmd}`);
    // Nothing changed.
    assert.deepEqual((await ch.ask("GetCurrentDevice")).Data, device, name);
    assert.deepEqual(await ch.send(0, { get: { processorname: null, settings: null } }), before, name);
    assert.equal((await ch.send(0, { get: { presetlist: null } })).get.presetlist.some((p) => p.name === "Remote"), false, name);
    ch.close();
  }
});

test("a page of another site is refused on the channel (403); same site and no Origin are accepted", async () => {
  for (const [name, port] of servers()) {
    const cases = [
      [CROSS_SITE, 403], ["null", 403], [`http://${LOCAL}:${port + 1}`, 403],
      [`http://${LOCAL}:${port}`, 101], [undefined, 101],
    ];
    for (const [origin, status] of cases) {
      const up = await upgrade(LOCAL, port, "/wsquorl", origin ? { Origin: origin } : {});
      up.socket?.destroy();
      assert.equal(up.status, status, `${name} Origin ${origin}`);
    }
  }
});

test("the internal server answers on the loopback address only; instance servers on every interface", async (t) => {
  if (!outside) return t.skip("this machine has no non-loopback IPv4 address");
  assert.equal(await connects(LOCAL, program.internalPort), true);
  assert.equal(await connects(outside, program.internalPort), false, `internal server on ${outside}`);
  // The external server was configured on 127.0.0.1 for the test: the interface is honoured.
  assert.equal(await connects(outside, webPort), false, `external server on ${outside}`);
  for (const port of instancePorts) assert.equal(await connects(outside, port), true, `instance server ${port} on ${outside}`);
});

test("instance servers without a stored password: every right, to anyone; pages of other sites refused", async () => {
  const host = outside ?? LOCAL;
  for (const origin of [CROSS_SITE, "null", `http://${host}:${instancePorts[2] + 1}`]) {
    const up = await upgrade(host, instancePorts[2], "/", { Origin: origin });
    assert.equal(up.status, 403, origin);
    up.socket?.destroy();
  }
  const peer = await instanceChannel(host, instancePorts[2], `http://${host}:${instancePorts[2]}`);
  const cases = [
    [{ set: { processorname: "Renamed remotely" } }, { set: { processorname: "Renamed remotely" } }],
    [{ set: { settings: { input: { gain: 3 } } } }, { set: { settings: { input: { gain: 3 } } } }],
    [{ save: "Remote" }, { save: "Remote" }],
    [{ delete: "Remote" }, { delete: "Remote" }],
  ];
  for (const [command, answer] of cases) assert.deepEqual(await peer.ask(command), answer, JSON.stringify(command));
  // The host sees the change: nothing in the program stood in the way.
  const ch = await programChannel(LOCAL, webPort);
  await ch.ask("NewClient", { Idx: 2 });
  assert.equal((await ch.send(2, { get: { processorname: null } })).get.processorname, "Renamed remotely");
  ch.close();
  peer.close();
});

test("a processor name set by a remote peer is shown as text, never run, in the pages", async () => {
  const markup = `<img src=x onerror="window.__ran=1">`;
  const peer = await instanceChannel(outside ?? LOCAL, instancePorts[2]);
  assert.deepEqual(await peer.ask({ set: { processorname: markup } }), { set: { processorname: markup } });
  peer.close();
  // The instance's own page.
  const own = (await get(LOCAL, instancePorts[2], "/")).body;
  assert.equal(own.includes(markup), false);
  assert.ok(own.includes("&lt;img src=x onerror=&quot;window.__ran=1&quot;&gt;"));
  // The program's page, in a remote browser (the desktop window runs the same page code).
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(`http://${LOCAL}:${webPort}/`);
    await until(page, (m) => [...document.querySelectorAll(".tile .tile-name")].some((n) => n.textContent === m), markup, 30000);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.equal(await page.$$eval("img[src='x']", (l) => l.length), 0);
  } finally {
    await browser.close();
  }
});

/** Every regular file under `dir` whose bytes contain `text`. */
function filesContaining(dir, text) {
  const needle = Buffer.from(text);
  const found = [];
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const file = path.join(e.parentPath ?? e.path, e.name);
    if (e.isFile() && readFileSync(file).includes(needle)) found.push(file);
  }
  return found;
}

test("the administrator password is set in the desktop window only, kept enciphered, its key private", async () => {
  // The operator works the window with the keyboard: Setup, the Rights tab,
  // the password twice, "Set password".
  const xdo = (...args) => execFileSync("xdotool", args, { env, stdio: ["ignore", "ignore", "ignore"] });
  const win = execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--name", "MIRLOT TORVIN.QZ"], { env, encoding: "utf8" }).trim().split("\n")[0];
  xdo("windowactivate", "--sync", win);
  xdo("key", "Tab", "Tab", "Return");
  xdo("key", "Right", "Right", "Right", "Tab");
  xdo("type", PASSWORD);
  xdo("key", "Tab");
  xdo("type", PASSWORD);
  xdo("key", "Tab", "Return");
  await eventually(() => Boolean(storedPassword()), "the stored password").catch((e) => {
    screenshot(x.display, artifact("security-password-dialog.png"));
    throw e;
  });

  // Stored enciphered: neither the password nor its Base64 anywhere on disk.
  assert.notEqual(storedPassword(), PASSWORD);
  assert.equal(Buffer.from(storedPassword(), "base64").length, 32, "two cipher blocks");
  for (const text of [PASSWORD, Buffer.from(PASSWORD).toString("base64")])
    assert.deepEqual(filesContaining(tmp.dir, text), [], `files holding ${text}`);

  // The key of stored secrets: 32 bytes; it and the registry readable by the user only.
  const key = statSync(path.join(env.XDG_CONFIG_HOME, "MIRLOT", "secret.key"));
  assert.equal(key.mode & 0o777, 0o600);
  assert.equal(key.size, 32);
  assert.equal(statSync(path.join(env.XDG_CONFIG_HOME, "MIRLOT", "registry.db")).mode & 0o777, 0o600);

  // The instances took the account at once: an unlogged visitor may no longer rename.
  const peer = await instanceChannel(LOCAL, instancePorts[0]);
  assert.equal(instanceError(await peer.ask({ set: { processorname: "X" } })), "access denied");
  peer.close();

  // The operator withdraws both remote rights; the program starts again on them.
  await stop();
  setRemoteRights(env, { allowPresetChange: false, showOperate: false });
  await start();
  assert.deepEqual(filesContaining(tmp.dir, PASSWORD), [], "after a restart");
});

test("with a password stored, remote pages keep the same rights and see only the marker", async () => {
  const storedForm = storedPassword();
  for (const [name, port] of servers()) {
    const ch = await programChannel(LOCAL, port);
    const params = await ch.ask("GetAllParameters");
    assert.equal(params.Data.Parameters.AdminPassword, HIDDEN, name);
    const text = JSON.stringify(params);
    assert.equal(text.includes(PASSWORD) || text.includes(storedForm), false, name);
    assert.equal((await ch.ask("SetupAdmin", { Password: "" })).Error, "command not found", name);
    ch.close();
  }
  // Preset change and the Operate button withdrawn: refused to every remote page.
  await checkRemoteRights({ allowPresetChange: false, showOperate: false });
});

test("instance servers with a password: a visitor who has not logged in may load presets and switch only", async () => {
  // The page with the name, the preset on air and the meters stays readable.
  for (const p of ["/", "/status.json"]) assert.equal((await get(outside ?? LOCAL, instancePorts[1], p)).status, 200, p);
  const peer = await instanceChannel(outside ?? LOCAL, instancePorts[1]);
  const allowed = [
    [{ get: { processorname: null, status: null } }, "get"],
    [{ load: "Speech" }, "load"],
    [{ set: { settings: { general: { operate: false } } } }, "set"],
    [{ set: { settings: { general: { operate: true } } } }, "set"],
  ];
  for (const [command, key] of allowed) {
    const a = await peer.ask(command);
    assert.equal(instanceError(a), "", JSON.stringify(command));
    assert.ok(key in a, JSON.stringify(a));
  }
  const denied = [
    { get: { presetlist: null } }, { set: { processorname: "X" } }, { set: { settings: { input: { gain: 1 } } } },
    { save: "Remote" }, { delete: "Pop" }, { import: { preset: "Remote", content: "{}" } }, { export: "" },
    { _auth: { init: { setup_account: null } } }, { _auth: { init: { unlogged_access: "S" } } },
  ];
  for (const command of denied) assert.equal(instanceError(await peer.ask(command)), "access denied", JSON.stringify(command));
  peer.close();
});

test("instance login: a wrong one is refused, the administrator's grants every right", async () => {
  const peer = await instanceChannel(LOCAL, instancePorts[3]);
  const login = (user, secret) => peer.ask({ _auth: { login: { user, secret_clear: secret } } });
  for (const [user, secret] of [["admin", "wrong"], ["admin", ""], ["root", PASSWORD], ["admin", PASSWORD.toLowerCase()]])
    assert.equal(instanceError(await login(user, secret)), "bad credentials", `${user}/${secret}`);
  assert.equal(instanceError(await peer.ask({ set: { processorname: "X" } })), "access denied", "still not logged in");
  assert.deepEqual(await login("admin", PASSWORD), { _auth: { login: true, access: "SAxvwsp" } });
  assert.deepEqual(await peer.ask({ set: { processorname: "Studio 4" } }), { set: { processorname: "Studio 4" } });
  assert.deepEqual(await peer.ask({ save: "Admin preset" }), { save: "Admin preset" });
  assert.deepEqual(await peer.ask({ delete: "Admin preset" }), { delete: "Admin preset" });
  assert.deepEqual(await peer.ask({ _auth: { logout: {} } }), { _auth: { logout: true } });
  assert.equal(instanceError(await peer.ask({ set: { processorname: "Y" } })), "access denied", "after logout");
  peer.close();
});
