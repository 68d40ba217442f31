// Shared pieces of the page benchmarks: the browser driver from the end-to-end package and
// the same Chromium flags the tests use.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, "..", "..");
export const distDir = join(sourceDir, "ui", "dist");

const require = createRequire(join(sourceDir, "tests", "e2e", "package.json"));
const driver = await import(
  pathToFileURL(require.resolve("playwright-core")).href
);
const chromium = driver.chromium ?? driver.default.chromium;
const { CHROMIUM_ARGS } = await import(
  pathToFileURL(join(sourceDir, "tests", "e2e", "harness.mjs")).href
);

export async function launch() {
  return chromium.launch({
    executablePath: process.env.PENNOWL_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2
    ? sorted[middle]
    : (sorted[middle - 1] + sorted[middle]) / 2;
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[
    Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)
  ];
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
};

// Serves the built page from ui/dist at `origin` through the browser's request routing; its
// commands, when `answer` is given, are answered by `answer(command, args)` (the page in a
// browser sends them to /api/invoke).
export async function serveBuiltPage(page, origin, answer = null) {
  await page.route(`${origin}**`, async (route) => {
    const url = new URL(route.request().url());
    if (answer && url.pathname === "/api/invoke") {
      const { command, args } = JSON.parse(route.request().postData());
      return route.fulfill({ json: { ok: answer(command, args) } });
    }
    const file = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    return route.fulfill({
      body: readFileSync(join(distDir, file)),
      contentType: TYPES[extname(file)] ?? "application/octet-stream",
    });
  });
}
