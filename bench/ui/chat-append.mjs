// Cost of one new chat line on a long chat: the built page is served from ui/dist through the
// browser's request routing, its core is a stub that answers the start-up calls, and lines
// arrive as file_activity events on a stand-in event socket, as they would from the core.
// Each sample is the work one event causes inside a frame: the handler, the page's update, and
// the style and layout of the list; with the list at its end (it follows) and scrolled up.
// Baseline: the same on an empty chat, in the same browser.
// Second case: a reply of 2,000 characters of Markdown arriving for a message sent on a chat of
// 2,000 lines, from the moment the core's answer reaches the page to the list laid out at its
// new end (the page runs as in the window, whose bridge hands the answer over directly).

import { launch, median, percentile, serveBuiltPage } from "./common.mjs";

const ORIGIN = "http://127.0.0.1:9/";
const LINES = Number(process.env.CHAT_LINES ?? 2000);
const SAMPLES = 100;
const REPLY_SAMPLES = 30;
const TRACE_CATEGORIES = ["devtools.timeline", "blink.user_timing", "toplevel"];

const ANSWERS = {
  set_names: null,
  load_memory: "# memory\n",
  load_saved_folders: [],
  save_folders: null,
  list_models: [],
  list_chats: [],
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
      // Not at the end: the person has scrolled up to read, so the list keeps its place.
      if (!atEnd) {
        list.scrollTop = 0;
        await frame();
      }
      const times = [];
      for (let i = 0; i < samples; i++) {
        if (atEnd) list.scrollTop = list.scrollHeight;
        await frame();
        performance.mark("sample-start");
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
  await serveBuiltPage(page, ORIGIN, (command) => ANSWERS[command] ?? null);
  await page.goto(`${ORIGIN}?token=bench`);
  await page.waitForFunction(() => window.__socket?.onmessage);
  await browser.startTracing(page, { categories: TRACE_CATEGORIES });
  const result = await measure(page, lines, atEnd);
  const trace = JSON.parse((await browser.stopTracing()).toString());
  await page.close();
  return { ...result, cpu: mainThreadTimes(trace) };
}

// About 2,000 characters: paragraphs, emphasis, a list, inline code, a link and a code block.
const REPLY = (() => {
  const parts = [
    "Here is what I found in **your notes** about the *garden plan*, in short:",
    "- Water the `tomatoes` every morning before nine, and check the soil first.",
    "- Move the [herb pots](https://example.org/herbs) to the south window in March.",
    "- Order seeds for beans, peas and **two kinds** of lettuce before the end of the month.",
    "```sh\nfind ~/garden -name '*.md' -newer plan.md | sort | head -n 20\n```",
  ];
  let text = "";
  for (let i = 0; text.length < 2000; i++)
    text += `${parts[i % parts.length]}\n\n`;
  return text.slice(0, 2000);
})();

// Stands in for the window's message channel: start-up commands are answered at once, chat
// requests are kept for the benchmark to answer.
function fakeWindow(answers) {
  localStorage.setItem("fa_active_model", "m.gguf");
  window.__asks = [];
  window.webkit = {
    messageHandlers: {
      pennowl: {
        postMessage(text) {
          const message = JSON.parse(text);
          if (message.command === "ask_agent")
            return void window.__asks.push(message.id);
          const value = answers[message.command] ?? null;
          setTimeout(
            () => window.__pennowlBridge.resolve(message.id, true, value),
            0,
          );
        },
      },
    },
  };
}

async function measureReply(page, lines, reply) {
  return page.evaluate(
    async ({ lines, samples, reply }) => {
      const frame = () =>
        new Promise((resolve) => requestAnimationFrame(() => resolve()));
      // Resolves after every microtask the answer set off (the page's update included).
      const settled = () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(0);
        });
      for (let i = 0; i < lines; i++)
        window.__pennowlBridge.event("file_activity", {
          kind: "read",
          path: `/home/me/notes/file-${i}.txt`,
          ok: true,
          detail: "",
        });
      await frame();
      await frame();
      const list = document.querySelector('[data-testid="messages"]');
      const field = document.querySelector(
        "textarea[placeholder='Type a message...']",
      );
      const times = [];
      for (let i = 0; i < samples; i++) {
        field.value = `question ${i}`;
        field.dispatchEvent(new Event("input", { bubbles: true }));
        field.dispatchEvent(
          new KeyboardEvent("keydown", { key: "Enter", bubbles: true }),
        );
        await frame();
        await frame();
        const id = window.__asks.at(-1);
        performance.mark("sample-start");
        const start = performance.now();
        window.__pennowlBridge.resolve(id, true, reply);
        await settled();
        void list.scrollHeight;
        times.push(performance.now() - start);
        const atEnd =
          list.scrollHeight - list.scrollTop - list.clientHeight <= 40;
        if (!atEnd) throw new Error("the list did not follow the reply");
      }
      const shown = list.querySelectorAll(".bubble").length;
      return { times, shown };
    },
    { lines, samples: REPLY_SAMPLES, reply },
  );
}

