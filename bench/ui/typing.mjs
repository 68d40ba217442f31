// A person typing into the page: the real core (`pennowl serve`), the realistic benchmark model
// kept loaded, and Chromium driving the page. The chat is first filled through the page with
// pasted lines, then each measured message is typed into the field at about five characters a
// second, with a pause after every few words (long enough for the page to read ahead) and a
// longer one before Enter. For each message: the time from Enter to the first reply text on the
// page, and the share of its prompt that the first model call read (its `model_call` figures).
// Every program named is measured in the same run, one after the other, so a build of today can
// be set against another.
//
//   node bench/ui/typing.mjs MODEL LABEL=PROGRAM [LABEL=PROGRAM...]
//
// FILL (pasted): the lines the chat is filled with and what each measured message is.
//   pasted  lines of 1,750 characters, past the prompt cap; each message pastes another such
//           paragraph and then types a question after it
//   medium  lines of 740 characters, below the cap; each message is a typed question
//   short   typed questions only, below the cap
// MESSAGES (5): measured messages. FILL_LINES (7): pasted lines before them.
// MINUTE_TURNS=1: each message starts typing 8 s before a new minute, so the minute in the
// prompt's date line changes while the person types.
// NOTES (0): notes in growth.md, as a companion has after some weeks; they lengthen the prompt's
// fixed beginning, so a chat of long lines stays past the cap even while the field is empty.
//
// REOPEN=1: a chat kept on disk, past the prompt cap (its file written before the start), is
// reopened after a restart. The program starts, the page opens the chat used last and reads it
// ahead; once that reading has ended the program is stopped (the host keeps its reading) and
// started again, the page opens the same chat, and once its read-ahead has ended a typed
// message is measured. Reported: how long the read-ahead took from the page's load after the
// restart, against the first start's in the same run, and the first reply text after Enter.
//
// PROMPTS=FILE: every prompt the page sends (messages and read-aheads) is appended to FILE, one
// JSON line each ({command, prompt}), to compare what the host is asked to read one after another.

