// The WebSocket command channel of the web variant: requests carry a
// reference number and resolve with the answer's "Data" or reject with its
// "Error"; messages without a reference are pushes from the program.

export const NOT_OPEN = "websocket not open";

export class Socket {
  /**
   * @param {string} url        ws:// or wss:// address of "/wsquorl"
   * @param {object} handlers   onOpen(), onClose(), onPush(cmd, data)
   */
  constructor(url, handlers = {}) {
    this.url = url;
    this.handlers = handlers;
    this.ws = null;
    this.nextRef = 1;
    this.pending = new Map();
    this.retryMs = 500;
    this.stopped = false;
    this.timer = 0;
  }

  /** The address of "/wsquorl" on the page's own host. */
  static pageURL(loc = window.location) {
    return `${loc.protocol === "https:" ? "wss:" : "ws:"}//${loc.host}/wsquorl`;
  }

  get isOpen() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  /** Connects, and reconnects after every loss until close(). */
  connect() {
    this.stopped = false;
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.retryMs = 500;
      this.handlers.onOpen?.();
    };
    ws.onmessage = (ev) => this.receive(ev.data);
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.failPending();
      this.handlers.onClose?.();
      if (!this.stopped) {
        this.timer = setTimeout(() => this.connect(), this.retryMs);
        this.retryMs = Math.min(this.retryMs * 2, 5000);
      }
    };
  }

  close() {
    this.stopped = true;
    clearTimeout(this.timer);
    const ws = this.ws;
    this.ws = null;
    this.failPending();
    ws?.close();
  }

  /** Sends {"Cmd", "Data", "RefID"}; rejects with NOT_OPEN unless open. */
  request(cmd, data = null) {
    if (!this.isOpen) return Promise.reject(new Error(NOT_OPEN));
    const ref = this.nextRef++;
    return new Promise((resolve, reject) => {
      this.pending.set(ref, { resolve, reject });
      this.ws.send(JSON.stringify({ Cmd: cmd, Data: data, RefID: ref }));
    });
  }

  receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      console.warn("websocket: message is not JSON", text);
      return;
    }
    if (msg === null || typeof msg !== "object") return;
    if ("RefID" in msg) {
      const p = this.pending.get(msg.RefID);
      if (!p) return;
      this.pending.delete(msg.RefID);
      if (msg.Error) p.reject(new Error(msg.Error));
      else p.resolve(msg.Data ?? null);
    } else if (typeof msg.Cmd === "string") {
      this.handlers.onPush?.(msg.Cmd, msg.Data ?? null);
    } else if (typeof msg.Error === "string") {
      console.warn("websocket:", msg.Error);
    }
  }

  failPending() {
    for (const p of this.pending.values()) p.reject(new Error(NOT_OPEN));
    this.pending.clear();
  }
}
