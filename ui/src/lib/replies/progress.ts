import type { ModelCallFigures } from "./callFigures";

// Replies being written: the id each request carries, the reply-so-far events that name it, and
// the mark a stopped reply ends with.

// What a reply is written for: the chat, a task run (both shown while they are written), or the
// Settings view's check, which only shows its result.
export type ReplyPurpose = "chat" | "task" | "check";

// A request to the companion that has not answered yet, with its reply so far.
export interface PendingReply {
  requestId: string;
  purpose: ReplyPurpose;
  text: string;
  stopping: boolean;
  // The job that shows the wait for it, if any.
  job: number | null;
  // The figures of its model calls so far.
  calls: ModelCallFigures[];
  // The chat shown when it was asked (`page.chatGeneration`): its text is shown only there.
  chat?: number;
  // The kept chat the core writes its reply into, if any.
  chatId?: string | null;
}

// Ends the answer of a reply that was stopped after some of it had been written.
export const STOPPED_MARK = "\n\n(stopped)";

let requestCount = 0;

// Unique for the life of the page; the random part keeps two tabs on one `serve` apart, since
// a stop names the request by this id alone.
export function newRequestId(random: () => number = Math.random): string {
  requestCount += 1;
  const salt = Math.floor(random() * 2 ** 32)
    .toString(36)
    .padStart(7, "0");
  return `reply-${salt}-${requestCount}`;
}

export interface Progress {
  requestId: string;
  text: string;
}

// The event's request and text, or null for anything not shaped like a reply-so-far event
// (a request sent without an id has a null id and belongs to none of the page's replies).
export function readProgress(payload: unknown): Progress | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { requestId, text } = payload as Record<string, unknown>;
  if (typeof requestId !== "string" || requestId === "" || typeof text !== "string") return null;
  return { requestId, text };
}

// The text of a finished reply and whether it was stopped part-way.
export function splitStopped(reply: string): { text: string; stopped: boolean } {
  return reply.endsWith(STOPPED_MARK)
    ? { text: reply.slice(0, -STOPPED_MARK.length), stopped: true }
    : { text: reply, stopped: false };
}

// The reply Escape stops: the chat's, else the latest task run's.
export function replyToStop(replies: readonly PendingReply[]): PendingReply | undefined {
  const shown = replies.filter((reply) => reply.purpose !== "check");
  return shown.find((reply) => reply.purpose === "chat") ?? shown.at(-1);
}
