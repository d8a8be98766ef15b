// The operator's page in both variants, rendered by the program's template
// set, in Chromium, against the program's page contract (bound functions;
// WebSocket commands and pushes) over real processing instances.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { artifact, eventually, instanceClient, launch, renderPage, serveStatic, startInstances, until } from "./lib.mjs";
import { ProgramModel, bindHost, routeChannel } from "./program_model.mjs";

let browser, peers, hostSite, webSite;

before(async () => {
  peers = await startInstances(6);
  browser = await launch();
  hostSite = await serveStatic(renderPage("host", "round_dark"));
  webSite = await serveStatic(renderPage("web", "mirlot_white"));
});
after(async () => {
  await browser?.close();
  await hostSite?.close();
  await webSite?.close();
  await peers?.stop();
});

async function openHost(model, { viewport = { width: 1024, height: 800 }, storage } = {}) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await bindHost(page, model);
  if (storage) await page.addInitScript((t) => localStorage.setItem("theme", t), storage);
  const started = Date.now();
  await page.goto(hostSite.url);
  await until(page, () => document.getElementById("device-combo")?.options.length > 1);
  const readyMs = Date.now() - started;
  return { page, errors, readyMs };
}

// What the supervisor does once the page reported ready.
async function deviceStarted(page) {
  await page.evaluate(async () => {
    await document.ReloadDevice();
    await document.ReloadParameters();
  });
}

const tileCount = (page) => page.$$eval(".tile", (t) => t.length);
const calls = (model, name) => model.calls.filter((c) => c[0] === name).map((c) => c.slice(1));

