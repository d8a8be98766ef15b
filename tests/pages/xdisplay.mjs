// A private X display for the desktop window (Xvfb with a window manager),
// and screenshots of it as PNG files.
import { execFileSync, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import zlib from "node:zlib";

/** Starts Xvfb on a free display and openbox on it; resolves with {display, stop}. */
export async function startDisplay(width = 1600, height = 1000) {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  const display = `:${number}`;
  const wm = spawn("openbox", ["--sm-disable"], { env: { ...process.env, DISPLAY: display }, stdio: "ignore" });
  return {
    display,
    async stop() {
      for (const p of [wm, xvfb]) {
        if (p.exitCode === null) {
          p.kill("SIGTERM");
          await new Promise((r) => p.once("exit", r));
        }
      }
    },
  };
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

/** Saves the whole screen of `display` as a PNG (xwd's 24- or 32-bit ZPixmap, converted here). */
export function screenshot(display, file) {
  const xwd = execFileSync("xwd", ["-root", "-silent", "-display", display], { maxBuffer: 64 << 20 });
  const u32 = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const width = u32(4);
  const height = u32(5);
  const bitsPerPixel = u32(11);
  const bytesPerLine = u32(12);
  const byteOrder = u32(7); // 0 LSBFirst
  const ncolors = u32(19);
  const bytes = bitsPerPixel / 8;
  if (bytes !== 3 && bytes !== 4) throw new Error(`xwd: ${bitsPerPixel} bits per pixel not handled`);
  const data = headerSize + ncolors * 12;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const p = data + y * bytesPerLine + x * bytes;
      const v = byteOrder === 0 ? xwd.readUIntLE(p, bytes) : xwd.readUIntBE(p, bytes);
      const o = y * (width * 3 + 1) + 1 + x * 3;
      raw[o] = (v >> 16) & 255;
      raw[o + 1] = (v >> 8) & 255;
      raw[o + 2] = v & 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  writeFileSync(file, Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]));
}
