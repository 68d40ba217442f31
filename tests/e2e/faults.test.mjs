// The faults a new user met in the first minutes, each tried in Chromium against the real core
// (`pennowl serve`), plus every view at a wide and a narrow window: kept as screenshots in
// artifacts/, checked for text contrast and for nothing reaching past the window's sides.
// The steps build on each other, so they run in order in one browser.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import {
  ensureArtifacts,
  launchBrowser,
  makeTempRoot,
  programPath,
  removeTree,
  startServe,
  writeExecutable,
  writeModelFile,
} from "./harness.mjs";
import { contrastProblems, sidewaysProblems } from "./layout-checks.mjs";

const TIMEOUT = 20000;
const WIDE = { width: 1280, height: 860 };
const NARROW = { width: 420, height: 860 };

const HOSTILE_REPLY = [
  "Here is **a list**:",
  "",
  "- first *item*",
  "- second with `inline code`",
  "",
  "```sh",
  "echo 'a line long enough to need scrolling sideways inside the code block on a narrow window'",
  "```",
  "",
  "Read [the guide](https://example.org/guide) or <https://example.com/>.",
  "",
  '<img src=x onerror="window.__pwned = 1">',
  "",
  "<script>window.__pwned = 2</script>",
  "",
  "[click me](javascript:window.__pwned=3)",
].join("\n");

// Thirty lines, so that a few replies overflow the message list.
const LONG_REPLY = Array.from(
  { length: 30 },
  (_, i) => `Line ${i + 1} of a long answer.`,
).join("\n\n");

// The first rule whose words are in the prompt answers. A prompt also holds the earlier
// messages, so the rules go from the last message the tests send to the first.
const RULES = [
  {
    prompt_contains: "slowly, tell me a lot",
    stdout: LONG_REPLY,
    sleep_ms: 1500,
  },
  { prompt_contains: "tell me a lot", stdout: LONG_REPLY },
  { prompt_contains: "show me markdown", stdout: HOSTILE_REPLY },
  {
    prompt_contains: "take your time",
    stdout: "Done thinking.",
    sleep_ms: 2500,
  },
  {
    prompt_contains: "please remember this",
    stdout: "Noted. [UPDATE_GROWTH: Sam likes green tea]",
  },
  { stdout: "Okay." },
];

function scriptRunner() {
  const cases = RULES.map((rule) => {
    const text = rule.stdout.replaceAll("'", "'\\''");
    const pause = rule.sleep_ms ? `sleep ${rule.sleep_ms / 1000}; ` : "";
    const pattern = rule.prompt_contains ? `*"${rule.prompt_contains}"*` : "*";
    return `  ${pattern}) ${pause}printf '%s' '${text}' ;;`;
  });
  return `#!/bin/sh
prompt=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-p" ]; then prompt="$2"; shift; fi
  shift
done
case "$prompt" in
${cases.join("\n")}
esac
`;
}

let root;
let server;
let context;
let page;
let artifacts;
let good;
let latin;

function tab(id) {
  return page.locator(`nav button[data-tab="${id}"]`);
}

async function addFolderByPath(path) {
  await tab("folders").click();
  const back = page.getByRole("button", { name: "← Back" });
  if (await back.isVisible()) await back.click();
  page.once("dialog", (dialog) => dialog.accept(path));
  await page.getByText("📂 Drag folders here, or click to browse").click();
}

async function openFolderEntry(path) {
  await tab("folders").click();
  const back = page.getByRole("button", { name: "← Back" });
  if (await back.isVisible()) await back.click();
  await page.getByText(path, { exact: true }).click();
  await page.getByRole("button", { name: "← Back" }).waitFor();
  await page.getByText("Loading...").waitFor({ state: "detached" });
}

async function send(text) {
  const field = page.getByPlaceholder("Type a message...");
  await field.fill(text);
  await field.press("Enter");
}

async function replyCount() {
  return page.locator(".bubble.assistant").count();
}

