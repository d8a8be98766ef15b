// Desktop-window additions to the device: the device and naming combos, the
// routing combos of each tile, the name's click-to-edit, the meters' click
// that opens the instance's own web page, and the routing and start-error
// functions the program calls.
import { page, attempt, clearTiles, showMessage } from "./base.js";
import { reloadDevice } from "./device.js";
import { instanceDialog } from "./dialog_host.js";
import { baseName, el, errorText, setBrText } from "./util.js";

const NO_DEVICE = "Select Device";
const DISCONNECT = -1;

const deviceCombo = () => document.getElementById("device-combo");
const namingCombo = () => document.getElementById("naming-combo");

/** Controls that need a running device. */
function setDeviceControls(enabled) {
  for (const c of document.querySelectorAll("[data-needs-device]")) c.disabled = !enabled;
}

/** Fills the device combo from the program's device list. */
export async function loadDeviceList() {
  const r = await attempt(() => page.server.server_getAllDevices());
  page.devices = r.value ?? [];
  const combo = deviceCombo();
  combo.replaceChildren(el("option", { value: "" }, NO_DEVICE), ...page.devices.map((d) => el("option", { value: d }, d)));
  combo.value = page.currentdevice?.Name ?? "";
}

async function loadNamingList() {
  const [names, current] = await Promise.all([
    page.server.server_getIONamingList().catch(() => []),
    page.server.server_getCurrentIONaming().catch(() => ""),
  ]);
  const combo = namingCombo();
  combo.replaceChildren(...(names ?? []).map((n) => el("option", { value: n }, baseName(n))));
  combo.value = current ?? "";
}

function select(label, options, value, onchange) {
  const s = el("select", { "aria-label": label, onchange: () => onchange(Number(s.value)) }, options);
  s.value = String(value);
  return s;
}

const option = (value, text, extra = {}) => el("option", { value, ...extra }, text);

/** The routing combos of one tile from the current device. */
function renderRouting(tile) {
  const dev = page.currentdevice;
  const inst = tile.inst;
  const n = tile.idx + 1;
  if (!dev || !inst) return tile.routing.replaceChildren();
  const inputs = dev.Inputs ?? [];
  const outputs = dev.Outputs ?? [];
  const available = dev.AvailableOutputs ?? [];
  const change = (fn) => async () => {
    try {
      await fn();
    } catch (e) {
      showMessage(errorText(e), "Error");
    }
    await updateRouting();
  };

  const input = select(
    `Input of instance ${n}`,
    [option(DISCONNECT, "Disconnect"), ...inputs.map((name, i) => option(i, name))],
    inst.InputIdx ?? DISCONNECT,
    (v) => change(() => (v === DISCONNECT ? page.server.server_removeInput(tile.idx) : page.server.server_addInput(tile.idx, v)))(),
  );
  const outs = (inst.OutputsIdx ?? []).map((o) =>
    select(
      `Output ${outputs[o] ?? o} of instance ${n}`,
      [option(DISCONNECT, "Disconnect"), option(o, outputs[o] ?? String(o)), ...available.map((a) => option(a, outputs[a] ?? String(a)))],
      o,
      (v) =>
        change(() => (v === DISCONNECT ? page.server.server_removeOutput(tile.idx, o) : page.server.server_replaceOutput(tile.idx, o, v)))(),
    ),
  );
  const connect = available.length
    ? select(
        `Connect an output to instance ${n}`,
        [option(DISCONNECT, "Connect Output", { disabled: true }), ...available.map((a) => option(a, outputs[a] ?? String(a)))],
        DISCONNECT,
        (v) => change(() => page.server.server_addOutput(tile.idx, v))(),
      )
    : null;
  // The rebuild replaces the list the keyboard was on: the focus goes to
  // the list now in its place, so Tab carries on from there.
  const lists = () => [...tile.routing.querySelectorAll("select")];
  const at = lists().indexOf(document.activeElement);
  tile.routing.replaceChildren(
    el("div", { class: "route in" }, el("span", { class: "route-label" }, "In"), input),
    el("div", { class: "route out" }, el("span", { class: "route-label" }, "Out"), outs, connect),
  );
  if (at >= 0) lists()[Math.min(at, lists().length - 1)]?.focus();
}