describe("desktop window variant", () => {
  test("start-up reports ready, lists devices and builds one tile per used instance", async () => {
    const model = new ProgramModel(peers.ports, { instances: 3, used: 2 });
    const { page, errors, readyMs } = await openHost(model);
    await eventually(() => model.count("host_webview_ready") === 1, "page ready");
    assert.equal(model.count("host_RegisterEvent"), 1);
    assert.deepEqual(await page.$$eval("#device-combo option", (o) => o.map((x) => x.textContent)), ["Select Device", "MIRLOT Virtual 8x8", "MIRLOT Virtual 16x16"]);
    assert.equal(await tileCount(page), 0);
    assert.equal(await page.isDisabled("#btn-setup"), true);

    await deviceStarted(page);
    assert.equal(await tileCount(page), 2);
    await until(page, () => document.querySelector(".tile .tile-name").textContent === "Studio 1");
    assert.equal(await page.inputValue("#device-combo"), "MIRLOT Virtual 8x8");
    assert.deepEqual(await page.$$eval("#naming-combo option", (o) => o.map((x) => x.textContent)), ["default", "studio"]);
    assert.equal(await page.isDisabled("#btn-setup"), false);
    assert.deepEqual(errors, []);
    console.log(`desktop page ready (device list shown): ${readyMs} ms`);
    await page.close();
  });

  test("installation dialog on a first run chooses the device and the number of instances", async () => {
    const model = new ProgramModel(peers.ports, { instances: 3, used: 2 });
    model.parameters.IsInstalled = false;
    model.device = { ...model.device, Name: "" };
    const { page } = await openHost(model);
    await page.waitForSelector("#dlg-install[open]");
    await page.selectOption("#dlg-install select", "MIRLOT Virtual 16x16");
    assert.deepEqual(calls(model, "host_loadDevice"), [["MIRLOT Virtual 16x16"]]);
    await deviceStarted(page);
    await until(page, () => !document.querySelector("#dlg-install input").disabled);
    assert.equal(await page.isDisabled("#dlg-install .field-row .btn"), true); // same number: nothing to apply
    await page.fill("#dlg-install input", "3");
    await page.click("#dlg-install .field-row .btn");
    await until(page, () => document.querySelector("#dlg-install .field-row .btn").disabled);
    assert.deepEqual(calls(model, "host_setUsedInstances"), [[3]]);
    await page.screenshot({ path: artifact("desktop-install-dialog.png") });
    await page.close();
  });

  test("routing combos call the routing functions and follow UpdateRouting", async () => {
    const model = new ProgramModel(peers.ports, { instances: 3, used: 2 });
    model.device.Instances[1].OutputsIdx = []; // outputs 1 and 3 free
    model.updateAvailable();
    const { page } = await openHost(model);
    await deviceStarted(page);
    // Each change calls the program, which is then asked for the routing again.
    const called = (name, args) => eventually(() => JSON.stringify(calls(model, name).at(-1)) === JSON.stringify(args), `${name}(${args})`);
    await page.getByLabel("Input of instance 2", { exact: true }).selectOption({ label: "In 7-8" });
    await called("host_addInput", [1, 3]);
    await until(page, () => document.querySelector('[aria-label="Input of instance 2"]').value === "3");
    await page.getByLabel("Input of instance 2", { exact: true }).selectOption({ label: "Disconnect" });
    await called("host_removeInput", [1]);
    await until(page, () => document.querySelector('[aria-label="Input of instance 2"]').value === "-1");

    await page.getByLabel("Connect an output to instance 2").selectOption({ label: "Out 3-4" });
    await called("host_addOutput", [1, 1]);
    await until(page, () => document.querySelector('[aria-label="Output Out 3-4 of instance 2"]'));
    // The rebuilt list in its place keeps the keyboard's focus.
    await page.getByLabel("Output Out 3-4 of instance 2").focus();
    await page.getByLabel("Output Out 3-4 of instance 2").selectOption({ label: "Out 7-8" });
    await called("host_replaceOutput", [1, 1, 3]);
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Output Out 7-8 of instance 2");
    await page.getByLabel("Output Out 7-8 of instance 2").selectOption({ label: "Disconnect" });
    await called("host_removeOutput", [1, 3]);
    await until(page, () => !document.querySelector('[aria-label^="Output"][aria-label$="of instance 2"]'));

    // a change made elsewhere reaches the combos through UpdateRouting
    model.device.Instances[0].InputIdx = 2;
    await page.evaluate(() => document.UpdateRouting());
    assert.equal(await page.getByLabel("Input of instance 1", { exact: true }).inputValue(), "2");
    await page.close();
  });

  test("login with the administrator password switches account and controls", async () => {
    const model = new ProgramModel(peers.ports);
    model.password = "secret";
    model.parameters.AdminPassword = "④password hidden④";
    const { page } = await openHost(model);
    await deviceStarted(page);
    assert.equal(await page.isVisible("#btn-admin"), true);
    assert.equal(await page.isVisible("#btn-setup"), false);
    assert.equal(await page.isVisible(".tile-routing"), false);

    await page.click("#btn-admin");
    await page.fill("dialog[open] input", "nope");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-message[open]");
    assert.equal(await page.textContent("#dlg-message .message-text"), "The password is invalid!");
    await page.click("#dlg-message button");

    await page.click("#btn-admin");
    await page.fill("dialog[open] input", "secret");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#btn-live:visible");
    assert.deepEqual(calls(model, "host_updateLogInOut"), [["admin"]]);
    assert.equal(await page.isVisible(".tile-routing"), true);
    assert.equal(await page.isVisible("#btn-setup"), true);

    await page.click("#btn-live");
    await page.waitForSelector("#btn-admin:visible");
    assert.deepEqual(calls(model, "host_updateLogInOut"), [["admin"], ["live"]]);
    await page.close();
  });

  test("a tile's button and preset combo act on the real instance", async () => {
    const model = new ProgramModel(peers.ports, { instances: 2, used: 1 });
    const { page } = await openHost(model);
    await deviceStarted(page);
    const direct = await instanceClient(peers.ports[0]);
    const operate = page.locator('.tile .onoff[data-id="operate"]');
    await until(page, () => document.querySelector('.tile .onoff[data-id="operate"]').getAttribute("aria-pressed") === "true");
    await operate.click();
    await until(page, () => document.querySelector('.tile .onoff[data-id="operate"]').textContent === "BYPASS");
    assert.equal((await direct.ask({ get: { settings: null } })).get.settings.general.operate, false);
    await until(page, () => document.querySelector(".tile .indicator").classList.contains("on")); // "By-Pass" lit
    await operate.click();
    await until(page, () => document.querySelector('.tile .onoff[data-id="operate"]').textContent === "Operate");

    await until(page, () => document.querySelectorAll(".tile .preset option").length > 3);
    await page.selectOption(".tile .preset", "Speech");
    await until(page, () => document.querySelector(".tile .preset").value === "Speech");
    assert.equal((await direct.ask({ get: { presetinfo: null } })).get.presetinfo.name, "Speech");
    direct.close();
    await page.close();
  });

  test("instance errors are shown on the tile; AsioReset closes the clients and removes the tiles", async () => {
    const model = new ProgramModel(peers.ports, { instances: 2, used: 2 });
    const { page } = await openHost(model);
    await deviceStarted(page);
    await until(page, () => document.querySelectorAll(".tile .tile-name")[1]?.textContent.startsWith("Studio"));
    model.failSend.add(1);
    await until(page, () => document.querySelectorAll(".tile .tile-error")[1].textContent === "SendCommand Invalid instance index");
    model.failSend.clear();
    await until(page, () => document.querySelectorAll(".tile .tile-error")[1].hidden);

    await page.evaluate(() => document.AsioReset());
    assert.equal(await tileCount(page), 0);
    await eventually(() => model.count("host_closeClient") === 2, "clients closed");
    assert.deepEqual(calls(model, "host_closeClient").map((c) => c[0]).sort(), [0, 1]);
    const polls = model.count("host_sendCommand");
    await page.waitForTimeout(600);
    assert.equal(model.count("host_sendCommand"), polls, "no polling after the reset");
    await page.close();
  });

  test("program calls: Error, ErrorStartDevice, ServerWebStatus, AddLog, update news, statistics", async () => {
    const model = new ProgramModel(peers.ports);
    model.parameters.ShowStats = true;
    const { page } = await openHost(model);
    await deviceStarted(page);
    await page.evaluate(() => document.Error(""));
    assert.equal(await page.isVisible("#dlg-message"), false);
    await page.evaluate(() => document.Error('Driver "X"\nfailed'));
    assert.equal(await page.innerHTML("#dlg-message .message-text"), "Driver \"X\"<br>failed");
    await page.click("#dlg-message button");

    await page.evaluate(() => document.ServerWebStatus({ Message: "listen tcp [::]:50000: bind: address already in use", IsError: true }));
    await page.click("#btn-setup");
    await page.getByRole("tab", { name: "General" }).click();
    assert.equal(await page.textContent("#web-status"), "listen tcp [::]:50000: bind: address already in use");
    assert.equal(await page.getAttribute("#web-status", "class"), "web-status error");
    await page.keyboard.press("Escape");

    await page.evaluate(() => document.AddLog(1, 'Faile to create key "x"'));
    await page.evaluate(() => document.AddLog(4, "Device started"));
    await page.click("#btn-log");
    assert.deepEqual(await page.$$eval(".event .event-text", (e) => e.map((x) => x.textContent)), ["Device started", 'Faile to create key "x"']);

    await page.evaluate(() => OnUpdateSuccess({ version: "1.4.0", description: "Faster meters", level: 1, wiki: "https://example.invalid/wiki", download: "https://example.invalid/dl", silentmode: true }));
    assert.match(await page.textContent("#update-banner"), /Version 1\.4\.0 is available\. Faster meters/);
    await page.evaluate(() => OnUpdateError({ silentmode: false, error: "Unable to check for update.<br>Missing MIRLOT_UPDATE_INFO_SERVER" }));
    assert.equal(await page.innerHTML("#update-banner .banner-text span"), "Unable to check for update.<br>Missing MIRLOT_UPDATE_INFO_SERVER");

    await until(page, () => document.querySelector('[data-stats="compute"] td').textContent !== "");
    assert.deepEqual(await page.$$eval('[data-stats="compute"] td', (t) => t.map((x) => x.textContent)),
      ["9.4% · 0.500 ms", "15.0% · 0.800 ms", "1.9% · 0.100 ms", "30.0% · 1.600 ms", "5.333 ms", "1:01:01:01"]);
    assert.equal(await page.textContent('[data-stats="switch"] td:last-child'), "42");
    await page.screenshot({ path: artifact("desktop-events-stats.png") });

    await page.evaluate(() => document.ErrorStartDevice('Failed to start ASIO device "MIRLOT Virtual 8x8"<br><b>busy</b>'));
    assert.equal(await tileCount(page), 0);
    assert.equal(await page.innerHTML("#device-error .device-error-text"), 'Failed to start ASIO device "MIRLOT Virtual 8x8"<br>&lt;b&gt;busy&lt;/b&gt;');
    assert.equal(await page.isDisabled("#btn-setup"), true);
    await page.close();
  });

  test("set-up: the port-range tool refuses 65530 with 10 instances and sets consecutive ports", async () => {
    const model = new ProgramModel(peers.ports, { instances: 10, used: 10 });
    const { page } = await openHost(model);
    await deviceStarted(page);
    assert.equal(await tileCount(page), 10);
    await page.click("#btn-setup");
    await page.getByRole("tab", { name: "Tools" }).click();
    await page.click("text=Change HTTP port range");
    await page.fill("dialog[id^=prompt] input", "65530");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-message[open]");
    assert.equal(await page.innerHTML("#dlg-message .message-text"),
      "Invalid Port Number<br>You have 10 instances.<br>The first port must be less than or equal to 65525");
    await page.click("#dlg-message button");
    assert.equal(model.count("host_updateDevicePort"), 0);

    await page.click("text=Change HTTP port range");
    await page.fill("dialog[id^=prompt] input", "60000");
    await page.keyboard.press("Enter");
    await eventually(() => model.count("host_updateDevicePort") === 10, "ten ports");
    assert.deepEqual(calls(model, "host_updateDevicePort"), Array.from({ length: 10 }, (_, i) => [60000 + i, i]));
    await page.close();
  });

  test("set-up applies fields at once and restores them on failure", async () => {
    const model = new ProgramModel(peers.ports);
    const { page } = await openHost(model);
    await deviceStarted(page);
    await page.click("#btn-setup");
    await page.getByRole("tab", { name: "General" }).click();
    await page.getByLabel("Show statistics").check();
    assert.equal(calls(model, "host_setAllParameters").at(-1)[0].ShowStats, true);
    await page.waitForSelector("#stats:visible");
    await page.fill("#dlg-setup fieldset input[type=number]", "50080");
    await page.keyboard.press("Tab");
    await eventually(() => model.count("host_restartServerWeb") === 1, "web server restart");
    assert.equal(calls(model, "host_setAllParameters").at(-1)[1].WebHTTPPort, 50080);
    await page.getByRole("tab", { name: "Rights" }).click();
    await page.getByLabel("Show Operate button").uncheck();
    assert.deepEqual(calls(model, "host_setAllParameters").at(-1)[1].DisplayButtons, [{ ID: "operate", Display: false }]);
    await page.getByRole("tab", { name: "Instances" }).click();
    await page.fill("#dlg-setup input[type=number] >> nth=-1", "9");
    await page.keyboard.press("Tab");
    await page.waitForSelector("#dlg-message[open]");
    assert.equal(model.count("host_setUsedInstances"), 0);
    await page.close();
  });

  test("themes: four sheets, legacy names mapped, the choice stored and sent to the program", async () => {
    const model = new ProgramModel(peers.ports);
    const { page } = await openHost(model, { storage: "mirlot_default" });
    assert.equal(await page.getAttribute("html", "data-theme"), "round_white");
    await deviceStarted(page);
    await until(page, () => document.querySelector(".tile .tile-name").textContent === "Studio 1");
    await page.waitForTimeout(800); // meters under way
    for (const theme of ["square_white", "square_dark", "round_white", "round_dark"]) {
      await page.click("#btn-setup");
      await page.selectOption("#dlg-setup select", theme);
      await page.keyboard.press("Escape");
      await until(page, (t) => document.getElementById("theme-sheet").sheet?.href.endsWith(`/css/${t}.css`), theme);
      await page.waitForTimeout(300);
      await page.screenshot({ path: artifact(`desktop-${theme}.png`) });
      assert.equal(await page.evaluate(() => localStorage.getItem("theme")), theme);
    }
    assert.deepEqual(calls(model, "host_setTheme"), [["square_white"], ["square_dark"], ["round_white"], ["round_dark"]]);
    await page.close();
  });

  test("meters of six instances: frames per second", async () => {
    const model = new ProgramModel(peers.ports, { instances: 6, used: 6 });
    const { page } = await openHost(model, { viewport: { width: 1920, height: 1080 } });
    await deviceStarted(page);
    await until(page, () => [...document.querySelectorAll(".tile .tile-name")].every((n) => n.textContent.startsWith("Studio")));
    const labels = () => page.$$eval(".tile .meter-canvas", (c) => c.map((x) => x.getAttribute("aria-label")));
    const before = await labels();
    const fps = await page.evaluate(async () => {
      const s = window.__mirlotMeters;
      const f0 = s.frames;
      const t0 = performance.now();
      await new Promise((r) => setTimeout(r, 3000));
      return ((s.frames - f0) * 1000) / (performance.now() - t0);
    });
    const afterLabels = await labels();
    assert.ok(afterLabels.filter((l, i) => l !== before[i]).length >= 6, "meters moved");
    console.log(`meters of 6 instances: ${fps.toFixed(1)} frames per second (headless Chromium)`);
    await page.screenshot({ path: artifact("desktop-6-instances.png") });
    await page.close();
  });
});

