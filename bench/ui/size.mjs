// Built page size: every JavaScript and CSS file of ui/dist, gzipped at level 9, against the
// 80 KB budget (the Markdown parser included). Run `npm run build` in ui/ first.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { distDir } from "./common.mjs";

const BUDGET = 80 * 1024;
const assets = join(distDir, "assets");
let raw = 0;
let packed = 0;
for (const name of readdirSync(assets).filter((file) =>
  /\.(js|css)$/.test(file),
)) {
  const bytes = readFileSync(join(assets, name));
  const gz = gzipSync(bytes, { level: 9 }).length;
  raw += bytes.length;
  packed += gz;
  console.log(
    `${name.padEnd(28)} ${String(bytes.length).padStart(8)} B  ${String(gz).padStart(7)} B gzipped`,
  );
}
console.log(
  `total JS+CSS                 ${String(raw).padStart(8)} B  ${String(packed).padStart(7)} B gzipped`,
);
console.log(
  `budget ${BUDGET} B: ${((packed / BUDGET) * 100).toFixed(1)} % used (${packed <= BUDGET ? "within" : "OVER"})`,
);
process.exitCode = packed <= BUDGET ? 0 : 1;
