// The page in a real browser against the real core (`pennowl serve`), on a throw-away data
// directory. The steps build on each other (a model is imported before the chat uses it), so
// they run in order in one browser.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  readFileSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import {
  ensureArtifacts,
  launchBrowser,
  makeTempRoot,
  programPath,
  removeTree,
  startOtherServer,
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
let other;
const invoked = [];
// The text of every command answer the page got.
const answers = [];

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

// Waits for a condition outside the page, for at most the test timeout.
async function waitUntil(condition) {
  const end = Date.now() + TIMEOUT;
  while (!condition()) {
    if (Date.now() > end) assert.fail("the condition never held");
    await new Promise((done) => setTimeout(done, 20));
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
  other = await startOtherServer();
  context = await launchBrowser(root);
  page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  // While the address still holds the token, the page asks the other server for an image.
  await page.addInitScript((origin) => {
    if (location.search.includes("token="))
      new Image().src = `${origin}/while-the-token-is-in-the-address.png`;
  }, other.origin);
  page.on("request", (request) => {
    if (request.url().endsWith("/api/invoke"))
      invoked.push(JSON.parse(request.postData() ?? "{}"));
  });
  page.on("response", (response) => {
    if (response.url().endsWith("/api/invoke"))
      response.text().then(
        (text) => answers.push(text),
        () => {},
      );
  });
  page.on("console", (message) => {
    if (message.type() === "error")
      console.log(`page console: ${message.text()}`);
  });
});

after(async () => {
  await context?.close();
  await server?.stop();
  await other?.close();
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
  assert.equal(
    await page.evaluate(() => document.activeElement?.getAttribute("placeholder")),
    "Type a message...",
    "the message field has the focus at start",
  );
  for (const answer of answers) {
    assert.ok(
      answer.body && "ok" in answer.body,
      `${answer.command}: ${JSON.stringify(answer.body)}`,
    );
  }
  await screenshot("chat-empty");
});

