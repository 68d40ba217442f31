// Replies while they are written (their text so far, Stop) and the model kept loaded for them.

import { invoke } from "../bridge/bridge";
import { readModelCall } from "./callFigures";
import { readModelStatus } from "../models/modelStatus";
import { readProgress, replyToStop } from "./progress";
import { page } from "../store.svelte";

// A Stop pressed right after sending can reach the core before the request has begun there;
// it is sent again for as long as the reply is still awaited.
const STOP_RETRY_MS = 150;
const STOP_ATTEMPTS = 10;

// Events of requests the page did not send, or that have answered already, are dropped.
export function onReplyProgress(payload: unknown): void {
  const progress = readProgress(payload);
  if (progress === null) return;
  const reply = page.replyFor(progress.requestId);
  if (reply) reply.text = progress.text;
}

// The figures of one model call join its reply's, while the reply is awaited.
export function onModelCall(payload: unknown): void {
  const call = readModelCall(payload);
  if (call === null) return;
  const reply = page.replyFor(call.requestId);
  if (reply) reply.calls = [...reply.calls, call];
}

function wait(ms: number): Promise<void> {
  return new Promise((done) => setTimeout(done, ms));
}

export async function stopReply(requestId: string): Promise<void> {
  const reply = page.replyFor(requestId);
  if (!reply || reply.stopping) return;
  reply.stopping = true;
  for (let attempt = 1; ; attempt += 1) {
    try {
      await invoke("stop_reply", { requestId });
      return;
    } catch (error) {
      if (attempt >= STOP_ATTEMPTS) {
        const still = page.replyFor(requestId);
        if (still) {
          still.stopping = false;
          page.notify(`Could not stop the reply: ${error}`);
        }
        return;
      }
    }
    await wait(STOP_RETRY_MS);
    // Answered meanwhile: the answer shows what there is.
    if (!page.replyFor(requestId)) return;
  }
}

export function stopLatestReply(): boolean {
  const reply = replyToStop(page.replies);
  if (!reply) return false;
  void stopReply(reply.requestId);
  return true;
}

export function onModelStatus(payload: unknown): void {
  const status = readModelStatus(payload);
  if (status) page.modelHost = status;
}

export async function refreshModelStatus(): Promise<void> {
  try {
    onModelStatus(await invoke("model_status"));
  } catch {
    // The header keeps what it showed.
  }
}

export async function unloadModel(): Promise<void> {
  try {
    await invoke("unload_model");
  } catch (error) {
    page.notify(`Could not unload the model: ${error}`);
  }
  await refreshModelStatus();
}