async function sendAndWait(text) {
  const before = await replyCount();
  await send(text);
  await page.waitForFunction(
    (count) => document.querySelectorAll(".bubble.assistant").length > count,
    before,
  );
}

function listMetrics() {
  return page.getByTestId("messages").evaluate((list) => ({
    top: list.scrollTop,
    fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
    overflows: list.scrollHeight > list.clientHeight + 40,
  }));
}

before(async () => {
  assert.ok(
    existsSync(programPath()),
    `${programPath()} is missing: build the program first`,
  );
  artifacts = ensureArtifacts();
  root = makeTempRoot();
  good = join(root, "good");
  latin = join(root, "latin");
  mkdirSync(good);
  mkdirSync(latin);
  writeFileSync(join(good, "TASKS.md"), "# Good\n\n- [ ] keep me\n");
  writeFileSync(join(good, "notes.md"), "First line.\n");
  writeFileSync(join(good, "picture.PNG"), "not text");
  // "Café" in Latin-1: the é is the single byte 0xE9, which is not UTF-8.
  writeFileSync(
    join(latin, "TASKS.md"),
    Buffer.concat([
      Buffer.from("# Liste\n\n- [ ] Caf"),
      Buffer.from([0xe9]),
      Buffer.from("\n"),
    ]),
  );
  writeModelFile(join(root, "tiny.gguf"));

  const fakeRunner =
    process.env.PENNOWL_FAKE_RUNNER ??
    join(dirname(programPath()), "tests", "support", "fake_runner");
  const runnerEnv = {};
  let runner;
  if (existsSync(fakeRunner)) {
    runner = fakeRunner;
    writeFileSync(join(root, "rules.json"), JSON.stringify(RULES));
    runnerEnv.PENNOWL_FAKE_RUNNER_RULES = join(root, "rules.json");
  } else {
    runner = join(root, "runner.sh");
    writeExecutable(runner, scriptRunner());
  }
  server = await startServe(root, runnerEnv);
  context = await launchBrowser(root);
  page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  await page.setViewportSize(WIDE);
  page.on("console", (message) => {
    if (message.type() === "error")
      console.log(`page console: ${message.text()}`);
  });
  await page.addInitScript((path) => {
    localStorage.setItem("fa_llama_path", path);
  }, runner);
  await page.goto(server.address);
  await page.locator("nav").waitFor();
});

after(async () => {
  await context?.close();
  await server?.stop();
  if (root) removeTree(root);
});

test("a folder that cannot be added says so on screen", async () => {
  const missing = join(root, "no-such-folder");
  await addFolderByPath(missing);
  await page
    .getByTestId("notices")
    .getByText(
      `Could not add the folder ${missing}: That is not a folder that exists`,
    )
    .waitFor();
  assert.equal(await page.getByText("No folders yet").count(), 1);
  await page.getByRole("button", { name: "Dismiss" }).click();
  assert.equal(await page.getByTestId("notices").count(), 0);

  await addFolderByPath(good);
  await page.getByText(good, { exact: true }).waitFor();
  await addFolderByPath(latin);
  await page.getByText(latin, { exact: true }).waitFor();
});

test("a model is imported for the chat", async () => {
  await tab("models").click();
  page.once("dialog", (dialog) => dialog.accept(join(root, "tiny.gguf")));
  await page
    .getByText("🧩 Drag a .gguf model here, or click to browse")
    .click();
  await page.getByText("✅ Added tiny.gguf").waitFor();
});

test("a task file that cannot be read leaves nothing to add to or save", async () => {
  await openFolderEntry(good);
  await page.getByText("📋 Task Files Found").waitFor();
  await openFolderEntry(latin);
  const error = page.getByText(/^Could not read TASKS\.md: /);
  await error.first().waitFor();

  await tab("tasks").click();
  await page.getByTestId("task-file-error").waitFor();
  assert.equal(await page.locator("#panel-tasks select").inputValue(), latin);
  assert.equal(
    await page.getByText("Editing:").count(),
    0,
    "an editor is shown",
  );
  assert.equal(
    await page.getByRole("button", { name: "+ Add task" }).count(),
    0,
  );
  assert.equal(await page.getByRole("button", { name: "💾 Save" }).count(), 0);
  assert.equal(
    readFileSync(join(good, "TASKS.md"), "utf8"),
    "# Good\n\n- [ ] keep me\n",
    "the other folder's task list changed",
  );
});

