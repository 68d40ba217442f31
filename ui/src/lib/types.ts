// Shapes of what the core sends back and of its event payloads.

import type { ModelCallFigures } from "./replies/callFigures";

export interface FileInfo {
  name: string;
  path: string;
  file_type: string;
  size: number;
  is_readable: boolean;
}

export interface ModelInfo {
  name: string;
  path: string;
  size: number;
}

export interface AppInfo {
  name: string;
  version: string;
  dataDir: string;
  // What stayed readable to other accounts when the data folder was made private.
  privacyProblem: string | null;
}

export type Role = "user" | "assistant" | "system";

// How a system line looks: a failure of the page's own request, or a file or web action of
// the companion that went wrong.
export type Tone = "error" | "warning";

export interface ChatLine {
  role: Role;
  text: string;
  tone?: Tone;
  // A reply stopped part-way; `text` is what had been written.
  stopped?: boolean;
  // The figures of a reply's model calls, for its details line.
  calls?: ModelCallFigures[];
}

export interface HeartbeatPulse {
  timestamp: string;
  interval_minutes: number;
}

export interface FileActivity {
  kind: string;
  path: string;
  ok: boolean;
  detail: string;
}

export interface MemoryUpdated {
  name: string;
  note: string;
}

export interface ImportProgress {
  name: string;
  copied: number;
  total: number;
}

// How far a model download is: the bytes so far, the whole file's size once known, the speed
// over the last seconds and the seconds left at that speed (null while unknown).
export interface DownloadProgress {
  address: string;
  name: string;
  bytes: number;
  total: number | null;
  speed: number;
  seconds_left: number | null;
}

export type MemoryName = "soul" | "growth" | "thoughts";

export const MEMORY_NAMES: readonly MemoryName[] = ["soul", "growth", "thoughts"];

export type TabId = "folders" | "tasks" | "chat" | "memory" | "models" | "settings";

// The model server on another computer.
// llama.cpp's own server, or an OpenAI-compatible one (vLLM and the like).
export type ServerApi = "llama" | "openai";

// The saved server as `model_server` and `set_model_server` answer: nulls when none is saved.
export interface ModelServerReport {
  address: string | null;
  api: ServerApi | null;
  model: string | null;
  hasKey: boolean;
  // http to a computer that is neither this one nor on a private network.
  unencrypted: boolean;
}

export interface SavedServer {
  address: string;
  api: ServerApi;
  model: string;
  hasKey: boolean;
  unencrypted: boolean;
}