test("the token leaves the address and reaches no other server on 127.0.0.1", async () => {
  const token = new URL(server.address).searchParams.get("token");
  assert.ok(token);
  assert.equal(
    new URL(page.url()).search,
    "",
    "the address still shows the token",
  );
  assert.deepEqual(
    (await context.cookies()).filter((cookie) => cookie.value.includes(token)),
    [],
  );

  // A page of the other server in the same browser profile, and requests to it from ours.
  const visitor = await context.newPage();
  await visitor.goto(`${other.origin}/page`);
  await visitor.waitForFunction(() => document.title === "done");
  await visitor.close();
  // A link followed from our page (its images may come only from itself). The answer has no
  // content, so the page stays.
  await page.evaluate((origin) => {
    window.location.href = `${origin}/followed-link`;
  }, other.origin);
  const expected = [
    "/while-the-token-is-in-the-address.png",
    "/page",
    "/pixel.png",
    "/probe",
    "/followed-link",
  ];
  const seen = () => other.requests.map((request) => request.url);
  const deadline = Date.now() + TIMEOUT;
  while (
    !expected.every((url) => seen().includes(url)) &&
    Date.now() < deadline
  )
    await new Promise((done) => setTimeout(done, 50));
  assert.deepEqual(
    expected.filter((url) => !seen().includes(url)),
    [],
    "requests the other server never got",
  );
  for (const request of other.requests) {
    assert.ok(
      !JSON.stringify(request).includes(token),
      `${request.url} carried the token: ${JSON.stringify(request.headers)}`,
    );
    assert.equal(request.headers.cookie, undefined, request.url);
  }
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
  // The view names the program's version as --version prints it, and the data folder.
  const version = execFileSync(programPath(), ["--version"], {
    encoding: "utf8",
  }).trim();
  const about = page.getByTestId("about");
  await about.getByText(version, { exact: true }).waitFor();
  assert.equal(await about.locator("code").textContent(), server.dataDir);
  await page.getByText("Advanced").click();
  await page
    .getByPlaceholder("What should your assistant call you?")
    .fill("Sam");
  await page.getByPlaceholder("Auto (recommended)").fill(" 150 ");
  await page
    .getByPlaceholder("Leave empty to use the one that came with Pennowl")
    .fill(`  ${runner} `);
  await page.getByText("Let Dod look things up on the web").click();
  // Minutes that are not a whole number in range are refused, and nothing is saved.
  const keepLoaded = page.getByLabel("Keep the model loaded for");
  await keepLoaded.fill("2.5");
  await page.getByTestId("keep-loaded-error").waitFor();
  await page.getByText("💾 Save Settings").click();
  await page.getByText(/^❌ Not saved\. Keep the model loaded: /).waitFor();
  assert.equal(
    await page.evaluate(() => localStorage.getItem("fa_user_name")),
    null,
  );
  await keepLoaded.fill(" 0 ");
  assert.equal(await page.getByTestId("keep-loaded-error").count(), 0);
  await page.getByText("💾 Save Settings").click();
  await page.getByText("✅ Settings saved").waitFor();
  await screenshot("settings");

  // The token is no longer in the address: the reloaded page finds it in sessionStorage.
  await page.reload();
  assert.equal(new URL(page.url()).search, "");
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
  assert.equal(
    await page.getByLabel("Keep the model loaded for").inputValue(),
    "0",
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
  assert.equal(ask.args.keepLoadedMinutes, 0);
  assert.equal(typeof ask.args.requestId, "string");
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

test("typing reads the prompt ahead once the typing pauses", async () => {
  await tab("settings").click();
  const keepLoaded = page.getByLabel("Keep the model loaded for");
  await keepLoaded.fill("10");
  await tab("chat").click();
  const before = invoked.length;
  const field = page.getByPlaceholder("Type a message...");
  await field.pressSequentially("Tell me", { delay: 50 });
  await page.waitForTimeout(1500);
  const readings = invoked
    .slice(before)
    .filter((call) => call.command === "read_ahead");
  // One reading for the pause after the typing, none for each key.
  assert.equal(readings.length, 1, JSON.stringify(readings));
  assert.match(readings[0].args.prompt, /\nUser: Tell me\nDod:$/);
  assert.equal(readings[0].args.keepLoadedMinutes, 10);
  await field.fill("");
  await tab("settings").click();
  await keepLoaded.fill("0");
  await tab("chat").click();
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

// Writes its reply in pieces a second apart, then goes on as a model still writing would.
const SLOW_RUNNER = `#!/bin/sh
for argument in "$@"; do
  if [ "$argument" = "--list-devices" ]; then exit 0; fi
done
printf 'Once upon a time <b>an owl</b>'
sleep 1
printf ' read every book'
sleep 1
printf ' in the library'
exec sleep 60
`;

async function useRunner(path) {
  await tab("settings").click();
  const field = page.getByPlaceholder(
    "Leave empty to use the one that came with Pennowl",
  );
  if (!(await field.isVisible())) await page.getByText("Advanced").click();
  await field.fill(path);
  await page.getByText("💾 Save Settings").click();
  await page.getByText("✅ Settings saved").waitFor();
}

// Every distinct text the reply being written shows, in order.
function recordWritingTexts() {
  return page.evaluate(() => {
    window.__writingTexts = [];
    const list = document.querySelector('[data-testid="messages"]');
    new MutationObserver(() => {
      const text =
        document.querySelector('[data-testid="writing-reply"]')?.textContent ??
        "";
      if (text !== "" && window.__writingTexts.at(-1) !== text)
        window.__writingTexts.push(text);
    }).observe(list, { subtree: true, childList: true, characterData: true });
  });
}

test("a reply grows on screen while it is written, and Stop or Escape ends it", async () => {
  // No model host runs beside a test runner: the header says so.
  assert.equal(
    (await page.getByTestId("model-host").textContent()).trim(),
    "Model not loaded",
  );
  const slow = join(root, "slow-runner.sh");
  writeExecutable(slow, SLOW_RUNNER);
  await useRunner(slow);
  await tab("chat").click();
  await recordWritingTexts();
  const field = page.getByPlaceholder("Type a message...");
  const send = page.getByRole("button", { name: "Send", exact: true });
  const stop = page.getByRole("button", { name: "Stop the reply" });
  const writing = page.getByTestId("writing-reply");
  const stoppedReplies = page.locator(".bubble.assistant", {
    hasText: "(stopped)",
  });

  await field.fill("Tell me a story");
  await field.press("Enter");
  await writing.getByText(/read every book/).waitFor();
  // The words came in pieces, each text the one before and more, and markup stays text.
  const seen = await page.evaluate(() => window.__writingTexts);
  assert.ok(seen.length >= 2, JSON.stringify(seen));
  assert.equal(seen[0], "Once upon a time <b>an owl</b>");
  for (let i = 1; i < seen.length; i++)
    assert.ok(seen[i].startsWith(seen[i - 1]), JSON.stringify(seen));
  assert.equal(await writing.locator("b").count(), 0);
  assert.equal(
    await send.count(),
    0,
    "Send is offered while the reply is written",
  );
  await screenshot("chat-writing");

  await stop.click();
  await stoppedReplies.first().waitFor();
  const stopped = stoppedReplies.first();
  assert.match(
    await stopped.textContent(),
    /^Once upon a time <b>an owl<\/b> read every book.*\(stopped\)$/s,
  );
  assert.equal(await stopped.locator(".stopped").textContent(), "(stopped)");
  assert.equal(await writing.count(), 0);
  await send.waitFor();
  const ask = invoked.findLast((call) => call.command === "ask_agent");
  const stops = invoked.filter((call) => call.command === "stop_reply");
  assert.deepEqual(
    stops.map((call) => call.args),
    [{ requestId: ask.args.requestId }],
  );

  // Escape does the same, with the focus back in the message field.
  await field.fill("Tell me another one");
  await field.press("Enter");
  await writing.getByText(/^Once upon a time/).waitFor();
  await field.press("Escape");
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll(".bubble.assistant")].filter((bubble) =>
        bubble.textContent.includes("(stopped)"),
      ).length === 2,
  );
  await send.waitFor();
  const next = invoked.findLast((call) => call.command === "ask_agent");
  assert.notEqual(next.args.requestId, ask.args.requestId);
  assert.deepEqual(
    invoked.findLast((call) => call.command === "stop_reply").args,
    {
      requestId: next.args.requestId,
    },
  );
  await screenshot("chat-stopped");
  await useRunner(runner);
});

test("nothing is read ahead while a reply is written, and the next prompt right after it", async () => {
  const slow = join(root, "slow-runner.sh");
  await tab("settings").click();
  const keepLoaded = page.getByLabel("Keep the model loaded for");
  await keepLoaded.fill("10");
  await useRunner(slow);
  await tab("chat").click();
  const field = page.getByPlaceholder("Type a message...");
  const writing = page.getByTestId("writing-reply");
  await field.fill("Tell me a story");
  await field.press("Enter");
  await writing.getByText(/read every book/).waitFor();
  const before = invoked.length;
  await field.pressSequentially("and then", { delay: 50 });
  await page.waitForTimeout(1500);
  const readings = () =>
    invoked.slice(before).filter((call) => call.command === "read_ahead");
  assert.deepEqual(readings(), [], "read ahead while the reply was written");
  // The reply ends (stopped here): what the field holds is read ahead at once.
  await field.press("Escape");
  await waitUntil(() => readings().length === 1);
  assert.match(readings()[0].args.prompt, /\nUser: and then\nDod:$/);
  await field.fill("");
  await tab("settings").click();
  await keepLoaded.fill("0");
  await useRunner(runner);
});

// A stand-in for a llama.cpp server on another computer: /completion answers with a short
// stream of events when the key is right; while `hold` is set it sends the head of the answer
// and nothing more, until the page closes the connection.
function startModelServer(key) {
  const state = { requests: [], hold: false, closed: 0 };
  const stub = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      state.requests.push({
        url: request.url,
        authorization: request.headers.authorization,
        body,
      });
      if (request.headers.authorization !== `Bearer ${key}`) {
        response.writeHead(401, { "Content-Type": "application/json" });
        response.end('{"error":{"code":401,"message":"Invalid API Key"}}');
        return;
      }
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      if (state.hold) {
        response.write(": waiting\n\n");
        response.on("close", () => (state.closed += 1));
        return;
      }
      for (const content of ["Hello ", "from afar."])
        response.write(`data: ${JSON.stringify({ content, stop: false })}\n\n`);
      // The figures of the call come with the last event, as llama.cpp sends them.
      const timings = {
        prompt_n: 12,
        cache_n: 3000,
        prompt_ms: 1300,
        predicted_n: 20,
        predicted_ms: 1000,
      };
      response.end(
        `data: ${JSON.stringify({ content: "", stop: true, timings })}\n\n`,
      );
    });
  });
  return new Promise((resolvePromise) => {
    stub.listen(0, "127.0.0.1", () => {
      state.address = `http://127.0.0.1:${stub.address().port}`;
      state.close = () => {
        stub.closeAllConnections();
        return new Promise((done) => stub.close(done));
      };
      resolvePromise(state);
    });
  });
}