test("the task file button opens the Tasks view on that file", async () => {
  await openFolderEntry(good);
  await page
    .locator(".task-files")
    .getByRole("button", { name: "TASKS.md" })
    .click();
  await page.locator("#panel-tasks").getByText("Editing:").waitFor();
  assert.equal(await tab("tasks").getAttribute("aria-selected"), "true");
  assert.equal(await page.locator("#panel-tasks select").inputValue(), good);
  assert.match(
    await page.locator("#panel-tasks textarea").inputValue(),
    /keep me/,
  );
  await page
    .getByPlaceholder("Describe what you want done, then press Enter")
    .fill("water plants");
  await page.getByRole("button", { name: "+ Add task" }).click();
  await page.getByText("Saved", { exact: true }).waitFor();
  assert.equal(
    readFileSync(join(good, "TASKS.md"), "utf8"),
    "# Good\n\n- [ ] keep me\n- [ ] water plants\n",
  );
});

test("a text file opens in the viewer and is saved; other files are not folders", async () => {
  await openFolderEntry(good);
  const picture = page.getByRole("button", { name: /picture\.PNG/ });
  assert.equal(await picture.isDisabled(), true);
  assert.match(await picture.textContent(), /📄/);
  assert.doesNotMatch(await picture.textContent(), /📁/);
  await page.getByRole("button", { name: /notes\.md/ }).click();
  const viewer = page.getByTestId("file-viewer");
  const text = viewer.locator("textarea");
  await page.waitForFunction(
    () =>
      document.querySelector('[data-testid="file-viewer"] textarea')?.value ===
      "First line.\n",
  );
  await text.fill("First line.\nSecond line.\n");
  await viewer.getByText("• unsaved changes").waitFor();
  await viewer.getByRole("button", { name: "💾 Save" }).click();
  await viewer.getByText("Saved", { exact: true }).waitFor();
  assert.equal(
    readFileSync(join(good, "notes.md"), "utf8"),
    "First line.\nSecond line.\n",
  );
  await viewer.getByRole("button", { name: "Close" }).click();
});

test("typed memory text survives a note added by a reply, and Save writes it", async () => {
  await tab("memory").click();
  const growth = page.getByLabel("growth.md", { exact: true });
  await page.waitForFunction(
    () =>
      (document.querySelector('textarea[data-memory="soul"]')?.value ?? "") !==
      "",
  );
  const typed = `${await growth.inputValue()}\nMy own words, not saved yet.\n`;
  await growth.fill(typed);

  await tab("chat").click();
  await sendAndWait("please remember this");
  await page.getByText(/saved a note to growth\.md/).waitFor();

  await tab("memory").click();
  const changed = page.locator("#panel-memory").getByTestId("changed-on-disk");
  await changed.waitFor();
  assert.equal(await growth.inputValue(), typed);
  await changed.getByRole("button", { name: "Keep mine" }).click();
  await page.getByText("💾 Save Memory").click();
  await page
    .getByTestId("memory-status")
    .getByText("Saved", { exact: true })
    .waitFor();
  assert.equal(readFileSync(join(server.dataDir, "growth.md"), "utf8"), typed);
});

test("while a reply is written the chat shows it with the seconds, then focus comes back", async () => {
  await tab("chat").click();
  await send("take your time");
  const working = page.getByTestId("working");
  await working.getByText("Dod is thinking…").waitFor();
  await working.getByText(/^[12] s$/).waitFor();
  await page
    .locator(".bubble.assistant", { hasText: "Done thinking." })
    .waitFor();
  assert.equal(await working.count(), 0);
  await page.waitForFunction(
    () =>
      document.activeElement?.getAttribute("placeholder") ===
      "Type a message...",
  );
});

