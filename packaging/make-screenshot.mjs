// Takes the chat screenshot of the desktop metadata (packaging/screenshots/chat.png, published
// under the homepage address that com.quorvel.pennowl.metainfo.xml names): a short chat in the
// real page against `pennowl serve`, with the test runner giving the companion's replies.
// Run again when the page's look changes:
//   node packaging/make-screenshot.mjs   (after scripts/test has built build/ and tests/e2e)

import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  launchBrowser,
  makeTempRoot,
  programPath,
  removeTree,
  startServe,
  writeModelFile,
} from "../tests/e2e/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const output = join(here, "screenshots", "chat.png");
const MODEL = "Companion-7B-Q4_K_M.gguf";
const CHAT = [
  {
    message: "Good morning! What is on my list for today?",
    reply:
      "Good morning, Sam! Here is what your task list says for today:\n\n" +
      "1. **Call Ann** about the picnic on Saturday\n" +
      "2. Water the tomatoes before it gets hot\n" +
      "3. Finish the notes for the book club\n\n" +
      "Shall I tick them off as you go?",
  },
  {
    message: "Yes please. And remind me which book we are reading?",
    reply:
      "Of course. The book club is reading *The Lighthouse Garden* this month; " +
      "you wrote that you had reached chapter 7 and wanted to talk about the storm scene.",
  },
];

const root = makeTempRoot();
try {
  const modelsDir = join(root, "data", "Pennowl", "models");
  mkdirSync(modelsDir, { recursive: true });
  writeModelFile(join(modelsDir, MODEL));
  // Later messages first: each prompt holds the whole conversation so far.
  const rules = CHAT.map(({ message, reply }) => ({
    prompt_contains: message,
    stdout: reply,
  })).reverse();
  writeFileSync(join(root, "rules.json"), JSON.stringify(rules));
  const runner = join(
    dirname(programPath()),
    "tests",
    "support",
    "fake_runner",
  );
  const server = await startServe(root, {
    PENNOWL_FAKE_RUNNER_RULES: join(root, "rules.json"),
  });
  const context = await launchBrowser(root);
  try {
    const page = await context.newPage();
    await page.goto(server.address);
    await page.evaluate(
      ({ model, runnerPath }) => {
        localStorage.setItem("fa_user_name", "Sam");
        localStorage.setItem("fa_active_model", model);
        localStorage.setItem("fa_llama_path", runnerPath);
      },
      { model: MODEL, runnerPath: runner },
    );
    await page.reload();
    await page.locator('nav button[data-tab="chat"]').click();
    const input = page.getByPlaceholder("Type a message...");
    for (const [index, { message }] of CHAT.entries()) {
      await input.fill(message);
      await input.press("Enter");
      await page.locator(".bubble.assistant").nth(index).waitFor();
    }
    await input.blur();
    mkdirSync(dirname(output), { recursive: true });
    await page.screenshot({ path: output });
    console.log(`written: ${output}`);
  } finally {
    await context.close();
    await server.stop();
  }
} finally {
  removeTree(root);
}
