// Reads the pixels of a local X display over one kept connection (the core
// protocol's GetImage on the root window), many times faster than running
// xwd for every look at the screen.
import net from "node:net";

const pad4 = (n) => (n + 3) & ~3;

export class XScreen {
  /** Connects to display ":N" through its local socket; resolves once the server accepted. */
  static async open(display) {
    const number = /^:(\d+)/.exec(display)?.[1];
    if (number === undefined) throw new Error(`XScreen: display ${display} is not local`);
    const s = new XScreen(net.connect(`/tmp/.X11-unix/X${number}`));
    const setup = Buffer.alloc(12);
    setup.write("l", 0, "latin1"); // little-endian requests and replies
    setup.writeUInt16LE(11, 2);
    s.socket.write(setup);
    const head = await s.read(8);
    if (head[0] !== 1) throw new Error(`XScreen: the X server refused the connection (status ${head[0]})`);
    const body = await s.read(head.readUInt16LE(6) * 4);
    const vendorLength = body.readUInt16LE(16);
    const formats = body[21];
    const formatsAt = 32 + pad4(vendorLength);
    const screenAt = formatsAt + formats * 8;
    s.root = body.readUInt32LE(screenAt);
    s.width = body.readUInt16LE(screenAt + 20);
    s.height = body.readUInt16LE(screenAt + 22);
    const depth = body[screenAt + 38];
    for (let i = 0; i < formats; i++) {
      const f = formatsAt + i * 8;
      if (body[f] === depth) [s.bitsPerPixel, s.scanlinePad] = [body[f + 1], body[f + 2]];
    }
    if (body[22] !== 0 || (s.bitsPerPixel !== 24 && s.bitsPerPixel !== 32)) {
      throw new Error(`XScreen: ${s.bitsPerPixel}-bit pixels in byte order ${body[22]} not handled`);
    }
    return s;
  }

  constructor(socket) {
    this.socket = socket;
    this.chunks = [];
    this.size = 0;
    this.want = null;
    socket.on("data", (d) => {
      this.chunks.push(d);
      this.size += d.length;
      this.deliver();
    });
    socket.on("error", (e) => this.want?.reject(e));
    socket.on("close", () => this.want?.reject(new Error("XScreen: the X server closed the connection")));
  }

  deliver() {
    if (!this.want || this.size < this.want.n) return;
    const { n, resolve } = this.want;
    this.want = null;
    const all = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.size);
    this.chunks = all.length > n ? [all.subarray(n)] : [];
    this.size -= n;
    resolve(all.subarray(0, n));
  }

  read(n) {
    return new Promise((resolve, reject) => {
      this.want = { n, resolve, reject };
      this.deliver();
    });
  }

  /**
   * The pixels of the whole screen: {width, height, at(x, y) → 0xRRGGBB}.
   * Requests go one at a time, so every reply is the one awaited.
   */
  async image() {
    const req = Buffer.alloc(20);
    req[0] = 73; // GetImage
    req[1] = 2; // ZPixmap
    req.writeUInt16LE(5, 2);
    req.writeUInt32LE(this.root, 4);
    req.writeUInt16LE(this.width, 12);
    req.writeUInt16LE(this.height, 14);
    req.writeUInt32LE(0xffffffff, 16);
    this.socket.write(req);
    let head = await this.read(32);
    // Events come unasked too (MappingNotify when xdotool remaps a key to type it): 32 bytes each.
    while (head[0] > 1) head = await this.read(32);
    if (head[0] === 0) throw new Error(`XScreen: GetImage failed with X error ${head[1]}`);
    const pixels = await this.read(head.readUInt32LE(4) * 4);
    const bytes = this.bitsPerPixel / 8;
    const line = Math.ceil((this.width * this.bitsPerPixel) / this.scanlinePad) * (this.scanlinePad / 8);
    return {
      width: this.width,
      height: this.height,
      at: (x, y) => {
        const i = y * line + x * bytes;
        return pixels[i] | (pixels[i + 1] << 8) | (pixels[i + 2] << 16);
      },
    };
  }

  close() {
    this.socket.destroy();
  }
}