test("Markdown replies are drawn, and markup, script and script links in them stay inert", async () => {
  await sendAndWait("show me markdown");
  const reply = page.locator(".bubble.assistant").last();
  assert.equal(await reply.locator("strong").first().textContent(), "a list");
  assert.equal(await reply.locator("ul > li").count(), 2);
  assert.equal(await reply.locator("em").first().textContent(), "item");
  assert.equal(
    await reply.locator("code").first().textContent(),
    "inline code",
  );
  const block = reply.locator("pre code");
  assert.match(await block.textContent(), /^echo 'a line long enough/);
  assert.equal(
    await reply
      .locator("pre")
      .evaluate((pre) => getComputedStyle(pre).overflowX),
    "auto",
  );
  await reply.getByRole("button", { name: "Copy" }).waitFor();

  const guide = reply.getByRole("link", { name: "the guide" });
  assert.equal(await guide.getAttribute("href"), "https://example.org/guide");
  assert.equal(await guide.getAttribute("target"), "_blank");
  assert.match(await guide.getAttribute("rel"), /noopener/);
  await reply.getByText("(https://example.org/guide)").waitFor();

  const text = await reply.textContent();
  assert.match(text, /<img src=x onerror="window.__pwned = 1">/);
  assert.match(text, /<script>window.__pwned = 2<\/script>/);
  assert.equal(await reply.locator("img, script, iframe, object").count(), 0);
  assert.equal(await reply.locator("[onerror], [onclick]").count(), 0);
  const hrefs = await reply
    .locator("a")
    .evaluateAll((links) => links.map((a) => a.href));
  assert.ok(
    hrefs.every((href) => /^https?:/.test(href)),
    hrefs.join(" "),
  );
  await reply.getByText("click me").click();
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.screenshot({ path: join(artifacts, "chat-markdown-1280.png") });
});

test("the chat follows new lines at its end, and keeps the place of someone reading above", async () => {
  while (!(await listMetrics()).overflows) await sendAndWait("tell me a lot");
  await sendAndWait("tell me a lot");
  assert.ok(
    (await listMetrics()).fromEnd <= 40,
    "the list did not follow the reply",
  );

  // Sending brings the end into view; the person then scrolls up while the reply is written.
  const count = await replyCount();
  await send("slowly, tell me a lot");
  await page.getByTestId("working").waitFor();
  await page.getByTestId("messages").evaluate((list) => (list.scrollTop = 0));
  await page.waitForTimeout(100);
  await page.waitForFunction(
    (before) => document.querySelectorAll(".bubble.assistant").length > before,
    count,
  );
  const newLines = page.getByRole("button", { name: "↓ New messages" });
  await newLines.waitFor();
  assert.equal((await listMetrics()).top, 0, "the reader's place was not kept");
  await newLines.click();
  await page.waitForFunction(() => {
    const list = document.querySelector('[data-testid="messages"]');
    return list.scrollHeight - list.scrollTop - list.clientHeight <= 40;
  });
  assert.equal(await newLines.count(), 0);
});

test("the message field grows to eight lines; Shift+Enter breaks a line, Enter sends", async () => {
  const field = page.getByPlaceholder("Type a message...");
  await field.fill("");
  const oneLine = (await field.boundingBox()).height;
  await field.click();
  for (let i = 1; i <= 3; i++) {
    await field.press(`Digit${i}`);
    await field.press("Shift+Enter");
  }
  const fourLines = (await field.boundingBox()).height;
  assert.ok(fourLines > oneLine * 2, `${oneLine} -> ${fourLines}`);
  await field.fill(
    Array.from({ length: 20 }, (_, i) => `line ${i}`).join("\n"),
  );
  const capped = (await field.boundingBox()).height;
  assert.ok(capped < oneLine * 9 && capped > fourLines, `${capped}`);
  const before = await page.locator(".bubble.user").count();
  await field.press("Enter");
  await page.waitForFunction(
    (count) => document.querySelectorAll(".bubble.user").length > count,
    before,
  );
  const sent = await page.locator(".bubble.user").last();
  assert.equal(
    await sent.evaluate((bubble) => getComputedStyle(bubble).whiteSpace),
    "pre-wrap",
    "the user's line breaks are not kept",
  );
  assert.match(await sent.textContent(), /^line 0\nline 1\n/);
});

test("roles and names for assistive technology, and a skip link to the view", async () => {
  await page.getByRole("log", { name: "Conversation" }).waitFor();
  assert.equal(
    await page.getByRole("tab", { name: "Chat" }).getAttribute("aria-selected"),
    "true",
  );
  assert.equal(
    await page
      .getByRole("tab", { name: "Memory" })
      .getAttribute("aria-selected"),
    "false",
  );
  assert.equal(
    await page
      .getByRole("button", { name: "30 min" })
      .getAttribute("aria-pressed"),
    "true",
  );
  await page.getByRole("tab", { name: "Chat" }).focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await tab("memory").getAttribute("aria-selected"), "true");
  for (const name of ["soul.md", "growth.md"])
    await page.getByRole("textbox", { name, exact: true }).waitFor();
  await page.keyboard.press("ArrowLeft");

  const skip = page.getByRole("link", { name: "Skip to the view" });
  const first = await page.evaluate(() => {
    const focusable = document.querySelector(
      "a[href], button:not(:disabled), input, textarea, select, [tabindex]:not([tabindex='-1'])",
    );
    return focusable?.textContent;
  });
  assert.equal(
    first,
    "Skip to the view",
    "the skip link is not the first stop",
  );
  await skip.focus();
  assert.ok(
    (await skip.boundingBox()).y >= 0,
    "the focused skip link is not shown",
  );
  await page.keyboard.press("Enter");
  assert.equal(
    await page.evaluate(() => document.activeElement?.id),
    "content",
  );
});

