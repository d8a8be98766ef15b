// Helpers of the security tests: the real program on the virtual card in a
// private set of folders and registry, and a small WebSocket client that
// sends the Origin header a test chooses (a browser on another site would
// send its own; node's WebSocket sends none).
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import { mkdirSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { BIN, SOURCE } from "./lib.mjs";

export const DEVICE = "MIRLOT Virtual 8x8";
export const DEVICE_KEY = `HKCU\\SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\devices\\${DEVICE}`;
export const PARAMETERS_KEY = "HKCU\\SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\parameters";

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** True when a TCP connection to host:port is accepted. */
export function connects(host, port) {
  return new Promise((resolve) => {
    const c = net.connect(port, host, () => (c.destroy(), resolve(true)));
    c.on("error", () => resolve(false));
  });
}

/** The environment of one private installation under `dir`. */
export function privateEnv(dir, display) {
  mkdirSync(path.join(dir, "runtime"), { mode: 0o700 });
  return {
    ...process.env,
    HOME: dir,
    TMPDIR: dir,
    XDG_CONFIG_HOME: path.join(dir, "config"),
    XDG_DATA_HOME: path.join(dir, "data"),
    XDG_STATE_HOME: path.join(dir, "state"),
    XDG_RUNTIME_DIR: path.join(dir, "runtime"),
    MIRLOT_MACHINE_REGISTRY: path.join(dir, "machine.db"),
    DISPLAY: display,
    NO_AT_BRIDGE: "1",
  };
}

/** mirlot-reg with `env`'s registry; returns its standard output. */
export const reg = (env, ...args) => execFileSync(path.join(BIN, "mirlot-reg"), args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });

/**
 * The drivers and one device as the operator would have set it up, with free
 * ports and the remote users' rights (every value of the device is written:
 * the program sets up a device anew, on its defaults, when one is missing).
 */
export async function installDevice(env, { webPort, instancePorts, allowPresetChange, showOperate }) {
  execFileSync(path.join(SOURCE, "scripts", "register-drivers"), [path.dirname(BIN)], { env });
  const dword = (name, value) => reg(env, "add", DEVICE_KEY, "/v", name, "/t", "REG_DWORD", "/d", String(value), "/f");
  dword("WebHTTPPort", webPort);
  dword("WebHTTPEnable", 1);
  reg(env, "add", DEVICE_KEY, "/v", "WebHTTPInterface", "/d", "127.0.0.1", "/f");
  instancePorts.forEach((port, i) =>
    reg(env, "add", `${DEVICE_KEY}\\INSTANCE#${String(i + 1).padStart(4, "0")}`, "/v", "HttpPort", "/t", "REG_DWORD", "/d", String(port), "/f"));
  setRemoteRights(env, { allowPresetChange, showOperate });
}

/** The device's remote-user settings, read by the program when it loads the device. */
export function setRemoteRights(env, { allowPresetChange, showOperate }) {
  reg(env, "add", DEVICE_KEY, "/v", "AllowPresetChange", "/t", "REG_DWORD", "/d", allowPresetChange ? "1" : "0", "/f");
  reg(env, "add", DEVICE_KEY, "/v", "Displayoperate", "/t", "REG_DWORD", "/d", showOperate ? "1" : "0", "/f");
}

/** Waits until `fn` holds, checking every 20 ms, for up to `ms` (a start on a busy machine is slow). */
async function waitFor(fn, what, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

/**
 * Starts torvin-host on the device with `env` and waits until the device has
 * started and its external server and every instance server listen.
 * Resolves with {internalPort, log(), stop()}.
 */
export async function startProgram(env, { webPort, instancePorts }) {
  let log = "";
  const program = spawn("dbus-run-session", ["--", path.join(BIN, "torvin-host"), "-v", `--device=${DEVICE}`], {
    env, detached: true, stdio: ["ignore", "ignore", "pipe"],
  });
  program.stderr.on("data", (d) => (log += d));
  const stop = async () => {
    if (program.exitCode !== null || program.signalCode !== null) return;
    process.kill(-program.pid, "SIGTERM");
    await new Promise((r) => program.once("exit", r));
    // dbus-run-session may end before the program has: wait for the whole group.
    await waitFor(() => !groupAlive(program.pid), "the program's end");
  };
  const internal = () => [...log.matchAll(/Start Web Server HTTP running at 127\.0\.0\.1:(\d+)/g)].map((m) => Number(m[1])).find((p) => p !== webPort);
  try {
    // The device is reported started once its instances have their access set up.
    await waitFor(() => log.includes(`Device "${DEVICE}" started with`), "the device start");
    await waitFor(async () => Boolean(internal()) && (await connects("127.0.0.1", webPort)), "the program's servers");
    for (const port of instancePorts) await waitFor(() => connects("127.0.0.1", port), `the instance server on ${port}`);
  } catch (e) {
    await stop();
    throw new Error(`${e.message}\n--- program log ---\n${log}`);
  }
  return { internalPort: internal(), log: () => log, stop };
}

/**
 * Asks for a WebSocket upgrade of http://host:port/path with `headers`
 * (Origin among them). Resolves with {status} when refused, or with
 * {status: 101, socket} when accepted.
 */
export function upgrade(host, port, urlPath, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host, port, path: urlPath,
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": crypto.randomBytes(16).toString("base64"),
        ...headers,
      },
    });
    req.on("upgrade", (res, socket, head) => {
      if (head.length) socket.unshift(head);
      resolve({ status: res.statusCode, socket });
    });
    req.on("response", (res) => {
      res.resume();
      resolve({ status: res.statusCode });
    });
    req.on("error", reject);
    req.end();
  });
}