test("a model server on another computer is saved, tested, stopped, used and removed", async () => {
  const key = "sk-e2e-5f0c2a7d";
  const remote = await startModelServer(key);
  try {
    await tab("settings").click();
    const section = page.getByTestId("model-server");
    const status = page.getByTestId("model-server-status");
    await section
      .getByPlaceholder("http://192.168.1.20:8080")
      .fill("192.168.1.20:8080");
    await section.getByRole("button", { name: "Save", exact: true }).click();
    await status
      .getByText(
        "❌ Not saved. The address must begin with http:// or https://.",
      )
      .waitFor();

    await section
      .getByPlaceholder("http://192.168.1.20:8080")
      .fill(`${remote.address}/`);
    await section.getByLabel("Key").fill(key);
    await section.getByRole("button", { name: "Save", exact: true }).click();
    await status
      .getByText(`✅ Replies now come from ${remote.address}.`)
      .waitFor();
    await page
      .getByTestId("model-host")
      .getByText(`Model server ${remote.address}`)
      .waitFor();
    await section.getByText("Key (set)").waitFor();
    assert.equal(await section.getByLabel("Key (set)").inputValue(), "");
    const file = join(server.dataDir, "model-server.json");
    assert.equal(statSync(file).mode & 0o777, 0o600);

    await section.getByRole("button", { name: "Test", exact: true }).click();
    await status
      .getByText("✅ The server answered: Hello from afar.")
      .waitFor();
    assert.equal(remote.requests.at(-1).url, "/completion");
    assert.equal(remote.requests.at(-1).authorization, `Bearer ${key}`);

    // A test that hangs is stopped, which closes the connection.
    remote.hold = true;
    await section.getByRole("button", { name: "Test", exact: true }).click();
    await section.getByRole("button", { name: "⏹ Stop test" }).click();
    await status.getByText("❌ The test was stopped.").waitFor();
    await waitUntil(() => remote.closed === 1);
    remote.hold = false;

    // A chat message needs no model of this computer while the server is saved.
    await tab("chat").click();
    await page.getByPlaceholder("Type a message...").fill("Hello over there?");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await page
      .locator(".bubble.assistant", { hasText: "Hello from afar." })
      .waitFor();
    // Under the reply, a closed line of its figures that opens on a click.
    const details = page.getByTestId("reply-details").last();
    await details
      .getByText("first text after 1.3 s · 20.0 tokens/s", { exact: true })
      .waitFor();
    const callLine = details.getByText(
      "Call 1: read 12 tokens, reused 3000 (1.3 s); wrote 20 tokens (1.0 s)",
      { exact: true },
    );
    assert.equal(await callLine.isVisible(), false);
    await details.locator("summary").click();
    await callLine.waitFor();
    await screenshot("model-server");

    await page.reload();
    await tab("settings").click();
    assert.equal(
      await section.getByPlaceholder("http://192.168.1.20:8080").inputValue(),
      remote.address,
    );
    assert.doesNotMatch(await page.content(), new RegExp(key));
    assert.ok(answers.length > 0);
    for (const answer of answers) assert.doesNotMatch(answer, new RegExp(key));

    await section.getByRole("button", { name: "Remove", exact: true }).click();
    await status
      .getByText(
        "✅ Removed. Replies come from the model on this computer again.",
      )
      .waitFor();
    await page
      .getByTestId("model-host")
      .getByText("Model not loaded")
      .waitFor();
    assert.equal(existsSync(file), false);
  } finally {
    await remote.close();
  }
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

test("a model is got from the list: the field's checks, progress, cancel, and the model listed", async () => {
  // The download itself (the network, the partial file, the checks) is tested against a
  // stand-in server in the core's own tests; here the page meets the real core for everything
  // else, while the test plays the download command's answers and its progress events.
  const calls = [];
  let held = null;
  const sockets = [];
  await page.routeWebSocket(/\/api\/events/, (socket) => {
    socket.connectToServer();
    sockets.push(socket);
  });
  const playDownload = async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    if (call.command === "download_model") {
      calls.push(call);
      held = route;
      return;
    }
    if (call.command === "cancel_download") {
      calls.push(call);
      await held.fulfill({ json: { error: "The download was cancelled." } });
      held = null;
      await route.fulfill({ json: { ok: null } });
      return;
    }
    await route.continue();
  };
  await page.route("**/api/invoke", playDownload);
  const progress = (payload) =>
    sockets
      .at(-1)
      .send(JSON.stringify({ event: "download_progress", payload }));
  try {
    await page.reload();
    await tab("models").click();
    const list = page.getByTestId("get-a-model");
    await list.getByText("Get a model", { exact: true }).waitFor();
    const entries = list.getByTestId("catalog-entry");
    assert.equal(await entries.count(), 3);
    await entries.first().getByText("Qwen2.5 1.5B Instruct").waitFor();
    await entries.first().getByText("Q4_K_M · 1.04 GB · Apache 2.0").waitFor();

    // The field's own checks, then the real core's address policy.
    const address = list.getByTestId("download-address");
    const submit = list.getByRole("button", { name: "Download", exact: true });
    await address.fill("http://example.org/model.gguf");
    await submit.click();
    await list.getByText("Only https addresses can be downloaded.").waitFor();
    await address.fill("https://example.org/model.gguf");
    await list.getByTestId("download-sha256").fill("12ab");
    await submit.click();
    await list
      .getByText(
        "A SHA-256 checksum is 64 characters, each a digit or a letter from a to f.",
      )
      .waitFor();
    assert.equal(calls.length, 0);
    await page.unroute("**/api/invoke");
    await list.getByTestId("download-sha256").fill("");
    await address.fill("https://127.0.0.1/model.gguf");
    await submit.click();
    await page
      .getByText(/❌ That is not an address Pennowl can download from/)
      .waitFor();
    await page.route("**/api/invoke", playDownload);

    // A suggested model: its pinned address, checksum and size; progress; cancel.
    await page
      .getByRole("button", { name: "Download Qwen2.5 1.5B Instruct" })
      .click();
    await waitForCalls(calls, 1);
    const qwen =
      "https://huggingface.co/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/91cad51170dc346986eccefdc2dd33a9da36ead9/qwen2.5-1.5b-instruct-q4_k_m.gguf";
    assert.deepEqual(calls[0], {
      command: "download_model",
      args: {
        address: qwen,
        sha256:
          "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e",
        size: 1117320736,
      },
    });
    progress({
      address: qwen,
      name: "qwen2.5-1.5b-instruct-q4_k_m.gguf",
      bytes: 558660368,
      total: 1117320736,
      speed: 10485760,
      seconds_left: 54,
    });
    const shown = page.getByTestId("download-progress");
    await shown
      .getByText(
        "Downloading qwen2.5-1.5b-instruct-q4_k_m.gguf (50%, 532.78 MB of 1.04 GB, 10 MB/s, about 54 s left)",
      )
      .waitFor();
    assert.equal(
      await shown.getByRole("progressbar").getAttribute("aria-valuenow"),
      "50",
    );
    assert.equal(await submit.isEnabled(), false);
    await screenshot("model-download");
    await shown.getByRole("button", { name: "Cancel download" }).click();
    await page.getByText("❌ The download was cancelled.").waitFor();
    assert.deepEqual(calls[1], {
      command: "cancel_download",
      args: { address: qwen },
    });
    await shown.waitFor({ state: "detached" });

    // A finished download: the real core lists the file that arrived.
    await page
      .getByRole("button", { name: "Download Granite 3.3 2B Instruct" })
      .click();
    await waitForCalls(calls, 3);
    writeModelFile(
      join(server.dataDir, "models", "granite-3.3-2b-instruct-Q4_K_M.gguf"),
    );
    await held.fulfill({
      json: {
        ok: {
          name: "granite-3.3-2b-instruct-Q4_K_M.gguf",
          path: join(
            server.dataDir,
            "models",
            "granite-3.3-2b-instruct-Q4_K_M.gguf",
          ),
          size: 65536,
        },
      },
    });
    await page
      .getByText("✅ Downloaded granite-3.3-2b-instruct-Q4_K_M.gguf")
      .waitFor();
    await page
      .locator('li[data-model="granite-3.3-2b-instruct-Q4_K_M.gguf"]')
      .waitFor();
  } finally {
    await page.unroute("**/api/invoke");
  }
});

// Waits until the routed calls number `count`.
async function waitForCalls(calls, count) {
  for (let i = 0; i < 200 && calls.length < count; ++i)
    await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(calls.length, count);
}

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
