// The chats kept by the core, as the page reads them: their shapes, the list's groups, and the
// page's lines made from a chat's stored lines. Pure: no calls, no state.

import { readModelCall, type ModelCallFigures } from "../replies/callFigures";
import { replyLine } from "./chat";
import { STOPPED_MARK } from "../replies/progress";
import type { ChatLine, Role } from "../types";

export interface ChatInfo {
  id: string;
  title: string;
  created: number;
}

export interface ChatSummary extends ChatInfo {
  updated: number;
  lines: number;
  last_words: string;
}

export interface StoredLine {
  role: Role;
  text: string;
  time: number;
  // The `model_call` payloads of a reply.
  calls?: unknown[];
}

export interface OpenedChat extends ChatInfo {
  lines: StoredLine[];
  // Lines that could not be read (a damaged file) and were left out.
  skipped: number;
}

export interface ChatMatch {
  chat_id: string;
  chat_title: string;
  line: number;
  role: Role;
  time: number;
  before: string;
  match: string;
  after: string;
}

export const GROUP_NAMES = ["Today", "Yesterday", "Previous 7 days", "Older"] as const;
export type GroupName = (typeof GROUP_NAMES)[number];

export interface ChatGroup {
  name: GroupName;
  chats: ChatSummary[];
}

const DAY_MS = 24 * 60 * 60 * 1000;

function startOfDay(moment: Date): number {
  return new Date(moment.getFullYear(), moment.getMonth(), moment.getDate()).getTime();
}

// The group of a chat by its last activity, in local days.
export function groupOf(updated: number, now: Date): GroupName {
  const today = startOfDay(now);
  if (updated >= today) return "Today";
  // Days are counted by the calendar, so a change of summer time does not move the border.
  const yesterday = startOfDay(new Date(today - DAY_MS / 2));
  if (updated >= yesterday) return "Yesterday";
  const weekAgo = startOfDay(new Date(today - 7 * DAY_MS + DAY_MS / 2));
  if (updated >= weekAgo) return "Previous 7 days";
  return "Older";
}

// The chats (newest first, as listed) in their groups; empty groups are left out.
export function groupChats(chats: readonly ChatSummary[], now: Date): ChatGroup[] {
  const groups = GROUP_NAMES.map((name) => ({ name, chats: [] as ChatSummary[] }));
  for (const chat of chats) {
    groups[GROUP_NAMES.indexOf(groupOf(chat.updated, now))].chats.push(chat);
  }
  return groups.filter((group) => group.chats.length > 0);
}

function figuresOf(calls: unknown[] | undefined): ModelCallFigures[] {
  return (calls ?? []).map(readModelCall).filter((call): call is ModelCallFigures => call !== null);
}

// A system line's look comes back from the mark it begins with.
function toneOf(text: string): ChatLine["tone"] {
  if (text.startsWith("❌")) return "error";
  if (text.startsWith("⚠️")) return "warning";
  return undefined;
}

// The page's line for a stored one: a reply as replyLine makes it (stopped, empty), with its
// figures; a system line with its look.
export function pageLine(stored: StoredLine, assistantName: string): ChatLine {
  if (stored.role === "assistant") {
    const line = replyLine(stored.text, assistantName);
    const calls = figuresOf(stored.calls);
    return calls.length > 0 ? { ...line, calls } : line;
  }
  if (stored.role === "system") {
    const tone = toneOf(stored.text);
    return tone
      ? { role: "system", text: stored.text, tone }
      : { role: "system", text: stored.text };
  }
  return { role: "user", text: stored.text };
}

// The text a page line is kept as: a stopped reply keeps its mark, so it reads back stopped.
export function storedText(line: ChatLine): string {
  return line.stopped ? line.text + STOPPED_MARK : line.text;
}

export function skippedNotice(skipped: number): string {
  return skipped === 1
    ? "One line of this chat could not be read and was left out."
    : `${skipped} lines of this chat could not be read and were left out.`;
}
