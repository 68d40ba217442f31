// The page in a real browser against the real core (`pennowl serve`), on a throw-away data
// directory. The steps build on each other (a model is imported before the chat uses it), so
// they run in order in one browser.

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

const STARTUP_COMMANDS = [
  "set_names",
  "load_memory",
  "load_saved_folders",
  "list_models",
];
const TIMEOUT = 20000;

let root;
let server;
let context;
let page;
let work;
let artifacts;
let runner;
let runnerRecord = null;
const invoked = [];

// The runner answers by the prompt it is given: a chat message asks to read a file, the
// continuation after the tool note and a task just report back. The project's fake runner is
// used when it has been built (it also records its arguments); else a shell script.
const RULES = [
  { prompt_contains: "[System note:", stdout: "I read your notes." },
  { prompt_contains: "gave you this task", stdout: "I did the task." },
  { prompt_contains: "is working!", stdout: "Dod is working!" },
  { stdout: "Hello <b>there</b>, friend. [READ_FILE: notes.txt]" },
];
const SCRIPT_RUNNER = `#!/bin/sh
prompt=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-p" ]; then prompt="$2"; shift; fi
  shift
done
case "$prompt" in
  *"[System note:"*) printf 'I read your notes.' ;;
  *"gave you this task"*) printf 'I did the task.' ;;
  *"is working!"*) printf 'Dod is working!' ;;
  *) printf 'Hello <b>there</b>, friend. [READ_FILE: notes.txt]' ;;
esac
`;

function tab(id) {
  return page.locator(`nav button[data-tab="${id}"]`);
}

// Waits for the expected element, or fails at once with the error the page shows instead.
async function expectShown(expected, failure) {
  const first = expected.or(failure).first();
  await first.waitFor();
  if (await failure.count()) {
    assert.fail(`the page shows: ${await failure.first().textContent()}`);
  }
}