describe("web variant", () => {
  async function openWeb(model, viewport = { width: 1024, height: 800 }) {
    const page = await browser.newPage({ viewport });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const channel = await routeChannel(page, model);
    const started = Date.now();
    await page.goto(webSite.url);
    await until(page, () => document.querySelectorAll(".tile .tile-name").length > 0 && [...document.querySelectorAll(".tile .tile-name")].every((n) => n.textContent.startsWith("Studio")));
    return { page, channel, errors, loadMs: Date.now() - started };
  }

  test("loads only the WebSocket layer and shows the tiles read-only", async () => {
    const model = new ProgramModel(peers.ports, { instances: 3, used: 2 });
    const { page, errors, loadMs } = await openWeb(model);
    const scripts = await page.evaluate(() => performance.getEntriesByType("resource").map((r) => new URL(r.name).pathname));
    for (const s of ["/js/server_ws.js", "/js/base_web.js", "/js/socket.js"]) assert.ok(scripts.includes(s), s);
    for (const s of ["/js/base_host.js", "/js/server_host.js", "/js/dialog_host.js", "/js/install.js", "/js/device_host.js", "/js/parameters_host.js"])
      assert.ok(!scripts.includes(s), s);
    assert.equal(await tileCount(page), 2);
    assert.equal(await page.$$eval(".tile select[aria-label^='Input']", (s) => s.length), 0);
    assert.equal(await page.isVisible("#btn-setup"), false);
    assert.equal(await page.isVisible("#btn-admin"), false);
    // legacy theme of the program mapped
    assert.equal(await page.getAttribute("html", "data-theme"), "round_white");
    // only answered commands were used
    assert.deepEqual(model.calls.filter((c) => !c[0].startsWith("host_")), []);
    assert.deepEqual(errors, []);
    console.log(`web page load to tiles with names: ${loadMs} ms`);
    await page.screenshot({ path: artifact("web-1024x800.png") });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: artifact("web-phone.png"), fullPage: true });
    await page.close();
  });

  test("rights: shown buttons and preset change follow the device parameters", async () => {
    const model = new ProgramModel(peers.ports, { instances: 1, used: 1 });
    model.deviceparameters.AllowPresetChange = false;
    model.deviceparameters.DisplayButtons = [{ ID: "operate", Display: false }];
    const { page, channel } = await openWeb(model);
    assert.equal(await page.isVisible(".tile .onoff"), false);
    assert.equal(await page.isDisabled(".tile .preset"), true);
    model.deviceparameters.AllowPresetChange = true;
    model.deviceparameters.DisplayButtons = [{ ID: "operate", Display: true }];
    channel.push("ReloadParameters");
    await page.waitForSelector(".tile .onoff:visible");
    assert.equal(await page.isDisabled(".tile .preset"), false);
    await page.close();
  });

  test("pushes: ReloadDevice rebuilds, AsioReset removes, UpdateTheme switches; a closed socket rejects", async () => {
    const model = new ProgramModel(peers.ports, { instances: 3, used: 2 });
    const { page, channel } = await openWeb(model);
    model.device.UsedInstances = 3;
    channel.push("ReloadDevice");
    await until(page, () => document.querySelectorAll(".tile").length === 3);
    channel.push("AsioReset");
    await until(page, () => document.querySelectorAll(".tile").length === 0);
    channel.push("UpdateTheme", "square_dark");
    await until(page, () => document.documentElement.dataset.theme === "square_dark");
    channel.push("UpdateTheme", "mirlot_dark_highcontrast");
    await until(page, () => document.documentElement.dataset.theme === "round_dark");

    const results = await page.evaluate(async () => {
      const s = await import("/js/server_ws.js");
      const out = {};
      out.getAllIP = (await s.server_getAllIP()).Error;
      out.setAll = (await s.server_setAllParameters({}, {})).Error;
      for (const n of ["server_isElevated", "server_restartAsAdmin", "server_restartApplication", "server_restartServerWeb", "server_openEventLog"])
        out[n] = await s[n]().then(() => "resolved", (e) => e.message);
      out.check = await s.server_checkAdmin("x").then(() => "resolved", () => "rejected");
      s.socket.close();
      out.closed = await s.server_getCurrentDevice().then(() => "resolved", (e) => e.message);
      return out;
    });
    assert.deepEqual(results, {
      getAllIP: "server_getAllIP Not Implemented",
      setAll: "server_setAllParameters Not Implemented",
      server_isElevated: "server_isElevated Not Implemented",
      server_restartAsAdmin: "server_restartAsAdmin Not Implemented",
      server_restartApplication: "server_restartApplication Not Implemented",
      server_restartServerWeb: "server_restartServerWeb Not Implemented",
      server_openEventLog: "server_openEventLog Not Implemented",
      check: "rejected",
      closed: "websocket not open",
    });
    await page.close();
  });

  test("reconnects after the channel closes and shows the tiles again", async () => {
    const model = new ProgramModel(peers.ports, { instances: 2, used: 2 });
    const { page, channel } = await openWeb(model);
    channel.closeAll();
    await until(page, () => document.body.classList.contains("offline") || document.querySelectorAll(".tile").length === 2);
    await until(page, () => !document.body.classList.contains("offline") && document.querySelectorAll(".tile .tile-name").length === 2 && document.querySelector(".tile .tile-name").textContent.startsWith("Studio"));
    await page.close();
  });
});
