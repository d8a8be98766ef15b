// The program as the operator's page sees it, for the page tests that run
// without the whole program: the bound functions of the desktop window and
// the commands of the WebSocket channel, with the device state they report,
// over real processing instances (every instance command goes to a real
// instance's protocol). Every call is recorded for the tests to check.
import { instanceClient } from "./lib.mjs";

export class ProgramModel {
  /** @param ports web-server ports of real instances; tile i uses ports[i % n] */
  constructor(ports, { instances = 2, used = 2 } = {}) {
    this.ports = ports;
    this.calls = [];
    this.clients = new Map();
    this.failSend = new Set(); // indexes whose commands fail
    this.parameters = { SSLCertificate: "", SSLPrivate: "", AdminPassword: "", IsInstalled: true, ShowStats: false, StartupCheckUpdate: false };
    this.deviceparameters = { DisplayButtons: [{ ID: "operate", Display: true }], WebHTTPPort: 50000, WebHTTPInterface: "", WebHTTPEnable: true, AllowPresetChange: true, AutoRun: false };
    this.devices = ["MIRLOT Virtual 8x8", "MIRLOT Virtual 16x16"];
    this.password = "";
    this.setDevice("MIRLOT Virtual 8x8", instances, used);
  }

  setDevice(name, instances, used) {
    this.device = {
      Name: name,
      MaxInstances: instances,
      UsedInstances: used,
      Inputs: ["In 1-2", "In 3-4", "In 5-6", "In 7-8"],
      Outputs: ["Out 1-2", "Out 3-4", "Out 5-6", "Out 7-8"],
      Instances: Array.from({ length: instances }, (_, i) => ({ UUID: `uuid-${i}`, HttpPort: 50001 + i, InputIdx: i < 4 ? i : -1, OutputsIdx: i < 4 ? [i] : [] })),
    };
    this.updateAvailable();
  }

  updateAvailable() {
    const used = new Set(this.device.Instances.flatMap((i) => i.OutputsIdx));
    this.device.AvailableOutputs = this.device.Outputs.map((_, i) => i).filter((i) => !used.has(i));
  }

  currentDevice() {
    return structuredClone({ ...this.device, Param: this.deviceparameters });
  }

  count(name) {
    return this.calls.filter((c) => c[0] === name).length;
  }

  async closeAll() {
    for (const c of this.clients.values()) c.close();
    this.clients.clear();
  }

  /** A bound function of the desktop window (name as bound, arguments as a list). */
  async host(name, args) {
    this.calls.push([name, ...args]);
    const d = this.device;
    switch (name) {
      case "host_getAllParameters": return { Parameters: this.parameters, DeviceParameters: this.deviceparameters, Error: "" };
      case "host_getDeviceParameters": return this.deviceparameters;
      case "host_getAllDevices": return this.devices;
      case "host_getAllIP": return ["127.0.0.1", "192.0.2.10"];
      case "host_getCurrentDevice": return this.currentDevice();
      case "host_getIONamingList": return ["default.json", "studio.json"];
      case "host_getCurrentIONaming": return "studio.json";
      case "host_newClient": {
        const [idx] = args;
        if (idx >= d.UsedInstances) throw new Error("NewClient Invalid instance index");
        this.clients.get(idx)?.close();
        this.clients.set(idx, await instanceClient(this.ports[idx % this.ports.length]));
        return null;
      }
      case "host_closeClient": {
        this.clients.get(args[0])?.close();
        this.clients.delete(args[0]);
        return null;
      }
      case "host_sendCommand": {
        const [idx, text] = args;
        if (!text) throw new Error("SendCommand Command can not be empty");
        const c = this.clients.get(idx);
        if (!c || this.failSend.has(idx)) throw new Error("SendCommand Invalid instance index");
        return JSON.stringify(await c.ask(text));
      }
      case "host_setProcessorName": {
        const [idx, n] = args;
        return JSON.stringify(await this.clients.get(idx).ask({ set: { processorname: n } }));
      }
      case "host_addInput": d.Instances[args[0]].InputIdx = args[1]; return null;
      case "host_removeInput": d.Instances[args[0]].InputIdx = -1; return null;
      case "host_addOutput": d.Instances[args[0]].OutputsIdx.push(args[1]); this.updateAvailable(); return null;
      case "host_removeOutput": {
        const inst = d.Instances[args[0]];
        inst.OutputsIdx = inst.OutputsIdx.filter((o) => o !== args[1]);
        this.updateAvailable();
        return null;
      }
      case "host_replaceOutput": {
        const inst = d.Instances[args[0]];
        inst.OutputsIdx = inst.OutputsIdx.map((o) => (o === args[1] ? args[2] : o)).sort((a, b) => a - b);
        this.updateAvailable();
        return null;
      }
      case "host_updateDevicePort": d.Instances[args[1]].HttpPort = args[0]; return args[0];
      case "host_setUsedInstances": d.UsedInstances = args[0]; return null;
      case "host_loadDevice": this.setDevice(args[0], 4, 2); return null;
      case "host_checkAdmin": if (args[0] !== this.password) throw new Error("invalid password"); return null;
      case "host_setAllParameters": {
        this.parameters = { ...args[0] };
        this.deviceparameters = { ...args[1] };
        if (this.parameters.AdminPassword && this.parameters.AdminPassword !== "④password hidden④") {
          this.password = this.parameters.AdminPassword;
          this.parameters.AdminPassword = "④password hidden④";
        } else if (!this.parameters.AdminPassword) this.password = "";
        return null;
      }
      case "host_GetComputeStats": return { Min: 0.5, Avg: 0.8, Dev: 0.1, Max: 1.6, Period: 5.333, Total: 90061000 };
      case "host_GetSwitchStats": return { Min: 5.3, Avg: 5.333, Dev: 0.02, Max: 5.4, Period: 5.333, Total: 42000 };
      case "host_isElevated": return { Bool: false, Error: "" };
      case "host_CheckUpdate": return { Uint64: 0, Error: "" };
      case "host_CancelUpdate":
      case "host_CleanUpdate": return { Bool: true, Error: "" };
      default: return null; // the rest only acts on the program
    }
  }

