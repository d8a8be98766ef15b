// Start-up of the web variant: everything goes over the WebSocket channel;
// the program pushes device and parameter changes and the theme.
import { page, installPageFunctions, clearTiles } from "./base.js";
import { reloadDevice } from "./device.js";
import { reloadParameters } from "./parameters_web.js";
import * as server from "./server_ws.js";
import { applyTheme } from "./style.js";

page.server = server;
page.isLogged = false;

installPageFunctions({ reloadDevice, reloadParameters });

const PUSHES = {
  ReloadDevice: () => document.ReloadDevice(),
  ReloadParameters: () => document.ReloadParameters(),
  AsioReset: () => document.AsioReset(),
  UpdateTheme: (theme) => applyTheme(theme),
};

function connected(on) {
  document.body.classList.toggle("offline", !on);
  document.getElementById("connection").textContent = on ? "" : "Connecting…";
}

server.socket.handlers = {
  async onOpen() {
    connected(true);
    try {
      await document.ReloadParameters();
      await document.ReloadDevice();
    } catch (e) {
      console.warn("start-up:", e);
    }
  },
  onClose() {
    // The connection's instance clients ended with it; the tiles come back
    // with the next connection.
    clearTiles();
    connected(false);
  },
  onPush(cmd, data) {
    PUSHES[cmd]?.(data);
  },
};
connected(false);
server.socket.connect();
