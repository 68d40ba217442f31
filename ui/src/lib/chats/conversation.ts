// Sending one chat message, and reading its prompt ahead. Each prompt carries the recent lines
// of the open chat itself; the core keeps the message and the reply in that chat's file.

import { askCompanion, companionArgs, type AskOptions } from "../actions";
import { invoke } from "../bridge/bridge";
import type { ModelCallFigures } from "../replies/callFigures";
import { chatPrompt, replyLine } from "./chat";
import { ensureChat, linesWritten, refreshChatList } from "./chats";
import { ReadAhead } from "../replies/readAhead";
import { page } from "../store.svelte";
import type { ChatLine } from "../types";

// The prompt Send would send with `typed` in the field.
export function draftPrompt(typed: string): string {
  const lines: ChatLine[] = [...page.messages, { role: "user", text: typed.trim() }];
  return chatPrompt(lines, page.assistantName);
}

export const readAhead = new ReadAhead({
  send: (prompt) => invoke("read_ahead", companionArgs(prompt)),
  prompt: draftPrompt,
  busy: () => page.chatBusy,
  enabled: () =>
    page.activeModelPath !== "" && page.keepLoadedMinutes > 0 && page.chatOpenedAtStart,
});

// The chat the message goes to: made first when it is new, after the lines shown before it.
async function chatFor(): Promise<string | null> {
  if (!page.keepChats) return null;
  await linesWritten();
  return ensureChat();
}

// A reply as the chat shows it, with the figures of its model calls.
function shownReply(reply: string, calls: ModelCallFigures[]): ChatLine {
  const line = replyLine(reply, page.assistantName);
  return calls.length > 0 ? { ...line, calls } : line;
}

// A task run's reply (the heartbeat's, or one the person started in the Tasks view). The core
// keeps it in the chat open when the run began, after the lines shown before it, so a reply
// that ends while the page reloads is not lost; it is shown only while that chat is open.
export async function askForTask(prompt: string, options: AskOptions = {}): Promise<ChatLine> {
  const generation = page.chatGeneration;
  const chatId = await chatFor();
  let calls: ModelCallFigures[] = [];
  const reply = await askCompanion(prompt, {
    ...options,
    purpose: "task",
    chatId,
    onFigures: (figures) => (calls = figures),
  });
  const line = shownReply(reply, calls);
  if (generation === page.chatGeneration) page.pushLine(line, chatId !== null);
  if (chatId !== null) void refreshChatList();
  return line;
}

// Returns whether the message was taken (the input field is then cleared).
export function sendMessage(input: string): boolean {
  const text = input.trim();
  if (text === "" || page.chatBusy) return false;
  readAhead.cancel();
  if (!page.modelReady) {
    page.addLine("user", text);
    page.addLine("system", page.noModelText);
    return true;
  }
  // The core writes the message into the chat with the request.
  page.pushLine({ role: "user", text }, page.keepChats);
  page.chatBusy = true;
  const job = page.startJob(`${page.assistantName} is thinking`);
  const prompt = chatPrompt(page.messages, page.assistantName);
  const generation = page.chatGeneration;
  let calls: ModelCallFigures[] = [];
  let kept = false;
  // The reply (or the error) and the end of the wait are shown together, in one update; an
  // answer for a chat that is no longer shown is only in that chat's file.
  const finish = (line: ChatLine) => {
    page.endJob(job);
    page.chatBusy = false;
    if (generation === page.chatGeneration) page.pushLine(line, kept);
    else if (line.role === "system") page.notify(line.text);
    void refreshChatList();
  };
  chatFor()
    .then((chatId) => {
      kept = chatId !== null;
      return askCompanion(prompt, {
        onFigures: (figures) => (calls = figures),
        chatId,
        chatLine: chatId === null ? null : text,
      });
    })
    .then(
      (reply) => finish(shownReply(reply, calls)),
      (error) => {
        kept = false;
        finish({ role: "system", text: `❌ Error: ${error}`, tone: "error" });
      },
    );
  return true;
}