  /** A command of the WebSocket channel; resolves with the answer object. */
  async ws(cmd, data) {
    const answer = (d, e = "") => ({ Cmd: cmd, Data: d ?? null, Error: e });
    const hostName = { GetAllParameters: "host_getAllParameters", GetCurrentDevice: "host_getCurrentDevice", GetDeviceParameters: "host_getDeviceParameters", NewClient: "host_newClient", CloseClient: "host_closeClient", SendCommand: "host_sendCommand", SetProcessorName: "host_setProcessorName" }[cmd];
    if (!hostName) {
      this.calls.push([cmd, data]);
      return answer(null, "command not found");
    }
    const args = { NewClient: [data?.Idx ?? 0], CloseClient: [data?.Idx ?? 0], SendCommand: [data?.Idx ?? 0, data?.Cmd ?? ""], SetProcessorName: [data?.Idx ?? 0, data?.Name ?? ""] }[cmd] ?? [];
    try {
      return answer(await this.host(hostName, args));
    } catch (e) {
      return answer(null, e.message);
    }
  }
}

/** Binds the model's functions into a page as the desktop window does. */
export async function bindHost(page, model) {
  await page.exposeFunction("__mirlotHost", (name, args) => model.host(name, args));
  const names = [
    "host_console_error", "host_console_warn", "host_console_log", "host_isElevated", "host_restartAsAdmin",
    "host_restartApplication", "host_restartServerWeb", "host_openEventLog", "host_setUsedInstances", "host_getAllIP",
    "host_getAllDevices", "host_getIONamingList", "host_getCurrentDevice", "host_getCurrentIONaming",
    "host_updateDevicePort", "host_loadDevice", "host_controlPanel", "host_loadIONaming", "host_openIONamigDirectory",
    "host_removeInput", "host_addInput", "host_removeOutput", "host_addOutput", "host_replaceOutput",
    "host_getAllParameters", "host_getDeviceParameters", "host_setAllParameters", "host_reloadDriver", "host_setupAdmin",
    "host_checkAdmin", "host_setProcessorName", "host_getProcessorName", "host_sendCommand", "host_newClient",
    "host_closeClient", "host_openDevice", "host_RegisterEvent", "host_updateLogInOut", "host_GetComputeStats",
    "host_GetSwitchStats", "host_ResetStats", "host_webview_ready", "host_CancelUpdate", "host_CleanUpdate",
    "host_CheckUpdate", "host_setTheme",
  ];
  await page.addInitScript((list) => {
    window.HOST_EMBEDED_APP = true;
    for (const n of list) window[n] = (...a) => window.__mirlotHost(n, a);
  }, names);
}

/** Answers the page's WebSocket as the program's channel does; returns a push function. */
export async function routeChannel(page, model) {
  const open = new Set();
  await page.routeWebSocket(/\/wsquorl$/, (ws) => {
    open.add(ws);
    ws.onClose(() => open.delete(ws));
    ws.onMessage(async (text) => {
      const m = JSON.parse(text);
      const a = await model.ws(m.Cmd, m.Data);
      ws.send(JSON.stringify({ RefID: m.RefID, ...a }) + "\n");
    });
  });
  return {
    push(cmd, data = null) {
      for (const ws of open) ws.send(JSON.stringify({ Cmd: cmd, Data: data }) + "\n");
    },
    closeAll() {
      for (const ws of open) ws.close();
    },
  };
}
