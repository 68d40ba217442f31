// Chats kept by the real core through `pennowl serve`, driven in Chromium: they survive a reload
// and a restart of the program, and the list's actions (new, switch, search, rename, export,
// delete) and the setting that keeps nothing work on what is on disk.

import assert from "node:assert/strict";
import {
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  launchBrowser,
  makeTempRoot,
  programPath,
  removeTree,
  startServe,
  writeExecutable,
  writeModelFile,
} from "./harness.mjs";

const TIMEOUT = 20000;

// Replies at once, or after two seconds when asked to take its time.
const RUNNER = `#!/bin/sh
for argument in "$@"; do
  if [ "$argument" = "--list-devices" ]; then exit 0; fi
done
prompt=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-p" ]; then prompt="$2"; shift; fi
  shift
done
case "$prompt" in
  *"take your time"*) sleep 2; printf 'Sorry for the wait, here it is.' ;;
  *) printf 'Hoo! I will remember that.' ;;
esac
`;

let root;
let server;
let context;
let page;
let port;
const asked = [];

function chatsFolder() {
  return join(server.dataDir, "chats");
}

function chatFiles() {
  if (!existsSync(chatsFolder())) return [];
  return readdirSync(chatsFolder()).filter((name) => name.endsWith(".jsonl"));
}

function linesOnDisk(file) {
  return readFileSync(join(chatsFolder(), file), "utf8")
    .trim()
    .split("\n")
    .slice(1)
    .map((line) => JSON.parse(line));
}

async function start() {
  server = await startServe(root, {}, port);
  port = Number(new URL(server.address).port);
  await page.goto(server.address);
  await page.getByRole("heading", { name: "Chat with Dod" }).waitFor();
}

async function send(text) {
  const field = page.getByPlaceholder("Type a message...");
  await field.fill(text);
  await field.press("Enter");
}

async function sendAndWait(text) {
  const replies = await page.locator(".bubble.assistant").count();
  await send(text);
  await page.locator(".bubble.assistant").nth(replies).waitFor();
}

// A chat's own entry in the list (its menu button's name holds the title too).
function chatButton(title) {
  return page.getByRole("button", { name: title, exact: true });
}

function messageTexts() {
  return page.locator('[data-testid="messages"] .bubble').allTextContents();
}

before(async () => {
  assert.ok(
    existsSync(programPath()),
    `${programPath()} is missing: build the program first`,
  );
  root = makeTempRoot();
  const models = join(root, "data", "Pennowl", "models");
  mkdirSync(models, { recursive: true });
  writeModelFile(join(models, "tiny.gguf"));
  writeExecutable(join(root, "runner.sh"), RUNNER);
  context = await launchBrowser(root);
  page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  page.on("request", (request) => {
    if (!request.url().endsWith("/api/invoke")) return;
    const call = JSON.parse(request.postData() ?? "{}");
    if (call.command === "ask_agent") asked.push(call.args);
  });
  // The settings a person would have saved: the model, the runner, no model kept loaded.
  await context.addInitScript(
    (runner) => {
      if (localStorage.getItem("fa_active_model") !== null) return;
      localStorage.setItem("fa_active_model", "tiny.gguf");
      localStorage.setItem("fa_llama_path", runner);
      localStorage.setItem("fa_keep_loaded_minutes", "0");
    },
    join(root, "runner.sh"),
  );
  await start();
});

after(async () => {
  await context?.close();
  await server?.stop();
  if (root) removeTree(root);
});

