// The server layer of the desktop window: every page operation calls the
// function the program bound into the page. Bound functions answer with a
// promise that rejects with the program's error text.

const call = (name, ...args) => {
  const f = window[name];
  if (typeof f !== "function") return Promise.reject(new Error(`${name} is not bound`));
  return f(...args);
};

export const server_setUsedInstances = (n) => call("host_setUsedInstances", n);
export const server_getAllIP = () => call("host_getAllIP");
export const server_getAllDevices = () => call("host_getAllDevices");
export const server_getIONamingList = () => call("host_getIONamingList");
export const server_getCurrentDevice = () => call("host_getCurrentDevice");
export const server_getCurrentIONaming = () => call("host_getCurrentIONaming");
export const server_updateDevicePort = (port, idx) => call("host_updateDevicePort", port, idx);
export const server_loadDevice = (name) => call("host_loadDevice", name);
export const server_controlPanel = () => call("host_controlPanel");
export const server_loadIONaming = (name) => call("host_loadIONaming", name);
export const server_openIONamigDirectory = () => call("host_openIONamigDirectory");
export const server_removeInput = (idx) => call("host_removeInput", idx);
export const server_addInput = (idx, input) => call("host_addInput", idx, input);
export const server_removeOutput = (idx, out) => call("host_removeOutput", idx, out);
export const server_addOutput = (idx, out) => call("host_addOutput", idx, out);
export const server_replaceOutput = (idx, oldOut, newOut) => call("host_replaceOutput", idx, oldOut, newOut);
export const server_getAllParameters = () => call("host_getAllParameters");
export const server_getDeviceParameters = () => call("host_getDeviceParameters");
export const server_setAllParameters = (global, device) => call("host_setAllParameters", global, device);
export const server_reloadDriver = () => call("host_reloadDriver");
export const server_reloadParameters = () => call("host_reloadDriver");
export const server_setupAdmin = (password) => call("host_setupAdmin", password);
export const server_checkAdmin = (password) => call("host_checkAdmin", password);
export const server_setProcessorName = (idx, name) => call("host_setProcessorName", idx, name);
export const server_sendCommand = (idx, text) => call("host_sendCommand", idx, text);
export const server_newClient = (idx) => call("host_newClient", idx);
export const server_closeClient = (idx) => call("host_closeClient", idx);
export const server_openDevice = (port) => call("host_openDevice", port);
export const server_RegisterEvent = () => call("host_RegisterEvent");
export const server_updateLogInOut = (account) => call("host_updateLogInOut", account);
export const server_GetComputeStats = () => call("host_GetComputeStats");
export const server_GetSwitchStats = () => call("host_GetSwitchStats");
export const server_ResetStats = () => call("host_ResetStats");
export const server_isElevated = () => call("host_isElevated");
export const server_restartAsAdmin = () => call("host_restartAsAdmin");
export const server_restartApplication = () => call("host_restartApplication");
export const server_restartServerWeb = () => call("host_restartServerWeb");
export const server_openEventLog = () => call("host_openEventLog");

// Desktop-only operations outside the shared table.
export const server_webviewReady = () => call("host_webview_ready");
export const server_setTheme = (theme) => call("host_setTheme", theme);
export const server_checkUpdate = (silent) => call("host_CheckUpdate", silent);
export const server_cancelUpdate = (id) => call("host_CancelUpdate", id);
export const server_cleanUpdate = (id) => call("host_CleanUpdate", id);
