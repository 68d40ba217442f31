// From page load to the start-up calls answered, in Chromium against `pennowl serve` on a
// fresh data directory. Each load uses a fresh browser context (no cache). Baseline: the
// moment the same page's document is parsed (DOMContentLoaded end), from the same loads.
// PENNOWL_PROGRAM names the program (default build/pennowl).

import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { launch, median, percentile, sourceDir } from "./common.mjs";

const { makeTempRoot, removeTree, startServe } = await import(
  pathToFileURL(join(sourceDir, "tests", "e2e", "harness.mjs")).href
);

const LOADS = Number(process.env.LOADS ?? 20);
// set_names, three load_memory, load_saved_folders, list_models, and the save of the loaded
// folder list.
const STARTUP_CALLS = 7;

const root = makeTempRoot();
const server = await startServe(root);
const browser = await launch();
const ready = [];
const answered = [];
try {
  for (let i = 0; i < LOADS; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(server.address);
    const timing = await page.evaluate(async (calls) => {
      const invokes = () =>
        performance
          .getEntriesByType("resource")
          .filter(
            (entry) =>
              entry.name.endsWith("/api/invoke") && entry.responseEnd > 0,
          );
      while (invokes().length < calls)
        await new Promise((resolve) => setTimeout(resolve, 5));
      const navigation = performance.getEntriesByType("navigation")[0];
      return {
        ready: navigation.domContentLoadedEventEnd,
        answered: Math.max(...invokes().map((entry) => entry.responseEnd)),
      };
    }, STARTUP_CALLS);
    ready.push(timing.ready);
    answered.push(timing.answered);
    await context.close();
  }
} finally {
  await browser.close();
  await server.stop();
  removeTree(root);
}

const line = (label, values) =>
  console.log(
    `${label.padEnd(34)} median ${median(values).toFixed(1)} ms  p90 ${percentile(values, 90).toFixed(1)} ms`,
  );
line("baseline: document parsed", ready);
line(`start-up calls answered (${STARTUP_CALLS})`, answered);
line(
  "answered after the document was parsed",
  answered.map((value, index) => value - ready[index]),
);
console.log(
  `target: at most 300 ms: ${median(answered) <= 300 ? "met" : "NOT met"} (median)`,
);