test("two messages survive a reload, and the next prompt holds their lines", async () => {
  await sendAndWait("My cat is called Miso.");
  await sendAndWait("She likes the window sill.");
  const [file] = chatFiles();
  assert.ok(file, "no chat file was written");
  assert.deepEqual(
    linesOnDisk(file).map((line) => [line.role, line.text]),
    [
      ["user", "My cat is called Miso."],
      ["assistant", "Hoo! I will remember that."],
      ["user", "She likes the window sill."],
      ["assistant", "Hoo! I will remember that."],
    ],
  );

  await page.reload();
  await page.getByText("She likes the window sill.").waitFor();
  await chatButton("My cat is called Miso.").waitFor();
  await sendAndWait("What is her name?");
  assert.match(
    asked.at(-1).prompt,
    /User: My cat is called Miso\.\nDod: Hoo! I will remember that\.\nUser: She likes the window sill\.\nDod: Hoo! I will remember that\.\nUser: What is her name\?\nDod:$/,
  );
  assert.equal(asked.at(-1).chatLine, "What is her name?");
});

test("a reply that finishes after the page went away is in the chat", async () => {
  await send("Please take your time with this one.");
  await page
    .locator('[data-testid="writing-reply"], .working')
    .first()
    .waitFor();
  await page.reload();
  await page.getByText("Please take your time with this one.").waitFor();
  const [file] = chatFiles();
  const deadline = Date.now() + TIMEOUT;
  while (linesOnDisk(file).at(-1).text !== "Sorry for the wait, here it is.") {
    assert.ok(Date.now() < deadline, "the reply never reached the chat");
    await new Promise((done) => setTimeout(done, 100));
  }
  // The reloaded page hears that the reply was kept and shows it.
  await page.getByText("Sorry for the wait, here it is.").waitFor();
});

test("a new chat, switching between chats, and search that opens the chat at its line", async () => {
  await chatButton("+ New chat").click();
  assert.deepEqual(await messageTexts(), []);
  await sendAndWait("Ideas for a garden in Straße 5?");
  assert.equal(chatFiles().length, 2);
  await chatButton("Ideas for a garden in Straße 5?").waitFor();

  await chatButton("My cat is called Miso.").click();
  await page.getByText("She likes the window sill.").waitFor();
  assert.ok(
    !(await messageTexts()).includes("Ideas for a garden in Straße 5?"),
  );

  await page.getByLabel("Search chats").fill("STRASSE");
  const result = page.getByTestId("search-results").getByRole("button").first();
  await result.waitFor();
  assert.equal(await result.locator("mark").textContent(), "Straße");
  await result.click();
  const found = page.locator(".bubble.found");
  await found.waitFor();
  assert.equal(await found.textContent(), "Ideas for a garden in Straße 5?");
  await page.getByLabel("Search chats").fill("");
});