/** Frames text messages on an upgraded socket: send(text), next() → the next text message. */
function messages(socket) {
  let buffer = Buffer.alloc(0);
  const queue = [];
  const waiting = [];
  let ended = null;
  const deliver = (m) => (waiting.length ? waiting.shift().resolve(m) : queue.push(m));
  const frame = (opcode, payload) => {
    const mask = crypto.randomBytes(4);
    const len = payload.length;
    if (len > 65535) throw new Error("message too long for this client");
    const head = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len])
      : Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 255]);
    const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
    socket.write(Buffer.concat([head, mask, body]));
  };
  socket.on("data", (d) => {
    buffer = Buffer.concat([buffer, d]);
    for (;;) {
      if (buffer.length < 2) return;
      const opcode = buffer[0] & 15;
      let len = buffer[1] & 127;
      let at = 2;
      if (len === 126) {
        if (buffer.length < 4) return;
        len = buffer.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buffer.length < 10) return;
        len = Number(buffer.readBigUInt64BE(2));
        at = 10;
      }
      if (buffer.length < at + len) return;
      const payload = buffer.subarray(at, at + len);
      buffer = buffer.subarray(at + len);
      if (opcode === 1) deliver(payload.toString("utf8"));
      else if (opcode === 9) frame(10, payload);
      else if (opcode === 8) socket.end();
    }
  });
  socket.on("close", () => {
    ended = new Error("connection closed");
    for (const w of waiting.splice(0)) w.reject(ended);
  });
  return {
    send: (text) => frame(1, Buffer.from(text, "utf8")),
    next: () => (queue.length ? Promise.resolve(queue.shift()) : ended ? Promise.reject(ended)
      : new Promise((resolve, reject) => waiting.push({ resolve, reject }))),
    close: () => socket.destroy(),
  };
}

/** The program's command channel on /wsquorl: ask(Cmd, Data) → the answer object. */
export async function programChannel(host, port) {
  const up = await upgrade(host, port, "/wsquorl");
  if (up.status !== 101) throw new Error(`upgrade refused with ${up.status}`);
  const m = messages(up.socket);
  let ref = 0;
  return {
    async ask(Cmd, Data = null) {
      const RefID = ++ref;
      m.send(JSON.stringify({ RefID, Cmd, Data }));
      for (;;) {
        const answer = JSON.parse(await m.next());
        if (answer.RefID === RefID) return answer;  // pushes carry no RefID
      }
    },
    /** An instance command through the channel: the instance's answer object, or {Error}. */
    async send(idx, command) {
      const a = await this.ask("SendCommand", { Idx: idx, Cmd: JSON.stringify(command) });
      return a.Error ? { Error: a.Error } : JSON.parse(a.Data);
    },
    close: m.close,
  };
}

/** A client of one instance's own server (its page's protocol): ask(obj) → the answer object. */
export async function instanceChannel(host, port, origin) {
  const up = await upgrade(host, port, "/", origin ? { Origin: origin } : {});
  if (up.status !== 101) throw new Error(`upgrade refused with ${up.status}`);
  const m = messages(up.socket);
  return {
    async ask(obj) {
      m.send(JSON.stringify(obj));
      return JSON.parse(await m.next());
    },
    close: m.close,
  };
}

/** GET http://host:port/path: {status, type, body}. */
export function get(host, port, urlPath) {
  return new Promise((resolve, reject) => {
    http.get({ host, port, path: urlPath }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"] ?? "", body }));
    }).on("error", reject);
  });
}
