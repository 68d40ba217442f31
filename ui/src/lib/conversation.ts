// Sending one chat message, and reading its prompt ahead. The core keeps no conversation: each
// prompt carries the recent lines itself.

import { askCompanion, companionArgs } from "./actions";
import { invoke } from "./bridge";
import type { ModelCallFigures } from "./callFigures";
import { chatPrompt, replyLine } from "./chat";
import { ReadAhead } from "./readAhead";
import { page } from "./store.svelte";
import type { ChatLine } from "./types";

// The prompt Send would send with `typed` in the field.
export function draftPrompt(typed: string): string {
  const lines: ChatLine[] = [...page.messages, { role: "user", text: typed.trim() }];
  return chatPrompt(lines, page.assistantName);
}

export const readAhead = new ReadAhead({
  send: (prompt) => invoke("read_ahead", companionArgs(prompt)),
  prompt: draftPrompt,
  busy: () => page.chatBusy,
  enabled: () => page.activeModelPath !== "" && page.keepLoadedMinutes > 0,
});

// Returns whether the message was taken (the input field is then cleared).
export function sendMessage(input: string): boolean {
  const text = input.trim();
  if (text === "" || page.chatBusy) return false;
  readAhead.cancel();
  page.addLine("user", text);
  if (!page.modelReady) {
    page.addLine("system", page.noModelText);
    return true;
  }
  page.chatBusy = true;
  const job = page.startJob(`${page.assistantName} is thinking`);
  const prompt = chatPrompt(page.messages, page.assistantName);
  let calls: ModelCallFigures[] = [];
  // The reply (or the error) and the end of the wait are shown together, in one update.
  const finish = (line: ChatLine) => {
    page.endJob(job);
    page.chatBusy = false;
    page.pushLine(line);
  };
  askCompanion(prompt, { onFigures: (figures) => (calls = figures) }).then(
    (reply) => {
      const line = replyLine(reply, page.assistantName);
      finish(calls.length > 0 ? { ...line, calls } : line);
    },
    (error) => finish({ role: "system", text: `❌ Error: ${error}`, tone: "error" }),
  );
  return true;
}
