// Shared pieces of the page tests: the browser, a static file server over
// the page assets, the instance peer, and artifacts.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the page tests through ctest`);
  return v;
};

export const SOURCE = env("PAGES_SOURCE");
export const BIN = env("PAGES_BIN");
export const TEST_BIN = env("PAGES_TEST_BIN");
export const ARTIFACTS = env("PAGES_ARTIFACTS");
mkdirSync(ARTIFACTS, { recursive: true });

const require = createRequire(path.join(env("PAGES_NODE_MODULES"), "/"));
const { chromium } = require("playwright-core");

export async function launch() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
}

export const artifact = (name) => path.join(ARTIFACTS, name);

export function tempDir(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

const TYPES = { ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".html": "text/html", ".xml": "text/xml", ".xsl": "text/xsl" };

/**
 * Serves `index` (HTML text) at "/" and the files of assets/static at the
 * root, as the program's servers do. Resolves with {url, close}.
 */
export function serveStatic(index) {
  const root = path.join(SOURCE, "assets", "static");
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(index);
    }
    const file = path.normalize(path.join(root, url.pathname));
    if (!file.startsWith(root + path.sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) })),
  );
}

/** The index page rendered by the program's own template set. */
export function renderPage(variant, theme = "") {
  return execFileSync(path.join(TEST_BIN, "render_page"), [variant, theme], { encoding: "utf8" });
}

/**
 * Starts real processing instances with their web servers and audio.
 * Resolves with {ports, stop}. `auth` = [user, password, unloggedRights].
 */
export async function startInstances(count, auth = []) {
  const storage = tempDir("pages-presets-");
  const child = spawn(path.join(TEST_BIN, "instance_server"), [String(count), storage.dir, ...auth], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`instance_server ended with ${code}`)));
  });
  const { ports } = JSON.parse(line);
  return {
    ports,
    async stop() {
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      storage.remove();
    },
  };
}

/** A WebSocket client of one instance speaking its JSON protocol. */
export async function instanceClient(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error(`instance on port ${port} refused`));
  });
  const waiting = [];
  ws.onmessage = (ev) => waiting.shift()(ev.data);
  return {
    ask(obj) {
      return new Promise((resolve) => {
        waiting.push((text) => resolve(JSON.parse(text)));
        ws.send(typeof obj === "string" ? obj : JSON.stringify(obj));
      });
    },
    close: () => ws.close(),
  };
}

/** Polls `fn` in the page until it returns a truthy value (Playwright's own waiting). */
export const until = (page, fn, arg, timeout = 10000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });

/** Waits until `fn` (on the test's side) holds, checking every 20 ms, for up to 10 s. */
export async function eventually(fn, what = "condition") {
  const end = Date.now() + 10000;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