test("a chat is renamed, exported as Markdown and deleted after a question", async () => {
  const item = page
    .getByTestId("chat-item")
    .filter({ hasText: "Ideas for a garden" });
  await item.getByRole("button", { name: /^More for/ }).click();
  await item.getByRole("button", { name: "Rename" }).click();
  // The entry is a field now, without the old title as text.
  await page.getByLabel("New title of the chat").fill("Garden plans");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const renamed = page
    .getByTestId("chat-item")
    .filter({ hasText: "Garden plans" });
  await renamed.waitFor();

  await renamed.getByRole("button", { name: /^More for/ }).click();
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    renamed.getByRole("button", { name: "Export" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "Garden plans.md");
  const markdown = readFileSync(await download.path(), "utf8");
  assert.match(markdown, /^# Garden plans\n/);
  assert.match(
    markdown,
    /\*\*You\*\* · .*\n\nIdeas for a garden in Straße 5\?\n/,
  );
  assert.match(markdown, /\*\*Dod\*\* · .*\n\nHoo! I will remember that\.\n/);

  const before = chatFiles().length;
  await renamed.getByRole("button", { name: /^More for/ }).click();
  await renamed.getByRole("button", { name: "Delete" }).click();
  // Nothing is gone until the question is answered.
  assert.equal(chatFiles().length, before);
  await renamed
    .getByRole("alertdialog")
    .getByRole("button", { name: "Delete" })
    .click();
  await renamed.waitFor({ state: "detached" });
  assert.equal(chatFiles().length, before - 1);
});

// Waits for a condition outside the page, for at most the test timeout.
async function waitUntil(condition, what) {
  const deadline = Date.now() + TIMEOUT;
  while (!condition()) {
    assert.ok(Date.now() < deadline, what);
    await new Promise((done) => setTimeout(done, 100));
  }
}

test("a task run's reply is kept by the core, also when the page reloads before it ends", async () => {
  const work = join(root, "work");
  mkdirSync(work, { recursive: true });
  writeFileSync(
    join(work, "TASKS.md"),
    "- [ ] Sort the photos, take your time\n",
  );
  await chatButton("+ New chat").click();
  await page.locator('nav button[data-tab="folders"]').click();
  page.once("dialog", (dialog) => dialog.accept(work));
  await page.getByText("📂 Drag folders here, or click to browse").click();
  await page.getByText(work, { exact: true }).waitFor();
  const runButton = page.getByText("▶ Run next open task");
  async function runTask() {
    const asks = asked.length;
    await page.locator('nav button[data-tab="tasks"]').click();
    await page
      .locator('section[aria-labelledby="tasks-heading"] select')
      .selectOption(work);
    await runButton.click();
    await waitUntil(() => asked.length > asks, "the task was never asked");
    return asked.at(-1);
  }
  const filesBefore = chatFiles();

  const task = await runTask();
  await page.reload();
  const [file] = chatFiles().filter((name) => !filesBefore.includes(name));
  assert.ok(file, "the task run's chat was not made");
  await waitUntil(
    () => linesOnDisk(file).length >= 2,
    "the reply never reached the chat",
  );
  assert.deepEqual(
    linesOnDisk(file).map((line) => [line.role, line.text]),
    [
      ["system", "🚀 Dod is working on: Sort the photos, take your time"],
      ["assistant", "Sorry for the wait, here it is."],
    ],
  );
  assert.equal(task.purpose, "task");
  assert.equal(task.chatId, file.replace(".jsonl", ""));
  assert.equal(task.chatLine, null);
  // The reloaded page shows the chat the run began in, with the reply.
  await page.getByText("Sorry for the wait, here it is.").waitFor();

  // Run to its end on the page (the reload left the task open), the reply is kept once.
  await runTask();
  await runButton.waitFor();
  await page.locator('nav button[data-tab="chat"]').click();
  const replies = page.locator(".bubble.assistant", {
    hasText: "Sorry for the wait, here it is.",
  });
  await replies.nth(1).waitFor();
  assert.equal(await replies.count(), 2);
  assert.deepEqual(
    linesOnDisk(file).map((line) => line.role),
    ["system", "assistant", "system", "assistant"],
  );
  assert.match(readFileSync(join(work, "TASKS.md"), "utf8"), /- \[x\] Sort/);
});

test("the last chat opens when the program starts again", async () => {
  await chatButton("My cat is called Miso.").click();
  await page.getByText("She likes the window sill.").waitFor();
  await server.stop();
  await start();
  await page.getByText("She likes the window sill.").waitFor();
  await page.getByText("What is her name?").waitFor();
});

test("with Keep chats off nothing is written", async () => {
  await page.locator('nav button[data-tab="settings"]').click();
  await page.getByText(/Your chats are kept as files in .*\/chats/).waitFor();
  await page.getByLabel("Keep chats on this computer").uncheck();
  await page.getByText("💾 Save Settings").click();
  await page.locator('nav button[data-tab="chat"]').click();
  assert.equal(await chatButton("+ New chat").count(), 0);
  const before = chatFiles().map((file) => [file, linesOnDisk(file).length]);
  await sendAndWait("This stays between us.");
  assert.deepEqual(
    chatFiles().map((file) => [file, linesOnDisk(file).length]),
    before,
  );
  assert.equal(asked.at(-1).chatId, null);
  await page.reload();
  await page.getByRole("heading", { name: "Chat with Dod" }).waitFor();
  assert.ok(!(await messageTexts()).includes("This stays between us."));
});
