// The server layer of the web variant: every page operation as a WebSocket
// request. Operations the program does not offer remotely answer as the
// desktop page's callers expect ("... Not Implemented").
import { Socket } from "./socket.js";

export const socket = new Socket(Socket.pageURL());

const req = (cmd, data = null) => socket.request(cmd, data);
const notImplementedValue = (name) => Promise.resolve({ Error: `${name} Not Implemented` });
const notImplemented = (name) => Promise.reject(new Error(`${name} Not Implemented`));

export const server_setUsedInstances = (n) => req("SetUsedInstances", { inst: n });
export const server_getAllIP = () => notImplementedValue("server_getAllIP");
export const server_getAllDevices = () => req("GetAllDevices");
export const server_getIONamingList = () => req("GetIONamingList");
export const server_getCurrentDevice = () => req("GetCurrentDevice");
export const server_getCurrentIONaming = () => req("GetCurrentIONaming");
export const server_updateDevicePort = (port, idx) => req("UpdateDevicePort", { Port: port, Idx: idx });
export const server_loadDevice = (name) => req("LoadDevice", { Name: name });
export const server_controlPanel = () => req("ControlPanel");
export const server_loadIONaming = (name) => req("LoadIONaming", { Name: name });
export const server_openIONamigDirectory = () => req("OpenIONamigDirectory");
export const server_removeInput = (idx) => req("RemoveInput", { Idx: idx });
export const server_addInput = (idx, input) => req("AddInput", { Idx: idx, In: input });
export const server_removeOutput = (idx, out) => req("RemoveOutput", { Idx: idx, Out: out });
export const server_addOutput = (idx, out) => req("AddOutput", { Idx: idx, Out: out });
export const server_replaceOutput = (idx, oldOut, newOut) => req("ReplaceOutput", { Idx: idx, Old: oldOut, New: newOut });
export const server_getAllParameters = () => req("GetAllParameters");
export const server_getDeviceParameters = () => req("GetDeviceParameters");
export const server_setAllParameters = () => notImplementedValue("server_setAllParameters");
export const server_reloadDriver = () => req("ReloadDriver");
export const server_reloadParameters = () => req("ReloadParameters");
export const server_setupAdmin = (password) => req("SetupAdmin", { Password: password });
export const server_checkAdmin = () => notImplemented("server_checkAdmin");
export const server_setProcessorName = (idx, name) => req("SetProcessorName", { Idx: idx, Name: name });
export const server_sendCommand = (idx, text) => req("SendCommand", { Idx: idx, Cmd: text });
export const server_newClient = (idx) => req("NewClient", { Idx: idx });
export const server_closeClient = (idx) => req("CloseClient", { Idx: idx });
// Tiles of the web variant never offer the instance's own page.
export const server_openDevice = () => notImplemented("server_openDevice");
export const server_RegisterEvent = () => req("RegisterEvent");
export const server_updateLogInOut = (account) => req("UpdateLogInOut", { Account: account });
export const server_GetComputeStats = () => req("GetComputeStats");
export const server_GetSwitchStats = () => req("GetSwitchStats");
export const server_ResetStats = () => req("ResetStat");
export const server_isElevated = () => notImplemented("server_isElevated");
export const server_restartAsAdmin = () => notImplemented("server_restartAsAdmin");
export const server_restartApplication = () => notImplemented("server_restartApplication");
export const server_restartServerWeb = () => notImplemented("server_restartServerWeb");
export const server_openEventLog = () => notImplemented("server_openEventLog");