async function runReply(browser, lines) {
  const page = await browser.newPage({
    viewport: { width: 1400, height: 900 },
  });
  await page.addInitScript(fakeWindow, {
    ...ANSWERS,
    list_models: [{ name: "m.gguf", path: "/models/m.gguf", size: 1 }],
  });
  await serveBuiltPage(page, ORIGIN);
  await page.goto(ORIGIN);
  await page.waitForFunction(() => document.querySelector("textarea"));
  await page.waitForTimeout(200);
  await browser.startTracing(page, { categories: TRACE_CATEGORIES });
  const result = await measureReply(page, lines, REPLY);
  const trace = JSON.parse((await browser.stopTracing()).toString());
  await page.close();
  return { ...result, cpu: mainThreadTimes(trace) };
}

// On a shared machine the wall-clock time of a frame is mostly time spent waiting for a core,
// so the trace also gives the main thread's own CPU time for each sample: from the start mark to
// the end of the task it lies in, which runs the page's update and then the style, layout and
// paint of that frame (outermost events only).
function mainThreadTimes(trace) {
  const starts = trace.traceEvents
    .filter((event) => event.name === "sample-start")
    .sort((a, b) => a.ts - b.ts);
  const thread = starts[0]?.tid;
  const events = trace.traceEvents
    .filter(
      (event) =>
        event.ph === "X" && event.tid === thread && event.tdur !== undefined,
    )
    .sort((a, b) => a.ts - b.ts);
  const tasks = events.filter(
    (event) => event.name === "ThreadControllerImpl::RunTask",
  );
  return starts.map((start) => {
    const task = tasks.find(
      (event) => event.ts <= start.ts && start.ts <= event.ts + event.dur,
    );
    if (!task) return NaN;
    const end = task.ts + task.dur;
    let cpu = 0;
    let coveredUntil = -Infinity;
    for (const event of events) {
      if (event === task || event.ts < start.ts || event.ts + event.dur > end)
        continue;
      if (event.ts < coveredUntil) continue;
      cpu += event.tdur;
      coveredUntil = event.ts + event.dur;
    }
    return cpu / 1000;
  });
}

function report(label, { times, shown }) {
  console.log(
    `${label.padEnd(26)} lines ${String(shown).padStart(5)}  min ${Math.min(...times).toFixed(2)} ms  ` +
      `median ${median(times).toFixed(2)} ms  p95 ${percentile(times, 95).toFixed(2)} ms  ` +
      `max ${Math.max(...times).toFixed(2)} ms`,
  );
  return percentile(times, 95);
}

const browser = await launch();
try {
  const baseline = await run(browser, 0);
  const long = await run(browser, LINES);
  const end = await run(browser, LINES, true);
  console.log("One activity line (wall clock, then main-thread CPU)");
  report("baseline (empty chat)", baseline);
  report(`${LINES} lines, reading above`, long);
  const wallLines = Math.max(
    percentile(long.times, 95),
    report(`${LINES} lines, end shown`, end),
  );
  const cpuOf = (result) => ({ times: result.cpu, shown: result.shown });
  report("baseline, CPU", cpuOf(baseline));
  report(`${LINES} lines above, CPU`, cpuOf(long));
  const cpuLines = Math.max(
    percentile(long.cpu, 95),
    report(`${LINES} lines end, CPU`, cpuOf(end)),
  );
  console.log(
    `target: at most 16 ms per frame: wall clock ${wallLines <= 16 ? "met" : "NOT met"}, ` +
      `CPU ${cpuLines <= 16 ? "met" : "NOT met"} (p95)`,
  );
  console.log(
    `ratio to baseline (median CPU): ${(median(long.cpu) / median(baseline.cpu)).toFixed(2)}`,
  );

  console.log(
    `\nMarkdown reply of ${REPLY.length} characters (wall clock, then main-thread CPU)`,
  );
  const emptyChat = await runReply(browser, 0);
  const longChat = await runReply(browser, LINES);
  report("baseline (empty chat)", emptyChat);
  const wall = report(`${LINES} lines, end shown`, longChat);
  report("baseline, CPU", { times: emptyChat.cpu, shown: emptyChat.shown });
  const cpu = report(`${LINES} lines, CPU`, {
    times: longChat.cpu,
    shown: longChat.shown,
  });
  console.log(
    `target: at most 16 ms per frame: wall clock ${wall <= 16 ? "met" : "NOT met"}, ` +
      `CPU ${cpu <= 16 ? "met" : "NOT met"} (p95)`,
  );
} finally {
  await browser.close();
}
