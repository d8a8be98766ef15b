// Dialogs of the desktop window: set-up (display, general, instances,
// rights, tools) and the per-instance dialog. Every set-up field applies as
// soon as it changes and shows the program's value again when that fails.
import { page, attempt, showMessage } from "./base.js";
import { makeDialog, promptDialog } from "./dialog.js";
import { PASSWORD_HIDDEN, reloadParameters, saveParameters } from "./parameters_host.js";
import { THEMES, applyTheme, currentTheme } from "./style.js";
import { el } from "./util.js";

export const MAX_PORT = 65535;

/** The port-range rule: null when `first` fits `count` instances, else the message. */
export function portRangeError(first, count) {
  if (!Number.isInteger(first) || first < 1 || first + count > MAX_PORT)
    return `Invalid Port Number<br>You have ${count} instances.<br>The first port must be less than or equal to ${MAX_PORT - count}`;
  return null;
}

const field = (label, input, hint) =>
  el("label", { class: "field" }, el("span", { class: "label-text" }, label), input, hint ? el("small", {}, hint) : null);
const check = (label, input) => el("label", { class: "check" }, input, el("span", {}, label));

/** Saves a change of the global parameters; false (and the form refilled) on failure. */
async function saveGlobal(change) {
  const ok = await saveParameters({ ...page.parameters, ...change }, page.deviceparameters);
  if (!ok) fillSetup();
  return ok;
}
async function saveDevice(change) {
  const ok = await saveParameters(page.parameters, { ...page.deviceparameters, ...change });
  if (!ok) fillSetup();
  return ok;
}

const ui = {};

function tabs(panels) {
  const list = el("div", { class: "tabs", role: "tablist", "aria-label": "Set-up" });
  const select = (i) =>
    panels.forEach((p, j) => {
      p.tab.setAttribute("aria-selected", String(i === j));
      p.tab.tabIndex = i === j ? 0 : -1;
      p.panel.hidden = i !== j;
    });
  panels.forEach((p, i) => {
    p.tab = el("button", { type: "button", role: "tab", id: `setup-tab-${i}`, "aria-controls": `setup-panel-${i}`, onclick: () => select(i) }, p.title);
    p.tab.addEventListener("keydown", (ev) => {
      const d = ev.key === "ArrowRight" ? 1 : ev.key === "ArrowLeft" ? -1 : 0;
      if (!d) return;
      const k = (i + d + panels.length) % panels.length;
      select(k);
      panels[k].tab.focus();
    });
    p.panel = el("div", { role: "tabpanel", id: `setup-panel-${i}`, "aria-labelledby": `setup-tab-${i}`, class: "tab-panel" }, p.body);
    list.append(p.tab);
  });
  select(0);
  return [list, ...panels.map((p) => p.panel)];
}

async function changePortRange() {
  const count = page.tiles.length;
  const text = await promptDialog("HTTP port range", "First port", { type: "number", value: String(page.tiles[0]?.inst?.HttpPort ?? 50001) });
  if (text === null) return;
  const first = Number(text);
  const err = portRangeError(first, count);
  if (err) return showMessage(err, "HTTP port range");
  for (const [i, t] of page.tiles.entries()) {
    const r = await attempt(() => page.server.server_updateDevicePort(first + i, t.idx));
    if (!r.ok) break;
    t.inst.HttpPort = r.value || first + i;
  }
}

async function setPassword() {
  const a = ui.pw1.value;
  const b = ui.pw2.value;
  if (a !== b) return showMessage("The two passwords differ.", "Administrator password");
  if (!(await saveGlobal({ AdminPassword: a }))) return;
  if (!(await attempt(() => page.server.server_setupAdmin(a))).ok) return;
  ui.pw1.value = ui.pw2.value = "";
  await reloadParameters();
  showMessage(a ? "The administrator password is set." : "The administrator password is removed.", "Administrator password");
}

