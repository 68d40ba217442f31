// What the core says about the model it keeps loaded between replies, and how it reads.

export type ModelState = "not_loaded" | "loading" | "loaded";

export interface ModelStatus {
  state: ModelState;
  model: string | null;
  residentBytes: number | null;
  // Where the loaded model runs: "llvmpipe · 23 of 23 layers", or "CPU".
  placement: string | null;
  // A load that takes long on a graphics device: its first use compiles the shaders.
  preparingGraphics: boolean;
  // Why the model could not be kept loaded lately (replies then load it for each call).
  problem: string | null;
  // Set when the loaded model cannot keep moved text and reads every change again.
  readingNote: string | null;
  // The model server on another computer that takes the calls, while one is saved.
  server: ServerStatus | null;
}

export interface ServerStatus {
  address: string;
  model: string | null;
}

// The status as the core sends it, in the `model_status` answer and event.
export interface ModelStatusReport {
  state: ModelState;
  model: string | null;
  resident_bytes: number | null;
  // Figures of the model's latest call, once it has made one.
  last_call: {
    read_tokens: number;
    reused_tokens: number;
    prompt_ms: number;
    predicted_ms: number;
    generated_tokens: number;
    placement: string | null;
  } | null;
  placement: string | null;
  preparing_graphics: boolean;
  problem: string | null;
  reading_note: string | null;
  server?: { address: string; model: string | null } | null;
}

const STATES: readonly string[] = ["not_loaded", "loading", "loaded"];

function textOrNull(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

// The status in a `model_status` answer or event, or null when the payload is not one.
export function readModelStatus(payload: unknown): ModelStatus | null {
  if (typeof payload !== "object" || payload === null) return null;
  const fields = payload as Record<string, unknown>;
  if (typeof fields.state !== "string" || !STATES.includes(fields.state)) return null;
  const bytes = fields.resident_bytes;
  return {
    state: fields.state as ModelState,
    model: textOrNull(fields.model),
    residentBytes: typeof bytes === "number" && Number.isFinite(bytes) && bytes >= 0 ? bytes : null,
    placement: textOrNull(fields.placement),
    preparingGraphics: fields.preparing_graphics === true,
    problem: textOrNull(fields.problem),
    readingNote: textOrNull(fields.reading_note),
    server: readServerStatus(fields.server),
  };
}

function readServerStatus(value: unknown): ServerStatus | null {
  if (typeof value !== "object" || value === null) return null;
  const fields = value as Record<string, unknown>;
  const address = textOrNull(fields.address);
  return address === null ? null : { address, model: textOrNull(fields.model) };
}

const MEGABYTE = 1024 * 1024;

export function residentMegabytes(bytes: number): number {
  return Math.max(1, Math.round(bytes / MEGABYTE));
}

export function modelStatusText(status: ModelStatus | null): string {
  if (status?.server) {
    const model = status.server.model === null ? "" : ` · ${status.server.model}`;
    return `Model server ${status.server.address}${model}`;
  }
  if (status === null || status.state === "not_loaded") return "Model not loaded";
  const name = status.model ?? "the model";
  if (status.state === "loading") {
    return status.preparingGraphics ? "Preparing the graphics card…" : `Loading ${name}…`;
  }
  const memory =
    status.residentBytes === null ? "" : ` · ${residentMegabytes(status.residentBytes)} MB`;
  const placement = status.placement === null ? "" : ` · ${status.placement}`;
  return `${name} loaded${memory}${placement}`;
}
