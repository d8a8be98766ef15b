// The instance's own page, served by the processing library's web server
// of a real instance: stages and parameters, meters, presets, login and
// the visitor's rights.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { artifact, instanceClient, launch, startInstances, until } from "./lib.mjs";

let browser, peers, host;

before(async () => {
  // An administrator account; visitors who did not log in may view and load.
  peers = await startInstances(1, ["chief", "s3cret", "vx"]);
  browser = await launch();
  host = await instanceClient(peers.ports[0]); // no login: the visitor's rights
});
after(async () => {
  host?.close();
  await browser?.close();
  await peers?.stop();
});

async function open() {
  // The page forbids eval; Playwright's waiting functions need it.
  const page = await browser.newPage({ viewport: { width: 1024, height: 800 }, bypassCSP: true });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const started = Date.now();
  await page.goto(`http://127.0.0.1:${peers.ports[0]}/`);
  await until(page, () => !document.querySelector("main").hasAttribute("aria-busy"));
  return { page, errors, loadMs: Date.now() - started };
}

test("shows every stage's parameters with the preset's values", async () => {
  const { page, errors, loadMs } = await open();
  const stages = await page.$$eval("[data-stage]", (s) => s.map((x) => x.querySelector("h2").firstChild.textContent));
  assert.deepEqual(stages, ["Wide AGC", "2-Band AGC", "6-Band Process", "Limiter", "Output"]);
  // one control per preset parameter, plus the two station settings
  const preset = (await host.ask({ get: { preset: null } })).get.preset;
  const leaves = [];
  const walk = (t, p) => (typeof t === "object" ? Object.entries(t).forEach(([k, v]) => walk(v, p ? `${p}-${k}` : k)) : leaves.push([p, t]));
  walk(preset, "");
  for (const [p, v] of leaves) {
    const shown = await page.$eval(`#p-preset-${p}`, (e) => (e.type === "checkbox" ? e.checked : Number(e.value)));
    assert.equal(shown, v, p);
  }
  assert.equal(await page.textContent("#name"), "Studio 1");
  await page.screenshot({ path: artifact("instance-page-1024x800.png"), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: artifact("instance-page-phone.png") });
  assert.deepEqual(errors, []);
  console.log(`instance page load: ${loadMs} ms`);
  await page.close();
});

test("meters follow the audio", async () => {
  const { page } = await open();
  const read = () => page.$eval('[aria-label="Input L"]', (m) => m.getAttribute("aria-valuenow"));
  await until(page, () => document.querySelector('[aria-label="Input L"]').hasAttribute("aria-valuenow"));
  const seen = new Set();
  for (let i = 0; i < 40 && seen.size < 3; i++) {
    seen.add(await read());
    await page.waitForTimeout(150);
  }
  assert.ok(seen.size >= 3, `input meter values seen: ${[...seen]}`);
  await page.close();
});

test("a visitor without login may load presets but not edit them", async () => {
  const { page } = await open();
  await page.selectOption("#preset-list", "Speech");
  await page.click("#preset-load");
  await until(page, () => document.querySelector("#onair").textContent.startsWith("Preset: Speech"));
  assert.equal((await host.ask({ get: { presetinfo: null } })).get.presetinfo.name, "Speech");

  await page.fill("#p-preset-limiter-ceiling + input", "-3");
  await page.press("#p-preset-limiter-ceiling + input", "Enter");
  await until(page, () => document.querySelector("#error").textContent === "access denied");
  await page.close();
});

test("after login the administrator edits, saves, exports, imports and deletes presets", async () => {
  const { page } = await open();
  await page.fill('#login [name="user"]', "chief");
  await page.fill('#login [name="password"]', "wrong");
  await page.click("#login button");
  await until(page, () => document.querySelector("#error").textContent === "bad credentials");
  await page.fill('#login [name="password"]', "s3cret");
  await page.click("#login button");
  await until(page, () => !document.querySelector("#account").hidden);
  assert.match(await page.textContent("#access"), /administrator/);

  // edit: the instance holds the new value
  await page.fill("#p-preset-limiter-ceiling + input", "-2.5");
  await page.press("#p-preset-limiter-ceiling + input", "Enter");
  await until(page, () => document.querySelector("#p-preset-limiter-ceiling").value === "-2.5");
  assert.equal((await host.ask({ get: { preset: { limiter: { ceiling: null } } } })).get.preset.limiter.ceiling, -2.5);

  // save as a user preset
  page.once("dialog", (d) => d.accept("Morning"));
  await page.click("#preset-save");
  await until(page, () => [...document.querySelectorAll("#preset-list option")].some((o) => o.value === "Morning"));

  // export it, import it under another name
  await page.selectOption("#preset-list", "Morning");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#preset-export")]);
  const file = artifact("Morning.json");
  await download.saveAs(file);
  await page.setInputFiles("#preset-import", { name: "Evening.json", mimeType: "application/json", buffer: (await import("node:fs")).readFileSync(file) });
  await until(page, () => [...document.querySelectorAll("#preset-list option")].some((o) => o.value === "Evening"));
  const list = (await host.ask({ get: { presetlist: null } })).get.presetlist.map((p) => p.name);
  assert.deepEqual(list.sort(), ["Evening", "Morning"]);

  // delete one
  await page.selectOption("#preset-list", "Evening");
  page.once("dialog", (d) => d.accept());
  await page.click("#preset-delete");
  await until(page, () => ![...document.querySelectorAll("#preset-list option")].some((o) => o.value === "Evening"));

  // logout: editing is refused again
  await page.click("#logout");
  await until(page, () => !document.querySelector("#login").hidden);
  await page.fill("#p-preset-limiter-ceiling + input", "-4");
  await page.press("#p-preset-limiter-ceiling + input", "Enter");
  await until(page, () => document.querySelector("#error").textContent === "access denied");
  await page.close();
});