/** document.UpdateRouting: the current device again, every tile's combos rebuilt. */
export async function updateRouting() {
  const r = await attempt(() => page.server.server_getCurrentDevice());
  if (!r.ok) return;
  const dev = r.value;
  page.currentdevice = dev;
  for (const t of page.tiles) {
    t.inst = dev.Instances?.[t.idx] ?? t.inst;
    renderRouting(t);
  }
}

/** document.ErrorStartDevice: no tiles, no device controls, the error in their place. */
export function errorStartDevice(text) {
  clearTiles();
  setDeviceControls(false);
  const box = document.getElementById("device-error");
  setBrText(box.querySelector(".device-error-text"), text);
  box.hidden = false;
}

function openInstancePage(tile) {
  if (!page.isLogged || !tile.inst?.HttpPort) return;
  attempt(() => page.server.server_openDevice(tile.inst.HttpPort));
}

export const hostDeviceExt = {
  async beforeReloadDevice() {
    await loadNamingList();
  },

  deviceSelected(dev) {
    deviceCombo().value = dev?.Name ?? "";
    const has = Boolean(dev?.Name);
    setDeviceControls(has);
    if (!has) document.getElementById("dlg-setup")?.close();
    page.ext.deviceChanged?.(dev);
  },

  decorateTile(tile) {
    renderRouting(tile);
    tile.name.addEventListener("click", () => page.isLogged && instanceDialog(tile));
    tile.meterBox.addEventListener("click", () => openInstancePage(tile));
    tile.meterBox.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" || ev.key === " ") {
        ev.preventDefault();
        openInstancePage(tile);
      }
    });
  },

  tileAccess(tile) {
    const logged = page.isLogged;
    tile.routing.hidden = !logged;
    tile.name.disabled = !logged;
    tile.name.title = logged ? "Rename, change the port" : "";
    if (logged) {
      tile.meterBox.setAttribute("role", "button");
      tile.meterBox.setAttribute("tabindex", "0");
      tile.meterBox.title = "Open the instance's web page";
    } else {
      tile.meterBox.removeAttribute("role");
      tile.meterBox.removeAttribute("tabindex");
      tile.meterBox.title = "";
    }
  },
};

/** The device bar under the header: device, naming, driver tools. */
export function buildDeviceBar() {
  const bar = el(
    "section",
    { id: "device-bar", class: "device-bar", "aria-label": "Device" },
    el("label", {}, el("span", { class: "label-text" }, "Device"), el("select", {
      id: "device-combo",
      onchange: async (ev) => {
        const name = ev.target.value;
        if (!name) return;
        if (!(await attempt(() => page.server.server_loadDevice(name))).ok) ev.target.value = page.currentdevice?.Name ?? "";
      },
    })),
    el("label", {}, el("span", { class: "label-text" }, "Channel names"), el("select", {
      id: "naming-combo",
      "data-needs-device": true,
      onchange: async (ev) => {
        await attempt(() => page.server.server_loadIONaming(ev.target.value));
        await reloadDevice();
      },
    })),
    el("button", { type: "button", class: "btn", "data-needs-device": true, onclick: () => attempt(() => page.server.server_openIONamigDirectory()) }, "Naming folder"),
    el("button", { type: "button", class: "btn", "data-needs-device": true, onclick: () => attempt(() => page.server.server_controlPanel()) }, "Control panel"),
    el("button", { type: "button", class: "btn", onclick: () => attempt(() => page.server.server_reloadDriver()) }, "Reload driver"),
  );
  document.getElementById("header").after(bar);
  setDeviceControls(false);
}