/** Builds the set-up dialog once; its fields are filled from the page state when it opens. */
export function buildSetup() {
  ui.theme = el("select", { onchange: () => {
    const path = applyTheme(ui.theme.value);
    page.server.server_setTheme(path).catch(() => {});
  } }, THEMES.map((t) => el("option", { value: t.path }, t.title)));

  ui.autorun = el("input", { type: "checkbox", onchange: () => saveDevice({ AutoRun: ui.autorun.checked }) });
  const applyWeb = async () => {
    const port = Number(ui.webPort.value);
    if (!Number.isInteger(port) || port < 1 || port > MAX_PORT) return fillSetup();
    const ok = await saveDevice({ WebHTTPEnable: ui.webEnable.checked, WebHTTPPort: port, WebHTTPInterface: ui.webIf.value });
    if (ok) attempt(() => page.server.server_restartServerWeb());
  };
  ui.webEnable = el("input", { type: "checkbox", onchange: applyWeb });
  ui.webPort = el("input", { type: "number", min: 1, max: MAX_PORT, onchange: applyWeb });
  ui.webIf = el("select", { onchange: applyWeb });
  ui.webStatus = el("output", { id: "web-status", class: "web-status", "aria-live": "polite" }, page.webStatus?.Message ?? "");
  ui.showStats = el("input", { type: "checkbox", onchange: async () => {
    if (await saveGlobal({ ShowStats: ui.showStats.checked })) document.getElementById("stats").hidden = !ui.showStats.checked;
  } });
  ui.checkUpdate = el("input", { type: "checkbox", onchange: () => saveGlobal({ StartupCheckUpdate: ui.checkUpdate.checked }) });

  ui.used = el("input", { type: "number", min: 1, onchange: async () => {
    const n = Number(ui.used.value);
    const max = page.currentdevice?.MaxInstances ?? 1;
    if (!Number.isInteger(n) || n < 1 || n > max) {
      showMessage(`The number of instances must be between 1 and ${max}.`, "Instances");
      return fillSetup();
    }
    if (!(await attempt(() => page.server.server_setUsedInstances(n))).ok) fillSetup();
  } });
  ui.maxInfo = el("small");

  ui.pw1 = el("input", { type: "password", autocomplete: "new-password" });
  ui.pw2 = el("input", { type: "password", autocomplete: "new-password" });
  ui.allowPreset = el("input", { type: "checkbox", onchange: () => saveDevice({ AllowPresetChange: ui.allowPreset.checked }) });
  ui.buttons = el("div", { class: "switches" });

  ui.elevated = el("button", { type: "button", class: "btn", onclick: () => attempt(() => page.server.server_restartAsAdmin()) }, "Restart as administrator");

  const body = tabs([
    { title: "Display", body: [field("Theme", ui.theme)] },
    {
      title: "General",
      body: [
        check("Start with the session", ui.autorun),
        el("fieldset", {}, el("legend", {}, "Remote web access"),
          check("Web server", ui.webEnable), field("Port", ui.webPort), field("Interface", ui.webIf), field("Status", ui.webStatus)),
        check("Show statistics", ui.showStats),
        check("Check for updates at start", ui.checkUpdate),
      ],
    },
    { title: "Instances", body: [field("Number of instances", ui.used, ui.maxInfo)] },
    {
      title: "Rights",
      body: [
        el("fieldset", {}, el("legend", {}, "Administrator password"),
          field("New password", ui.pw1), field("Repeat", ui.pw2),
          el("button", { type: "button", class: "btn", onclick: setPassword }, "Set password"),
          el("small", {}, "Leave both empty to remove the password.")),
        el("fieldset", {}, el("legend", {}, "Remote users"), check("Allow preset change", ui.allowPreset), ui.buttons),
      ],
    },
    {
      title: "Tools",
      body: [
        el("div", { class: "tools" },
          el("button", { type: "button", class: "btn", onclick: changePortRange }, "Change HTTP port range"),
          el("button", { type: "button", class: "btn", onclick: () => attempt(() => page.server.server_restartServerWeb()) }, "Restart web server"),
          el("button", { type: "button", class: "btn", onclick: () => attempt(() => page.server.server_restartApplication()) }, "Restart application"),
          ui.elevated,
          el("button", { type: "button", class: "btn", onclick: () => attempt(() => page.server.server_openEventLog()) }, "Event log"),
          el("button", { type: "button", class: "btn", onclick: () => page.ext.checkUpdate?.(false) }, "Check for updates")),
      ],
    },
  ]);
  const dlg = makeDialog("dlg-setup", "Set-up", body, [
    el("form", { method: "dialog" }, el("button", { class: "btn primary" }, "Close")),
  ]);
  dlg.classList.add("setup");
  page.server.server_isElevated().then((r) => (ui.elevated.hidden = Boolean(r?.Bool)), () => {});
  return dlg;
}