async function screenshot(name) {
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

before(async () => {
  assert.ok(
    existsSync(programPath()),
    `${programPath()} is missing: build the program first`,
  );
  artifacts = ensureArtifacts();
  root = makeTempRoot();
  work = join(root, "work");
  mkdirSync(work);
  writeFileSync(join(work, "notes.txt"), "Buy tea.\n");
  writeFileSync(
    join(work, "TASKS.md"),
    "# Tasks\n\n- [x] done before\n- [ ] Write a haiku\n",
  );
  writeModelFile(join(root, "tiny.gguf"));
  const fakeRunner =
    process.env.PENNOWL_FAKE_RUNNER ??
    join(dirname(programPath()), "tests", "support", "fake_runner");
  const runnerEnv = {};
  if (existsSync(fakeRunner)) {
    runner = fakeRunner;
    runnerRecord = join(root, "runner-calls.jsonl");
    writeFileSync(join(root, "rules.json"), JSON.stringify(RULES));
    runnerEnv.PENNOWL_FAKE_RUNNER_RULES = join(root, "rules.json");
    runnerEnv.PENNOWL_FAKE_RUNNER_RECORD = runnerRecord;
  } else {
    runner = join(root, "runner.sh");
    writeExecutable(runner, SCRIPT_RUNNER);
  }
  server = await startServe(root, runnerEnv);
  context = await launchBrowser(root);
  page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  page.on("request", (request) => {
    if (request.url().endsWith("/api/invoke"))
      invoked.push(JSON.parse(request.postData() ?? "{}"));
  });
  page.on("console", (message) => {
    if (message.type() === "error")
      console.log(`page console: ${message.text()}`);
  });
});

after(async () => {
  await context?.close();
  await server?.stop();
  if (root) removeTree(root);
});

test("start-up calls are made and answered", async () => {
  const answers = [];
  page.on("response", async (response) => {
    if (!response.url().endsWith("/api/invoke")) return;
    const command = JSON.parse(response.request().postData() ?? "{}").command;
    answers.push({ command, body: await response.json().catch(() => null) });
  });
  await page.goto(server.address);
  await assert.doesNotReject(
    page.waitForFunction(
      () => document.title === "Pennowl" && document.querySelector("nav"),
    ),
  );
  await page.waitForFunction(
    () => !document.body.textContent?.includes("Loading..."),
  );
  await page.waitForTimeout(300);
  const commands = invoked.map((call) => call.command);
  assert.deepEqual(commands.slice(0, 3), [
    "set_names",
    "load_saved_folders",
    "list_models",
  ]);
  for (const name of STARTUP_COMMANDS)
    assert.ok(commands.includes(name), `${name} was not called`);
  assert.deepEqual(
    invoked
      .filter((call) => call.command === "load_memory")
      .map((call) => call.args.name),
    ["soul", "growth", "thoughts"],
  );
  assert.deepEqual(invoked[0].args, { assistant: "Dod", user: "" });
  for (const answer of answers) {
    assert.ok(
      answer.body && "ok" in answer.body,
      `${answer.command}: ${JSON.stringify(answer.body)}`,
    );
  }
  await screenshot("chat-empty");
});

test("a folder is added and its files are listed", async () => {
  await tab("folders").click();
  page.once("dialog", (dialog) => dialog.accept(work));
  await page.getByText("📂 Drag folders here, or click to browse").click();
  await expectShown(
    page.getByText(work, { exact: true }),
    page.getByTestId("notices"),
  );
  await page.getByText(work, { exact: true }).click();
  await expectShown(
    page.getByText("📋 Task Files Found"),
    page.getByTestId("notices"),
  );
  await page.getByText("notes.txt").waitFor();
  await screenshot("folders");
  const saved = join(server.dataDir, "folders.saved.json");
  assert.ok(
    readFileSync(saved, "utf8").includes("work"),
    "the folder list was not saved",
  );
});

test("a model file is imported and is in use", async () => {
  await tab("models").click();
  page.once("dialog", (dialog) => dialog.accept(join(root, "tiny.gguf")));
  await page
    .getByText("🧩 Drag a .gguf model here, or click to browse")
    .click();
  await page.getByText("✅ Added tiny.gguf").waitFor();
  const entry = page.locator('li[data-model="tiny.gguf"]');
  await entry.getByText("✓ In use").waitFor();
  assert.ok(existsSync(join(server.dataDir, "models", "tiny.gguf")));
  assert.equal(
    await page.evaluate(() => localStorage.getItem("fa_active_model")),
    "tiny.gguf",
  );
  await screenshot("models");
});

test("settings are saved and read back after a reload", async () => {
  await tab("settings").click();
  await page.getByText("Advanced").click();
  await page
    .getByPlaceholder("What should your assistant call you?")
    .fill("Sam");
  await page.getByPlaceholder("Auto (recommended)").fill(" 150 ");
  await page
    .getByPlaceholder("Leave empty to use the one that came with Pennowl")
    .fill(`  ${runner} `);
  await page.getByText("Let Dod look things up on the web").click();
  await page.getByText("💾 Save Settings").click();
  await page.getByText("✅ Settings saved").waitFor();
  await screenshot("settings");

  await page.reload();
  await tab("settings").click();
  await page.getByText("Advanced").click();
  assert.equal(
    await page
      .getByPlaceholder("What should your assistant call you?")
      .inputValue(),
    "Sam",
  );
  assert.equal(
    await page.getByPlaceholder("Auto (recommended)").inputValue(),
    "150",
  );
  assert.equal(
    await page
      .getByPlaceholder("Leave empty to use the one that came with Pennowl")
      .inputValue(),
    runner,
  );
  assert.equal(
    await page.getByLabel("Let Dod look things up on the web").isChecked(),
    false,
  );
  await tab("models").click();
  await page
    .locator('li[data-model="tiny.gguf"]')
    .getByText("✓ In use")
    .waitFor();
  const lastNames = invoked
    .filter((call) => call.command === "set_names")
    .at(-1);
  assert.deepEqual(lastNames.args, { assistant: "Dod", user: "Sam" });
});

test("a message gets its reply and the activity lines", async () => {
  await tab("chat").click();
  const before = invoked.length;
  await page.getByPlaceholder("Type a message...").fill("What is in my notes?");
  await page.getByPlaceholder("Type a message...").press("Enter");
  const reply = page.locator(".bubble.assistant").first();
  await expectShown(
    reply,
    page.locator(".bubble.system.error", { hasText: /^❌ Error: / }),
  );
  assert.match(await reply.textContent(), /^Hello <b>there<\/b>, friend\./);
  assert.equal(
    await reply.locator("b").count(),
    0,
    "reply text was read as markup",
  );
  await page.getByText(/^👀 Dod read .*notes\.txt$/).waitFor();

  const ask = invoked
    .slice(before)
    .find((call) => call.command === "ask_agent");
  assert.equal(ask.args.gpuLayers, 99);
  assert.equal(ask.args.webEnabled, false);
  assert.equal(ask.args.llamaPath, runner);
  assert.equal(ask.args.activeFolder, work);
  assert.match(ask.args.prompt, /\n\nUser: What is in my notes\?\nDod:$/);
  if (runnerRecord) {
    // The runner got the imported copy of the model, not the file the user picked.
    const calls = readFileSync(runnerRecord, "utf8")
      .trim()
      .split("\n")
      .map(JSON.parse);
    const first = calls.find((argv) => argv.includes("-p"));
    assert.equal(
      first[first.indexOf("-m") + 1],
      join(server.dataDir, "models", "tiny.gguf"),
    );
  }
  await screenshot("chat");
});

test("a task run ticks the task in its file", async () => {
  await tab("tasks").click();
  await expectShown(
    page.getByText("Editing:"),
    page.getByTestId("tasks-status"),
  );
  await screenshot("tasks");
  await page.getByText("▶ Run next open task").click();
  // The reply line comes before the tick; the button reads again once the run has ended.
  const done = page.locator(".bubble.assistant", {
    hasText: "I did the task.",
  });
  const failed = page.locator(".bubble.system", {
    hasText: /^❌ Task run failed/,
  });
  await done.or(failed).first().waitFor({ state: "attached" });
  if (await failed.count()) assert.fail(await failed.first().textContent());
  await page.getByText("▶ Run next open task").waitFor();
  await page
    .getByText("🚀 Dod is working on: Write a haiku")
    .waitFor({ state: "attached" });
  assert.equal(
    readFileSync(join(work, "TASKS.md"), "utf8"),
    "# Tasks\n\n- [x] done before\n- [x] Write a haiku\n",
  );
  assert.match(
    await page.locator("textarea").first().inputValue(),
    /- \[x\] Write a haiku/,
  );
});

test("the memory view shows the memory files", async () => {
  await tab("memory").click();
  await page.waitForFunction(
    () =>
      (document.querySelector('textarea[data-memory="soul"]')?.value ?? "") !==
      "",
  );
  await screenshot("memory");
});

test("the heartbeat starts and stops from the header", async () => {
  await page.getByRole("button", { name: "10 min" }).click();
  await page.getByRole("button", { name: "▶ Start" }).click();
  await page.getByRole("button", { name: "⏸ Stop" }).waitFor();
  await page.getByText("Running", { exact: true }).waitFor();
  assert.equal(
    await page.getByRole("button", { name: "1 hour" }).isDisabled(),
    true,
  );
  assert.doesNotMatch(
    await page.locator("header").textContent(),
    /Last wake: Never/,
  );
  const start = invoked
    .filter((call) => call.command === "start_heartbeat")
    .at(-1);
  assert.deepEqual(start.args, { intervalMinutes: 10 });
  await page.getByRole("button", { name: "⏸ Stop" }).click();
  await page.getByText("Sleeping", { exact: true }).waitFor();
});

test("a factory reset clears everything and reloads the page", async () => {
  await tab("settings").click();
  await page.getByText("↺ Reset to factory settings...").click();
  const erase = page.getByText("Erase everything and start over");
  await page.getByPlaceholder("RESET", { exact: true }).fill("reset");
  assert.equal(await erase.isEnabled(), false);
  await page.getByPlaceholder("RESET", { exact: true }).fill("  RESET ");
  await page.getByText("Also remove all my models").click();
  await erase.click();
  await page
    .getByText("✅ Everything was reset. Restarting the app...")
    .waitFor();
  await page.waitForEvent("load");
  await page.waitForFunction(
    () => localStorage.getItem("fa_user_name") === null,
  );
  await tab("models").click();
  await page.getByText("No models yet. Drag one in to get started.").waitFor();
  await tab("folders").click();
  await page.getByText("No folders yet").waitFor();
  assert.equal(existsSync(join(server.dataDir, "models", "tiny.gguf")), false);
  assert.ok(
    existsSync(join(work, "notes.txt")),
    "a user's own file was touched",
  );
});