import { appendFileSync, copyFileSync, linkSync, mkdirSync, writeFileSync } from "node:fs";
import { basename, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { median, sourceDir } from "./common.mjs";

const { launchBrowser, makeTempRoot, removeTree, startServe } = await import(
  pathToFileURL(join(sourceDir, "tests", "e2e", "harness.mjs")).href
);

const FILL = process.env.FILL ?? "pasted";
const MESSAGES = Number(process.env.MESSAGES ?? 5);
const FILL_LINES = Number(process.env.FILL_LINES ?? 7);
const MINUTE_TURNS = process.env.MINUTE_TURNS === "1";
const NOTES = Number(process.env.NOTES ?? 0);
const REOPEN = process.env.REOPEN === "1";
const PROMPTS = process.env.PROMPTS;
// A reading saved as the host stops takes a while for a long prompt: the program gets this long
// to end by itself.
const STOP_GRACE_MS = 60_000;
const CHARACTER_MS = 200;
const WORDS_BETWEEN_PAUSES = 3;
const PAUSE_MS = 900;
const PAUSE_BEFORE_ENTER_MS = 1500;
const REPLY_LIMIT_MS = 600_000;

const QUESTIONS = [
  "what does owl number seventy eat when the river freezes",
  "and where does it sleep when the snow comes early",
  "how far does it fly on a night without a moon",
  "does it ever share the old barn with the other owls",
  "what would you name an owl that lives by the mill",
  "which owl in the story is the oldest one",
  "could an owl learn the way home from the stars",
];

const WORDS = [
  "the", "river", "owls", "sleep", "in", "a", "hollow", "oak", "and", "hunt", "beetles", "near",
  "old", "barn", "when", "moon", "is", "low", "over", "field", "mice", "run", "under", "wings",
];

// A pasted paragraph of `length` characters of plain words, different for every `seed` and
// never repeating itself.
function paragraph(seed, length) {
  let text = `Owl number ${seed} wrote this down:`;
  let state = (seed * 2654435761) >>> 0;
  while (text.length < length) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    text += ` ${WORDS[(state >>> 16) % WORDS.length]}`;
  }
  return text.slice(0, length);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Waits until `seconds` before the next minute starts.
async function waitForMinuteEnd(seconds) {
  const now = new Date();
  const toNext = 60_000 - (now.getSeconds() * 1000 + now.getMilliseconds());
  const wait = toNext - seconds * 1000;
  await sleep(wait > 0 ? wait : wait + 60_000);
}

// Appends the prompt of a message or read-ahead request to the PROMPTS file.
function keepPrompt(request) {
  if (!request.url().endsWith("/api/invoke")) return;
  const { command, args } = JSON.parse(request.postData() ?? "{}");
  if (typeof args?.prompt === "string")
    appendFileSync(PROMPTS, JSON.stringify({ command, prompt: args.prompt }) + "\n");
}

class Session {
  constructor(page) {
    this.page = page;
    this.calls = [];
    this.readAheads = { pending: 0, done: 0, lastDone: 0 };
    const isReadAhead = (request) =>
      request.url().endsWith("/api/invoke") &&
      JSON.parse(request.postData() ?? "{}").command === "read_ahead";
    page.on("request", (request) => {
      if (isReadAhead(request)) this.readAheads.pending += 1;
      if (PROMPTS) keepPrompt(request);
    });
    const ended = (request) => {
      if (!isReadAhead(request)) return;
      this.readAheads.pending -= 1;
      this.readAheads.done += 1;
      this.readAheads.lastDone = Date.now();
    };
    page.on("requestfinished", ended);
    page.on("requestfailed", ended);
    page.on("websocket", (socket) =>
      socket.on("framereceived", ({ payload }) => {
        try {
          const message = JSON.parse(payload);
          if (message.event === "model_call") this.calls.push(message.payload);
        } catch {
          // Not an event of ours.
        }
      }),
    );
  }

  field() {
    return this.page.getByPlaceholder("Type a message...");
  }

  async repliesShown() {
    return this.page.locator(".bubble.assistant").count();
  }

  // Waits until the reply to the message just sent is on the page in full.
  async waitForReply(before) {
    await this.page.waitForFunction(
      (count) =>
        document.querySelectorAll(".bubble.assistant").length > count &&
        !document.querySelector('[data-testid="writing-reply"]'),
      before,
      { timeout: REPLY_LIMIT_MS, polling: 50 },
    );
  }

  // Waits until the page's read-ahead has ended (one at least, none pending, none for a
  // second and a half) and gives the time the last one ended.
  async readAheadEnded() {
    const { readAheads } = this;
    while (
      readAheads.done === 0 ||
      readAheads.pending > 0 ||
      Date.now() - readAheads.lastDone < 1500
    )
      await sleep(100);
    return readAheads.lastDone;
  }

  async paste(text) {
    const before = await this.repliesShown();
    await this.field().fill(text);
    await this.field().press("Enter");
    await this.waitForReply(before);
  }

  // Types `text` after what the field holds, as a person does.
  async type(text) {
    let words = 0;
    for (const character of text) {
      await this.page.keyboard.type(character);
      await sleep(CHARACTER_MS);
      if (character === " " && ++words % WORDS_BETWEEN_PAUSES === 0) await sleep(PAUSE_MS);
    }
  }

  // One measured message: `pasted` (may be empty) put in the field, `typed` typed after it.
  async message(pasted, typed) {
    const before = await this.repliesShown();
    const callsBefore = this.calls.length;
    await this.field().click();
    if (pasted !== "") {
      await this.field().fill(`${pasted} `);
      await sleep(PAUSE_MS);
    }
    await this.type(typed);
    await sleep(PAUSE_BEFORE_ENTER_MS);
    await this.page.evaluate(() => {
      window.__firstText = null;
      const list = document.querySelector('[data-testid="messages"]');
      const observer = new MutationObserver(() => {
        const writing = document.querySelector('[data-testid="writing-reply"]');
        if ((writing?.textContent ?? "").trim() !== "" && window.__firstText === null) {
          window.__firstText = performance.now();
          observer.disconnect();
        }
      });
      observer.observe(list, { subtree: true, childList: true, characterData: true });
      window.__enter = performance.now();
    });
    await this.page.keyboard.press("Enter");
    await this.waitForReply(before);
    const firstText = await this.page.evaluate(() =>
      window.__firstText === null ? null : window.__firstText - window.__enter,
    );
    const first = this.calls.slice(callsBefore).find((call) => call.index === 0);
    const share = first ? first.read_tokens / (first.read_tokens + first.reused_tokens) : null;
    return {
      firstTextMs: firstText,
      share,
      promptTokens: first ? first.read_tokens + first.reused_tokens : null,
      readTokens: first?.read_tokens ?? null,
    };
  }
}

// A data folder with the model (and the notes asked for), in a temporary root of its own.
function prepareRoot(model) {
  const root = makeTempRoot();
  const models = join(root, "data", "Pennowl", "models");
  mkdirSync(models, { recursive: true });
  if (NOTES > 0) {
    let growth = "# What I have learned\n\n";
    for (let i = 0; i < NOTES; i++)
      growth += `- 2026-12-${String(1 + (i % 28)).padStart(2, "0")} 10:00  ${paragraph(500 + i, 70)}\n`;
    writeFileSync(join(root, "data", "Pennowl", "growth.md"), growth);
  }
  const copy = join(models, basename(model));
  try {
    linkSync(model, copy);
  } catch {
    copyFileSync(model, copy);
  }
  return root;
}

// The settings a person would have saved: the model and, when given, the chat used last.
async function saveSettings(context, model, lastChat = null) {
  await context.addInitScript(
    ([name, chat]) => {
      if (localStorage.getItem("fa_active_model") === null)
        localStorage.setItem("fa_active_model", name);
      if (chat !== null && localStorage.getItem("fa_last_chat") === null)
        localStorage.setItem("fa_last_chat", chat);
    },
    [basename(model), lastChat],
  );
}

// A kept chat whose last twelve lines, the ones a prompt holds, pass the prompt cap: the
// person's lines of 800 characters and the companion's of 1,000, as the chat file holds them.
function writeLongChat(root) {
  const created = Date.now() - 3_600_000;
  const id = `${created}-0b1e55ed`;
  const folder = join(root, "data", "Pennowl", "chats");
  mkdirSync(folder, { recursive: true });
  let content = `${JSON.stringify({ pennowl_chat: 1, title: "", created })}\n`;
  for (let i = 0; i < 16; i++) {
    const role = i % 2 === 0 ? "user" : "assistant";
    const text = paragraph(300 + i, role === "user" ? 800 : 1000);
    content += `${JSON.stringify({ role, text, time: created + i * 60_000 })}\n`;
  }
  writeFileSync(join(folder, `${id}.jsonl`), content, { mode: 0o600 });
  return id;
}

// One start of the program on `root`: the page loads and opens the chat used last, and its
// read-ahead ends; then a typed message is measured when `typed` is given. The program is
// stopped with nothing left to read, as after a person has read the last reply, so that the
// host can keep its reading.
async function reopenOnce(root, context, port, typed) {
  const server = await startServe(root, {}, port);
  try {
    const page = await context.newPage();
    const session = new Session(page);
    const loaded = Date.now();
    await page.goto(server.address);
    await page.locator(".bubble.assistant").first().waitFor({ timeout: REPLY_LIMIT_MS });
    const readAheadMs = (await session.readAheadEnded()) - loaded;
    const result = typed === null ? {} : await session.message("", typed);
    if (typed !== null) await session.readAheadEnded();
    await page.close();
    return { ...result, readAheadMs, port: Number(new URL(server.address).port) };
  } finally {
    await server.stop(STOP_GRACE_MS);
  }
}

async function measureReopen(label, model) {
  const root = prepareRoot(model);
  const chat = writeLongChat(root);
  const context = await launchBrowser(root);
  try {
    await saveSettings(context, model, chat);
    const first = await reopenOnce(root, context, 0, null);
    console.log(
      `${label}: first start: the chat's read-ahead ended ` +
        `${(first.readAheadMs / 1000).toFixed(1)} s after the page's load`,
    );
    // The same port: the same origin, so the page keeps its settings.
    const again = await reopenOnce(root, context, first.port, QUESTIONS[0]);
    const firstText = again.firstTextMs ?? Infinity;
    return (
      `${label}: a chat at the prompt cap reopened after a restart: read-ahead ended ` +
      `${(again.readAheadMs / 1000).toFixed(1)} s after the page's load ` +
      `(${(first.readAheadMs / 1000).toFixed(1)} s at the first start, ` +
      `×${(again.readAheadMs / first.readAheadMs).toFixed(2)}); first text ` +
      `${(firstText / 1000).toFixed(2)} s after Enter (target ≤ 3 s: ` +
      `${firstText <= 3000 ? "met" : "MISSED"}), read ${again.readTokens} of ` +
      `${again.promptTokens} tokens`
    );
  } finally {
    await context.close();
    removeTree(root);
  }
}

async function measureProgram(label, model) {
  const root = prepareRoot(model);
  const server = await startServe(root);
  const context = await launchBrowser(root);
  const results = [];
  try {
    await saveSettings(context, model);
    const page = context.pages()[0] ?? (await context.newPage());
    const session = new Session(page);
    await page.goto(server.address);
    await session.field().waitFor();
    const fillLength = FILL === "pasted" ? 1750 : FILL === "medium" ? 740 : 0;
    if (fillLength > 0) {
      for (let i = 0; i < FILL_LINES; i++) await session.paste(paragraph(i, fillLength));
    } else {
      for (let i = 0; i < FILL_LINES; i++) await session.paste(QUESTIONS[i % QUESTIONS.length]);
    }
    for (let i = 0; i < MESSAGES; i++) {
      const typed = QUESTIONS[i % QUESTIONS.length];
      if (MINUTE_TURNS) await waitForMinuteEnd(8);
      const pasted = FILL === "pasted" ? paragraph(100 + i, 1750 - typed.length - 1) : "";
      const result = await session.message(pasted, typed);
      results.push(result);
      console.log(
        `${label}: message ${i + 1}: first text ${result.firstTextMs?.toFixed(0)} ms, ` +
          `read ${result.readTokens} of ${result.promptTokens} tokens ` +
          `(${((result.share ?? 1) * 100).toFixed(1)} %)`,
      );
    }
  } finally {
    await context.close();
    await server.stop();
    removeTree(root);
  }
  return results;
}

const [model, ...programs] = process.argv.slice(2);
if (!model || programs.length === 0 || programs.some((entry) => !entry.includes("="))) {
  console.error("usage: node bench/ui/typing.mjs MODEL LABEL=PROGRAM [LABEL=PROGRAM...]");
  process.exit(2);
}
console.log(
  REOPEN
    ? "a kept chat past the prompt cap, reopened after a restart"
    : `fill: ${FILL}, ${FILL_LINES} lines; ${MESSAGES} messages` +
        (MINUTE_TURNS ? "; the minute turns while each is typed" : "") +
        (NOTES > 0 ? `; ${NOTES} notes in growth.md` : ""),
);
const summary = [];
for (const entry of programs) {
  const [label, program] = entry.split("=");
  process.env.PENNOWL_PROGRAM = resolve(program);
  if (REOPEN) {
    summary.push(await measureReopen(label, resolve(model)));
    continue;
  }
  const results = await measureProgram(label, resolve(model));
  const times = results.map((result) => result.firstTextMs ?? Infinity);
  const shares = results.map((result) => result.share ?? 1);
  summary.push(
    `${label}: first text after Enter median ${(median(times) / 1000).toFixed(2)} s, ` +
      `slowest ${(Math.max(...times) / 1000).toFixed(2)} s; share read median ` +
      `${(median(shares) * 100).toFixed(1)} %, most ${(Math.max(...shares) * 100).toFixed(1)} %`,
  );
}
for (const line of summary) console.log(line);
