// Starts `pennowl serve` on a throw-away data directory and a headless Chromium that talks to
// it. Everything lives under one temporary folder that is removed afterwards.

import { spawn } from "node:child_process";
import { createServer } from "node:http";
import {
  mkdtempSync,
  mkdirSync,
  rmSync,
  writeFileSync,
  chmodSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, "..", "..");
export const artifactsDir = join(here, "artifacts");

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function programPath() {
  return process.env.PENNOWL_PROGRAM ?? join(sourceDir, "build", "pennowl");
}

export function makeTempRoot() {
  return mkdtempSync(join(tmpdir(), "pennowl-e2e-"));
}

// Starts the server and resolves once it has printed its address. `port` 0 picks a free one;
// a program started again on the same port serves the same origin (and so the same storage).
export function startServe(root, extraEnv = {}, port = 0) {
  const dataHome = join(root, "data");
  mkdirSync(dataHome, { recursive: true });
  const child = spawn(programPath(), ["serve", "--port", String(port)], {
    // The cache too: a factory reset there removes the saved model readings.
    env: {
      ...process.env,
      XDG_DATA_HOME: dataHome,
      XDG_CACHE_HOME: join(root, "cache"),
      ...extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  return new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(
        new Error(`pennowl serve printed no address within 15 s\n${stderr}`),
      );
    }, 15000);
    child.on("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(
        new Error(
          `pennowl serve exited with ${code} before printing its address\n${stderr}`,
        ),
      );
    });
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const match = /^(http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/.exec(
        line.trim(),
      );
      if (!match) return;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      resolvePromise({
        address: match[1],
        dataDir: join(dataHome, "Pennowl"),
        stop: (graceMs) => stopChild(child, graceMs),
        stderr: () => stderr,
      });
    });
  });
}

// Asks the program to end, and ends it after `graceMs` if it has not.
function stopChild(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null)
    return Promise.resolve();
  return new Promise((resolvePromise) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
    child.once("exit", () => {
      clearTimeout(timer);
      resolvePromise();
    });
    child.kill("SIGTERM");
  });
}

export async function launchBrowser(root) {
  const profile = join(root, "profile");
  mkdirSync(profile, { recursive: true });
  // Loaded here so that the window check, which needs no browser, runs without the driver.
  const { chromium } = await import("playwright-core");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.PENNOWL_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1400, height: 900 },
  });
  return context;
}

export function writeExecutable(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

// A file that passes the model library's header check; the runner below never reads it.
export function writeModelFile(path) {
  const body = Buffer.alloc(64 * 1024, 0);
  body.write("GGUF", 0, "ascii");
  writeFileSync(path, body);
}

export function removeTree(path) {
  rmSync(path, { recursive: true, force: true });
}

export function ensureArtifacts() {
  mkdirSync(artifactsDir, { recursive: true });
  return artifactsDir;
}

// Another web server on 127.0.0.1, as any local program may run one, that records every request
// it gets. GET /page is a page that loads an image and calls fetch with credentials.
export function startOtherServer() {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push({ url: request.url, headers: request.headers });
    if (request.url === "/page") {
      response.writeHead(200, { "Content-Type": "text/html" });
      response.end(
        '<!doctype html><img src="/pixel.png"><script>' +
          'fetch("/probe", { credentials: "include" }).finally(() => (document.title = "done"));' +
          "</script>",
      );
      return;
    }
    response.writeHead(204);
    response.end();
  });
  return new Promise((resolvePromise) => {
    server.listen(0, "127.0.0.1", () => {
      resolvePromise({
        origin: `http://127.0.0.1:${server.address().port}`,
        requests,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}
