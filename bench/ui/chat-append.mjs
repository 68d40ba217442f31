// Cost of one new chat line on a long chat: the built page is served from ui/dist through the
// browser's request routing, its core is a stub that answers the start-up calls, and lines
// arrive as file_activity events on a stand-in event socket, as they would from the core.
// Each sample is the work one event causes inside a frame: the handler, the page's update, and
// the style and layout of the list.
// Baseline: the same on an empty chat, in the same browser.

import { readFileSync } from "node:fs";
import { extname, join } from "node:path";
import { distDir, launch, median, percentile } from "./common.mjs";

const ORIGIN = "http://127.0.0.1:9/";
const LINES = Number(process.env.CHAT_LINES ?? 2000);
const SAMPLES = 100;
const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
};

const ANSWERS = {
  set_names: null,
  load_memory: "# memory\n",
  load_saved_folders: [],
  save_folders: null,
  list_models: [],
};

// Replaces the event socket before the page's script runs; __emit hands it one event.
function fakeSocket() {
  class FakeSocket {
    constructor() {
      window.__socket = this;
    }
    close() {}
  }
  window.WebSocket = FakeSocket;
  window.__emit = (payload) =>
    window.__socket?.onmessage?.({ data: JSON.stringify(payload) });
}

async function measure(page, lines, atEnd) {
  return page.evaluate(
    async ({ lines, samples, atEnd }) => {
      const line = (i) => ({
        event: "file_activity",
        payload: {
          kind: "read",
          path: `/home/me/notes/file-${i}.txt`,
          ok: true,
          detail: "",
        },
      });
      const frame = () =>
        new Promise((resolve) => requestAnimationFrame(() => resolve()));
      for (let i = 0; i < lines; i++) window.__emit(line(i));
      await frame();
      await frame();
      const list = document.querySelector('[data-testid="messages"]');
      const times = [];
      for (let i = 0; i < samples; i++) {
        if (atEnd) list.scrollTop = list.scrollHeight;
        await frame();
        const start = performance.now();
        window.__emit(line(lines + i));
        // The page applies state changes in a microtask; reading the list's height then
        // forces the style and layout work that the next frame would otherwise do.
        await Promise.resolve();
        await Promise.resolve();
        void list.scrollHeight;
        times.push(performance.now() - start);
      }
      const shown = list.querySelectorAll(".bubble").length;
      return { times, shown };
    },
    { lines, samples: SAMPLES, atEnd },
  );
}

async function run(browser, lines, atEnd = false) {
  const page = await browser.newPage({
    viewport: { width: 1400, height: 900 },
  });
  await page.addInitScript(fakeSocket);
  await page.route(`${ORIGIN}**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/api/invoke") {
      const { command } = JSON.parse(route.request().postData());
      return route.fulfill({ json: { ok: ANSWERS[command] ?? null } });
    }
    const file = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    return route.fulfill({
      body: readFileSync(join(distDir, file)),
      contentType: TYPES[extname(file)] ?? "application/octet-stream",
    });
  });
  await page.goto(`${ORIGIN}?token=bench`);
  await page.waitForFunction(() => window.__socket?.onmessage);
  const result = await measure(page, lines, atEnd);
  await page.close();
  return result;
}

function report(label, { times, shown }) {
  console.log(
    `${label.padEnd(26)} lines ${String(shown).padStart(5)}  median ${median(times).toFixed(2)} ms  ` +
      `p95 ${percentile(times, 95).toFixed(2)} ms  max ${Math.max(...times).toFixed(2)} ms`,
  );
  return percentile(times, 95);
}

const browser = await launch();
try {
  const baseline = await run(browser, 0);
  const long = await run(browser, LINES);
  const end = await run(browser, LINES, true);
  report("baseline (empty chat)", baseline);
  report(`${LINES} lines, top shown`, long);
  const p95 = Math.max(
    percentile(long.times, 95),
    report(`${LINES} lines, end shown`, end),
  );
  console.log(
    `target: at most 16 ms per frame: ${p95 <= 16 ? "met" : "NOT met"} (p95)`,
  );
  console.log(
    `ratio to baseline (median): ${(median(long.times) / median(baseline.times)).toFixed(2)}`,
  );
} finally {
  await browser.close();
}
