// Texts of the chat: the prompt built from recent lines, and the activity lines for events.

import { splitStopped } from "../replies/progress";
import type { ChatLine, FileActivity } from "../types";

export const HISTORY_LINES = 12;

export const NO_MODEL_TEXT =
  "No model is selected yet. Open the Models tab and drag in a .gguf model file.";

// Models are there but none is chosen (after a reset that kept them): the person picks one.
export const PICK_MODEL_TEXT =
  "No model is selected yet. Open the Models tab and choose one of your models.";

export function buildHistory(lines: readonly ChatLine[], assistantName: string): string {
  return lines
    .filter((line) => line.role === "user" || line.role === "assistant")
    .slice(-HISTORY_LINES)
    .map((line) => `${line.role === "user" ? "User" : assistantName}: ${line.text}`)
    .join("\n");
}

// `lines` already ends with the message being sent.
export function chatPrompt(lines: readonly ChatLine[], assistantName: string): string {
  const name = assistantName;
  return (
    `Continue this conversation with one reply from ${name}. Only write ${name}'s reply.\n\n` +
    `${buildHistory(lines, name)}\n${name}:`
  );
}

// A stopped reply keeps what was written and says it was stopped; the mark itself stays out of
// the text, so later prompts carry only what the companion said.
export function replyLine(reply: string, assistantName: string): ChatLine {
  const { text, stopped } = splitStopped(reply);
  if (stopped) return { role: "assistant", text, stopped: true };
  return {
    role: "assistant",
    text: reply === "" ? `(${assistantName} returned an empty response)` : reply,
  };
}

const DONE_TEXT: Record<string, (name: string, path: string) => string> = {
  write: (name, path) => `📝 ${name} saved ${path}`,
  read: (name, path) => `👀 ${name} read ${path}`,
  search: (name, path) => `🌐 ${name} searched the web for "${path}"`,
  web: (name, path) => `🌐 ${name} opened ${path}`,
};

const FAILED_VERB: Record<string, string> = {
  write: "save",
  read: "read",
  list: "look in",
  search: "search the web for",
  web: "open",
};

export function activityLine(activity: FileActivity, assistantName: string): ChatLine {
  const { kind, path } = activity;
  if (activity.ok) {
    const text = Object.hasOwn(DONE_TEXT, kind) ? DONE_TEXT[kind] : null;
    return {
      role: "system",
      text: text ? text(assistantName, path) : `📂 ${assistantName} looked in ${path}`,
    };
  }
  const verb = Object.hasOwn(FAILED_VERB, kind) ? FAILED_VERB[kind] : "use";
  return {
    role: "system",
    text: `⚠️ ${assistantName} could not ${verb} ${path}: ${activity.detail}`,
    tone: "warning",
  };
}

export function memoryNoteLine(name: string, note: string, assistantName: string): string {
  const file = name === "soul" ? "soul.md" : "growth.md";
  return `🧠 ${assistantName} saved a note to ${file}: "${note}"`;
}

export function wakeLine(assistantName: string, time: string): string {
  return `🫀 ${assistantName} woke up at ${time}`;
}

// What the Thoughts box shows of thoughts.md: its title line is dropped.
export function thoughtsText(thoughts: string, assistantName: string): string {
  const body = thoughts.replace(/^# [^\n]*[\r\n]*/, "").trim();
  return body || `Nothing here yet. This is where ${assistantName} thinks out loud.`;
}
