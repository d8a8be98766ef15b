// Start-up of the desktop window: parameters, the device list, the
// installation dialog on a first run, the statistics, then "page ready" to
// the program, which starts the device and reloads the page's device.
import { page, attempt, installPageFunctions } from "./base.js";
import { reloadDevice } from "./device.js";
import { buildDeviceBar, errorStartDevice, hostDeviceExt, loadDeviceList, updateRouting } from "./device_host.js";
import { buildSetup, fillSetup, openSetup, serverWebStatus } from "./dialog_host.js";
import { login, logout, reloadParameters } from "./parameters_host.js";
import * as server from "./server_host.js";
import { startStats } from "./stats.js";

page.server = server;
page.isLogged = false;

let updateId = null;

async function checkUpdate(silent) {
  if (updateId !== null) return;
  const r = await server.server_checkUpdate(silent).catch((e) => ({ Uint64: 0, Error: String(e) }));
  if (r.Error) {
    if (!silent) window.OnUpdateError({ silentmode: silent, error: r.Error });
    return;
  }
  updateId = r.Uint64;
}

page.ext = {
  ...hostDeviceExt,
  checkUpdate,
  updateDone() {
    if (updateId === null) return;
    server.server_cleanUpdate(updateId).catch(() => {});
    updateId = null;
  },
  deviceChanged() {
    page.ext.installChanged?.();
    fillSetup();
  },
  parametersLoaded: fillSetup,
};

installPageFunctions({ reloadDevice, reloadParameters });
document.UpdateRouting = updateRouting;
document.ErrorStartDevice = errorStartDevice;
document.ServerWebStatus = serverWebStatus;

buildDeviceBar();
buildSetup();
document.getElementById("btn-admin").addEventListener("click", login);
document.getElementById("btn-live").addEventListener("click", logout);
document.getElementById("btn-setup").addEventListener("click", openSetup);

await attempt(() => reloadParameters());
await loadDeviceList();
if (page.parameters && !page.parameters.IsInstalled) {
  setTimeout(async () => (await import("./install.js")).openInstall(), 100);
}
startStats(server);
server.server_RegisterEvent().catch(() => {});
if (page.parameters?.StartupCheckUpdate) checkUpdate(true);
server.server_webviewReady().catch(() => {});
