// Sending one chat message. The core keeps no conversation: each prompt carries the recent
// lines itself.

import { askCompanion } from "./actions";
import { chatPrompt, replyLine } from "./chat";
import { page } from "./store.svelte";
import type { ChatLine } from "./types";

// Returns whether the message was taken (the input field is then cleared).
export function sendMessage(input: string): boolean {
  const text = input.trim();
  if (text === "" || page.chatBusy) return false;
  page.addLine("user", text);
  if (!page.modelReady) {
    page.addLine("system", page.noModelText);
    return true;
  }
  page.chatBusy = true;
  const job = page.startJob(`${page.assistantName} is thinking`);
  const prompt = chatPrompt(page.messages, page.assistantName);
  // The reply (or the error) and the end of the wait are shown together, in one update.
  const finish = (line: ChatLine) => {
    page.endJob(job);
    page.chatBusy = false;
    page.pushLine(line);
  };
  askCompanion(prompt).then(
    (reply) => finish(replyLine(reply, page.assistantName)),
    (error) => finish({ role: "system", text: `❌ Error: ${error}`, tone: "error" }),
  );
  return true;
}
