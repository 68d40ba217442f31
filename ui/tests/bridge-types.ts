// Type checks of the bridge, read by `npm run check` and never run. The line after each
// "expect error" directive must fail to type-check: were that mistake accepted, the directive
// itself would be reported as unused and the check would fail.

import { invoke, listen } from "../src/lib/bridge/bridge";
import type { ModelInfo } from "../src/lib/types";

export async function misspeltCallsFail(): Promise<void> {
  // @ts-expect-error: there is no command "read_flie"
  await invoke("read_flie", { path: "/a.txt" });
  // @ts-expect-error: read_file takes "path", not "pth"
  await invoke("read_file", { pth: "/a.txt" });
  // @ts-expect-error: read_file needs its arguments
  await invoke("read_file");
  // @ts-expect-error: an optional argument misspelt is still refused
  await invoke("stop_reply", { requestID: "reply-1" });
  // @ts-expect-error: intervalMinutes is a number
  await invoke("start_heartbeat", { intervalMinutes: "5" });
  // @ts-expect-error: only the three memory files have names
  await invoke("load_memory", { name: "diary" });
  // @ts-expect-error: list_models takes no arguments
  await invoke("list_models", { folder: "/models" });
  // @ts-expect-error: read_file answers with text, not a list
  const lines: string[] = await invoke("read_file", { path: "/a.txt" });
  void lines;
}

export async function rightCallsPass(): Promise<void> {
  const text: string = await invoke("read_file", { path: "/a.txt" });
  const models: ModelInfo[] = await invoke("list_models");
  await invoke("stop_reply", {});
  await invoke("stop_reply", { requestId: null });
  await invoke("ask_agent", { prompt: "Hello", requestId: "reply-1", gpuLayers: null });
  void text;
  void models;
}

export function misspeltEventsFail(): void {
  // @ts-expect-error: there is no event "reply-progress"
  listen("reply-progress", () => {});
  listen("reply_progress", (payload) => {
    // @ts-expect-error: the payload names its request "requestId"
    void payload.request_id;
  });
  listen("file-drop", (payload) => {
    const paths: string[] = payload.paths;
    void paths;
  });
}
