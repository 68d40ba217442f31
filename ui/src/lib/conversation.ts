// Sending one chat message. The core keeps no conversation: each prompt carries the recent
// lines itself.

import { askCompanion } from "./actions";
import { chatPrompt, replyLine } from "./chat";
import { page } from "./store.svelte";

// Returns whether the message was taken (the input field is then cleared).
export function sendMessage(input: string): boolean {
  const text = input.trim();
  if (text === "" || page.chatBusy) return false;
  page.addLine("user", text);
  if (page.activeModelPath === "") {
    page.addLine("system", page.noModelText);
    return true;
  }
  page.chatBusy = true;
  const job = page.startJob(`${page.assistantName} is thinking`);
  const prompt = chatPrompt(page.messages, page.assistantName);
  askCompanion(prompt)
    .then((reply) => page.pushLine(replyLine(reply, page.assistantName)))
    .catch((error) => page.addError(`❌ Error: ${error}`))
    .finally(() => {
      page.endJob(job);
      page.chatBusy = false;
    });
  return true;
}