/** Fills the set-up fields from the page state. */
export function fillSetup() {
  if (!ui.theme) return;
  const p = page.parameters ?? {};
  const d = page.deviceparameters ?? {};
  const dev = page.currentdevice ?? {};
  ui.theme.value = currentTheme();
  ui.autorun.checked = Boolean(d.AutoRun);
  ui.webEnable.checked = Boolean(d.WebHTTPEnable);
  ui.webPort.value = d.WebHTTPPort ?? "";
  ui.webIf.replaceChildren(el("option", { value: "" }, "Any"), ...(window.aIPAddr ?? []).map((a) => el("option", { value: a }, a)));
  if (d.WebHTTPInterface && !(window.aIPAddr ?? []).includes(d.WebHTTPInterface))
    ui.webIf.append(el("option", { value: d.WebHTTPInterface }, d.WebHTTPInterface));
  ui.webIf.value = d.WebHTTPInterface ?? "";
  ui.showStats.checked = Boolean(p.ShowStats);
  ui.checkUpdate.checked = Boolean(p.StartupCheckUpdate);
  ui.used.value = dev.UsedInstances ?? 1;
  ui.used.max = dev.MaxInstances ?? 1;
  ui.maxInfo.textContent = `From 1 to ${dev.MaxInstances ?? 1}`;
  ui.allowPreset.checked = Boolean(d.AllowPresetChange);
  const shown = new Map((d.DisplayButtons ?? []).map((b) => [b.ID, b.Display]));
  ui.buttons.replaceChildren(
    ...(window.PRODUCT_BUTTON ?? []).map((b) => {
      const box = el("input", { type: "checkbox", onchange: () => {
        const list = (d.DisplayButtons ?? []).map((x) => (x.ID === b.ID ? { ...x, Display: box.checked } : x));
        if (!list.some((x) => x.ID === b.ID)) list.push({ ID: b.ID, Display: box.checked });
        saveDevice({ DisplayButtons: list }).then((ok) => ok && page.tiles.forEach((t) => t.updateAccess()));
      } });
      box.checked = shown.get(b.ID) === true;
      return check(`Show ${b.Title} button`, box);
    }),
  );
  ui.pw1.placeholder = ui.pw2.placeholder = p.AdminPassword === PASSWORD_HIDDEN ? "(set)" : "";
}

/** document.ServerWebStatus: the external web server's state in the set-up dialog. */
export function serverWebStatus(status) {
  page.webStatus = status;
  if (!ui.webStatus) return;
  ui.webStatus.textContent = status?.Message ?? "";
  ui.webStatus.classList.toggle("error", Boolean(status?.IsError));
}

/** The per-instance dialog: processor name and HTTP port. */
export function instanceDialog(tile) {
  const name = el("input", { type: "text", maxlength: 64, value: tile.link.value("processorname") ?? "" });
  const port = el("input", { type: "number", min: 1, max: MAX_PORT, value: tile.inst?.HttpPort ?? "" });
  const form = el("form", { method: "dialog" }, field("Name", name), field("HTTP port", port),
    el("div", { class: "dialog-actions" },
      el("button", { type: "button", class: "btn", onclick: () => dlg.close() }, "Cancel"),
      el("button", { type: "submit", class: "btn primary", value: "ok" }, "Apply")));
  const dlg = makeDialog(`dlg-instance-${tile.idx}`, `Instance ${tile.idx + 1}`, form);
  dlg.addEventListener("close", async () => {
    dlg.remove();
    if (dlg.returnValue !== "ok") return;
    if (name.value && name.value !== tile.link.value("processorname")) {
      await tile.link.set("processorname", name.value).catch(() => {});
    }
    const p = Number(port.value);
    if (p && p !== tile.inst?.HttpPort) {
      const r = await attempt(() => page.server.server_updateDevicePort(p, tile.idx));
      if (r.ok) tile.inst.HttpPort = r.value || p;
    }
  });
  dlg.showModal();
  name.focus();
}

export function openSetup() {
  fillSetup();
  document.getElementById("dlg-setup").showModal();
}