const VIEWS = ["chat", "folders", "tasks", "memory", "models", "settings"];

for (const [label, size] of [
  ["1280", WIDE],
  ["420", NARROW],
]) {
  test(`every view at ${label} px: screenshots, contrast, nothing past the sides`, async () => {
    await page.setViewportSize(size);
    const problems = [];
    for (const view of VIEWS) {
      await tab(view).click();
      if (view === "folders") {
        await openFolderEntry(good);
        await page.getByRole("button", { name: /notes\.md/ }).click();
        await page.getByTestId("file-viewer").waitFor();
      }
      await page.waitForTimeout(150);
      await page.screenshot({
        path: join(artifacts, `view-${view}-${label}.png`),
      });
      for (const problem of await page.evaluate(contrastProblems))
        problems.push(`${view}: contrast: ${problem}`);
      for (const problem of await page.evaluate(sidewaysProblems))
        problems.push(`${view}: sideways: ${problem}`);
    }
    const narrowTabs = await page
      .locator("nav")
      .evaluate((nav) => nav.getBoundingClientRect());
    if (size === NARROW)
      assert.ok(narrowTabs.width > 400, "the tabs are not a row");
    assert.deepEqual(problems, []);
  });
}

test("after a reset that keeps the models, the person is asked to pick one", async () => {
  await page.setViewportSize(WIDE);
  await tab("settings").click();
  await page.getByText("↺ Reset to factory settings...").click();
  await page.getByPlaceholder("RESET", { exact: true }).fill("RESET");
  await page.getByText("Erase everything and start over").click();
  await page.waitForEvent("load");
  await tab("models").click();
  await page.locator('li[data-model="tiny.gguf"]').waitFor();
  await page.getByTestId("pick-model").waitFor();
  assert.equal(await page.getByText("✓ In use").count(), 0);
  assert.equal(
    await page.evaluate(() => localStorage.getItem("fa_active_model")),
    null,
  );
  await tab("chat").click();
  await send("hello?");
  await page
    .getByText(
      "No model is selected yet. Open the Models tab and choose one of your models.",
    )
    .waitFor();
  await page.screenshot({
    path: join(artifacts, "models-after-reset-1280.png"),
  });
});
