// Opening a kept chat of 5,000 lines on the page: the built page is served from ui/dist through
// the browser's request routing and its core is a stub whose `open_chat` answers at once, so the
// figure is the page's own part: from the click on the chat in the list to its lines laid out
// with the end in view. Baseline: the same for a chat of 10 lines, in the same browser.
// Target: 300 ms (the core's own part is measured by bench/chats).

import { launch, median, serveBuiltPage } from "./common.mjs";

const ORIGIN = "http://127.0.0.1:9/";
const SAMPLES = 7;
const TARGET_MS = 300;

// A reply of some Markdown every other line, the person's short lines between, and now and
// then an activity line, as a long conversation has them.
function chatOf(id, lines) {
  const stored = [];
  for (let i = 0; i < lines; i++) {
    const time = 1765000000000 + i * 30000;
    if (i % 10 === 9)
      stored.push({
        role: "system",
        text: `👀 Dod read notes/file-${i}.md`,
        time,
      });
    else if (i % 2 === 0)
      stored.push({
        role: "user",
        text: `Question number ${i} about the garden plan?`,
        time,
      });
    else
      stored.push({
        role: "assistant",
        text:
          `Here is **answer ${i}**: water the \`tomatoes\` in the morning, and\n\n` +
          "- move the herb pots to the south window\n- order seeds for beans and peas\n\n" +
          "That should keep the garden happy through the summer.",
        time,
      });
  }
  return {
    id,
    title: `Chat of ${lines} lines`,
    created: 0,
    lines: stored,
    skipped: 0,
  };
}

const CHATS = { long: chatOf("long", 5000), short: chatOf("short", 10) };

const ANSWERS = {
  set_names: null,
  load_memory: "# memory\n",
  load_saved_folders: [],
  save_folders: null,
  list_models: [],
  list_chats: Object.values(CHATS).map((chat) => ({
    id: chat.id,
    title: chat.title,
    created: 0,
    updated: Date.now(),
    lines: chat.lines.length,
    last_words: "",
  })),
};

async function openTimes(page, id, lines) {
  const times = [];
  for (let i = 0; i < SAMPLES; i++) {
    // Another chat first, so that each sample opens this one anew.
    await page.getByRole("button", { name: "+ New chat" }).click();
    const time = await page.evaluate(
      async ({ title, last }) => {
        const button = [...document.querySelectorAll("button")].find(
          (element) => element.textContent.trim() === title,
        );
        const start = performance.now();
        button.click();
        const list = document.querySelector('[data-testid="messages"]');
        for (;;) {
          await new Promise((resolve) =>
            requestAnimationFrame(() => resolve()),
          );
          const bubbles = list.querySelectorAll(".bubble");
          if (
            bubbles.length > 0 &&
            bubbles[bubbles.length - 1].textContent.includes(last)
          )
            break;
        }
        void list.scrollHeight;
        return performance.now() - start;
      },
      {
        title: `Chat of ${lines} lines`,
        last: CHATS[id].lines.at(-1).text.slice(0, 20),
      },
    );
    times.push(time);
  }
  return times;
}

const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
await page.addInitScript(() => {
  window.WebSocket = class {
    close() {}
  };
});
await serveBuiltPage(page, ORIGIN, (command, args) =>
  command === "open_chat" ? CHATS[args.id] : (ANSWERS[command] ?? null),
);
await page.goto(`${ORIGIN}?token=bench`);
await page
  .getByRole("button", { name: "Chat of 5000 lines", exact: true })
  .waitFor();

const short = median(await openTimes(page, "short", 10));
const long = median(await openTimes(page, "long", 5000));
const shown = await page.locator('[data-testid="messages"] .bubble').count();
await browser.close();

console.log(
  `opening a chat of 10 lines (baseline):     ${short.toFixed(1)} ms`,
);
console.log(
  `opening a chat of 5,000 lines:             ${long.toFixed(1)} ms ` +
    `(×${(long / short).toFixed(1)}), target ≤ ${TARGET_MS} ms: ${long <= TARGET_MS ? "met" : "MISSED"}`,
);
console.log(`lines built on opening (the rest on request): ${shown}`);
