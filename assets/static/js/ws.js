// The instance link: one command client on a processing instance, a tree of
// the instance's variables kept current by polling "change" every 250 ms,
// and the page widgets bound to variable paths by their data-variable
// attribute. A widget element carries its controller in `el.widget`
// ({ update(link) }, and calls link.set(path, value) on a user change).
import { errorText, getPath, merge, treeOf } from "./util.js";

export const POLL_MS = 250;

/** The message of an instance's "ERROR" answer (text or {command, message}). */
export function instanceError(err) {
  if (typeof err === "string") return err;
  if (err && typeof err === "object") return err.command ? `${err.command}: ${err.message}` : String(err.message ?? "");
  return String(err);
}

export class ws_server_link {
  /**
   * @param server   the server layer (server_newClient, server_sendCommand, server_closeClient)
   * @param idx      instance index
   * @param root     element whose [data-variable] descendants are bound
   * @param onError  (text) shows an error of this instance; "" clears it
   */
  constructor(server, idx, root, onError) {
    this.server = server;
    this.idx = idx;
    this.root = root;
    this.onError = onError;
    this.tree = {};
    this.closed = false;
    this.timer = 0;
    this.polls = 0;
    this.pollFailed = false;
  }

  async open() {
    try {
      await this.server.server_newClient(this.idx);
    } catch (e) {
      this.onError(errorText(e));
      return false;
    }
    if (this.closed) {
      this.server.server_closeClient(this.idx).catch(() => {});
      return false;
    }
    this.poll();
    return true;
  }

  /** Stops polling and closes the client; the tile is going away. */
  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.timer);
    this.server.server_closeClient(this.idx).catch(() => {});
  }

  value(path) {
    return getPath(this.tree, path);
  }

  /**
   * Sends one instance command ({name: argument}) and applies its answer.
   * Resolves with the answer object; rejects with the error text after
   * showing it.
   */
  async command(obj) {
    let answer;
    try {
      const text = await this.server.server_sendCommand(this.idx, JSON.stringify(obj));
      answer = typeof text === "string" ? JSON.parse(text) : text;
    } catch (e) {
      const msg = errorText(e);
      if (!this.closed) this.onError(msg);
      throw new Error(msg);
    }
    if (this.closed) return answer;
    if (answer && "ERROR" in answer) {
      const msg = instanceError(answer.ERROR);
      this.onError(msg);
      throw new Error(msg);
    }
    const data = answer?.get ?? answer?.change;
    if (data && typeof data === "object") {
      merge(this.tree, data);
      this.refresh();
    }
    return answer;
  }

  /** A widget changed: "set" the value, then "get" it back. */
  async set(path, value) {
    await this.command({ set: treeOf(path, value) });
    await this.command({ get: treeOf(path, null) });
  }

  /** Pushes the tree to every bound widget of the tile. */
  refresh() {
    for (const node of this.root.querySelectorAll("[data-variable]")) node.widget?.update(this);
  }

  async poll() {
    if (this.closed) return;
    try {
      await this.command({ change: window.JSONVars });
      this.polls++;
      if (this.pollFailed) this.onError("");
      this.pollFailed = false;
    } catch {
      // shown by command(); polling goes on so the tile recovers by itself
      this.pollFailed = true;
    }
    if (!this.closed) this.timer = setTimeout(() => this.poll(), POLL_MS);
  }
}
