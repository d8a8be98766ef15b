// The installation dialog, shown while the program is not yet installed:
// choose the device and the number of instances to use.
import { page, attempt } from "./base.js";
import { makeDialog } from "./dialog.js";
import { el } from "./util.js";

const ui = {};

function refresh() {
  const dev = page.currentdevice;
  ui.device.replaceChildren(el("option", { value: "" }, "Select Device"), ...page.devices.map((d) => el("option", { value: d }, d)));
  ui.device.value = dev?.Name ?? "";
  ui.used.disabled = !dev?.Name;
  ui.used.max = dev?.MaxInstances ?? 1;
  if (document.activeElement !== ui.used) ui.used.value = dev?.UsedInstances ?? 1;
  ui.max.textContent = dev?.Name ? `From 1 to ${dev.MaxInstances}` : "";
  checkApply();
}

function checkApply() {
  const n = Number(ui.used.value);
  const dev = page.currentdevice;
  ui.apply.disabled = !dev?.Name || !Number.isInteger(n) || n < 1 || n > (dev.MaxInstances ?? 1) || n === dev.UsedInstances;
}

export function openInstall() {
  ui.device = el("select", { onchange: () => ui.device.value && attempt(() => page.server.server_loadDevice(ui.device.value)) });
  ui.used = el("input", { type: "number", min: 1, oninput: checkApply });
  ui.max = el("small");
  ui.apply = el("button", { type: "button", class: "btn", onclick: async () => {
    if ((await attempt(() => page.server.server_setUsedInstances(Number(ui.used.value)))).ok) ui.apply.disabled = true;
  } }, "Apply");
  const dlg = makeDialog(
    "dlg-install",
    "Installation",
    [
      el("p", {}, "Choose the sound device and how many processors run on it."),
      el("label", { class: "field" }, el("span", { class: "label-text" }, "Device"), ui.device),
      el("div", { class: "field-row" },
        el("label", { class: "field" }, el("span", { class: "label-text" }, "Number of instances"), ui.used, ui.max),
        ui.apply),
    ],
    [el("form", { method: "dialog" }, el("button", { class: "btn primary" }, "Done"))],
  );
  dlg.addEventListener("close", () => {
    page.ext.installChanged = null;
    dlg.remove();
  });
  page.ext.installChanged = refresh;
  refresh();
  dlg.showModal();
}
