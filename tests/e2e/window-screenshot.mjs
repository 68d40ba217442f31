// Opens the real window under a virtual X server, waits for the page to draw, and keeps a PNG
// of the screen in artifacts/window.png. Fails when the page's accent colour never appears
// (the window stayed blank or showed an error page).
// Usage: node window-screenshot.mjs  (PENNOWL_PROGRAM names the program)

import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import {
  ensureArtifacts,
  makeTempRoot,
  programPath,
  removeTree,
} from "./harness.mjs";

const WIDTH = 1400;
const HEIGHT = 900;
const ACCENT = [0x8b, 0x5c, 0xf6];

// Xvfb keeps its screen as an XWD image in -fbdir; read its 32-bit pixels.
function readXwd(path) {
  const data = readFileSync(path);
  const header = (index) => data.readUInt32BE(index * 4);
  const headerSize = header(0);
  const width = header(4);
  const height = header(5);
  const bitsPerPixel = header(11);
  const bytesPerLine = header(12);
  const colours = header(19);
  if (bitsPerPixel !== 32)
    throw new Error(`unexpected ${bitsPerPixel} bits per pixel`);
  const pixels = headerSize + colours * 12;
  const rgb = Buffer.alloc(width * height * 3);
  const littleEndian = header(7) === 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const offset = pixels + y * bytesPerLine + x * 4;
      const value = littleEndian
        ? data.readUInt32LE(offset)
        : data.readUInt32BE(offset);
      const target = (y * width + x) * 3;
      rgb[target] = (value >> 16) & 0xff;
      rgb[target + 1] = (value >> 8) & 0xff;
      rgb[target + 2] = value & 0xff;
    }
  }
  return { width, height, rgb };
}

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, body) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(body.length);
  const typed = Buffer.concat([Buffer.from(type, "ascii"), body]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(typed));
  return Buffer.concat([length, typed, crc]);
}

function png({ width, height, rgb }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc(height * (width * 3 + 1));
  for (let y = 0; y < height; y++) {
    rgb.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function accentPixels({ rgb }) {
  let count = 0;
  for (let i = 0; i < rgb.length; i += 3) {
    if (
      rgb[i] === ACCENT[0] &&
      rgb[i + 1] === ACCENT[1] &&
      rgb[i + 2] === ACCENT[2]
    )
      count++;
  }
  return count;
}

const root = makeTempRoot();
const frameBuffer = join(root, "fb");
mkdirSync(frameBuffer);
const child = spawn(
  "xvfb-run",
  [
    "-a",
    "-s",
    `-screen 0 ${WIDTH}x${HEIGHT}x24 -fbdir ${frameBuffer}`,
    programPath(),
  ],
  {
    env: {
      ...process.env,
      XDG_DATA_HOME: join(root, "data"),
      XDG_CACHE_HOME: join(root, "cache"),
    },
    stdio: "inherit",
    detached: true,
  },
);
let image = null;
try {
  for (
    let attempt = 0;
    attempt < 30 && !(image && accentPixels(image) > 1000);
    attempt++
  ) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    try {
      image = readXwd(join(frameBuffer, "Xvfb_screen0"));
    } catch {
      image = null;
    }
  }
} finally {
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    // Already gone.
  }
}
const found = image ? accentPixels(image) : 0;
if (image) writeFileSync(join(ensureArtifacts(), "window.png"), png(image));
removeTree(root);
if (found <= 1000) {
  console.error(`the window never showed the page (accent pixels: ${found})`);
  process.exit(1);
}
console.log(`window.png written (${found} accent pixels)`);
