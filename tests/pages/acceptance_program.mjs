// The whole program as the acceptance test runs it: its own folders and
// registry, started and stopped as a user does, its log, its registry read
// back with mirlot-reg, and its WebSocket channel as a remote page speaks it.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { BIN, SOURCE } from "./lib.mjs";

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const listening = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, "127.0.0.1", () => (c.destroy(), resolve(true)));
    c.on("error", () => resolve(false));
  });

/** Waits until `fn` holds, checking every 50 ms, for up to `timeout` ms. */
export async function waitFor(fn, what, timeout = 20000) {
  const end = Date.now() + timeout;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** A user's folders under `root`, with the machine hive beside them and the shipped drivers registered. */
export function userEnvironment(root, display) {
  const env = {
    ...process.env,
    HOME: root,
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_STATE_HOME: path.join(root, "state"),
    XDG_RUNTIME_DIR: path.join(root, "runtime"),
    TMPDIR: root,
    MIRLOT_MACHINE_REGISTRY: path.join(root, "machine.db"),
    DISPLAY: display,
    NO_AT_BRIDGE: "1",
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  execFileSync(path.join(SOURCE, "scripts", "register-drivers"), [path.dirname(BIN)], { env, stdio: "ignore" });
  return env;
}

/** mirlot-reg with the user's environment: the query's text, or null when the key or value is missing. */
export function registry(env, ...args) {
  try {
    return execFileSync(path.join(BIN, "mirlot-reg"), args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch {
    return null;
  }
}

/** The data of one REG_SZ or REG_DWORD value (a number for REG_DWORD), or null. */
export function registryValue(env, key, name) {
  const text = registry(env, "query", key, "/v", name);
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const m = text && new RegExp(`^\\s+${escaped}\\s+(REG_\\w+)[ \\t]*(.*)$`, "m").exec(text);
  if (!m) return null;
  return m[1] === "REG_DWORD" || m[1] === "REG_QWORD" ? Number(m[2]) : m[2];
}

/** The names of the subkeys of `key`, in the registry's order. */
export function registrySubkeys(env, key) {
  const text = registry(env, "query", key) ?? "";
  const prefix = key.replace(/^HKLM\\/i, "HKEY_LOCAL_MACHINE\\").replace(/^HKCU\\/i, "HKEY_CURRENT_USER\\").toLowerCase() + "\\";
  return text.split("\n").filter((l) => l.toLowerCase().startsWith(prefix)).map((l) => l.slice(prefix.length));
}

/**
 * torvin-host in a session bus of its own (as a desktop session has one),
 * its standard error kept as the log.
 */
export class Program {
  constructor(env, args) {
    this.log = "";
    this.session = spawn("dbus-run-session", ["--", path.join(BIN, "torvin-host"), ...args], {
      env, detached: true, stdio: ["ignore", "ignore", "pipe"],
    });
    this.session.stderr.on("data", (d) => (this.log += d));
    this.exited = new Promise((r) => this.session.once("exit", (code, signal) => r({ code, signal })));
  }

  /** Waits for a log line matching `re`, after `from` (an offset of the log). */
  async logLine(re, what, timeout = 30000, from = 0) {
    await waitFor(() => re.test(this.log.slice(from)), `${what}\n--- program log ---\n${this.log}`, timeout);
  }

  /** The program's own process id: the session's child. */
  pid() {
    const p = this.session.pid;
    const children = readFileSync(`/proc/${p}/task/${p}/children`, "utf8").trim().split(/\s+/).filter(Boolean);
    const host = children.find((c) => readFileSync(`/proc/${c}/comm`, "utf8").trim() === "torvin-host");
    if (!host) throw new Error("torvin-host is not running in its session");
    return Number(host);
  }

  /** SIGTERM, as the session manager or the tray's Close ends it; resolves with the exit. */
  async terminate(timeout = 30000) {
    process.kill(this.pid(), "SIGTERM");
    let timer;
    const limit = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`the program did not end within ${timeout} ms of SIGTERM\n${this.log}`)), timeout)));
    try {
      return await Promise.race([this.exited, limit]);
    } finally {
      clearTimeout(timer);
    }
  }

  /** Last resort at the end of a failed test: the whole session group. */
  async kill() {
    if (this.session.exitCode !== null || this.session.signalCode !== null) return;
    process.kill(-this.session.pid, "SIGKILL");
    await this.exited;
  }
}

/** A page connection of the program's WebSocket channel, as a remote browser opens it. */
export async function channel(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/wsquorl`);
  await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = () => reject(new Error(`no WebSocket channel on port ${port}`)))));
  let ref = 0;
  const waiting = new Map();
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    waiting.get(m.RefID)?.(m);
    waiting.delete(m.RefID);
  };
  const ask = (Cmd, Data = null) =>
    new Promise((resolve) => {
      const RefID = ++ref;
      waiting.set(RefID, resolve);
      ws.send(JSON.stringify({ Cmd, Data, RefID }));
    });
  /** An instance command through a client of the channel; resolves with the parsed answer. */
  const instance = async (Idx, command) => {
    const a = await ask("SendCommand", { Idx, Cmd: JSON.stringify(command) });
    if (a.Error) throw new Error(`SendCommand ${Idx}: ${a.Error}`);
    return JSON.parse(a.Data);
  };
  return { ask, instance, close: () => ws.close() };
}
