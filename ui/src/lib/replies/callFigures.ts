// The figures of each model call of a reply, as the core sends them in `model_call` events, and
// the details line the chat shows under the reply.

export interface ModelCallFigures {
  requestId: string;
  // 0 for the reply's first call, then one more for each continuation.
  index: number;
  readTokens: number;
  reusedTokens: number;
  promptMs: number;
  generatedTokens: number;
  generationMs: number;
  device: string;
}

function count(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}

// The figures of a `model_call` event, or null for anything not shaped like one.
export function readModelCall(payload: unknown): ModelCallFigures | null {
  if (typeof payload !== "object" || payload === null) return null;
  const fields = payload as Record<string, unknown>;
  const numbers = [
    fields.index,
    fields.read_tokens,
    fields.reused_tokens,
    fields.prompt_ms,
    fields.generated_tokens,
    fields.generation_ms,
  ].map(count);
  if (typeof fields.requestId !== "string" || numbers.some((value) => value === null)) return null;
  const [index, readTokens, reusedTokens, promptMs, generatedTokens, generationMs] =
    numbers as number[];
  return {
    requestId: fields.requestId,
    index,
    readTokens,
    reusedTokens,
    promptMs,
    generatedTokens,
    generationMs,
    device: typeof fields.device === "string" ? fields.device : "",
  };
}

function seconds(ms: number): string {
  return `${(ms / 1000).toFixed(1)} s`;
}

// The short line under a reply: how soon its text began and how fast it was written.
export function detailsSummary(calls: readonly ModelCallFigures[]): string {
  const first = calls.find((call) => call.index === 0) ?? calls[0];
  if (!first) return "";
  const generated = calls.reduce((sum, call) => sum + call.generatedTokens, 0);
  const generationMs = calls.reduce((sum, call) => sum + call.generationMs, 0);
  const parts = [`first text after ${seconds(first.promptMs)}`];
  if (generationMs > 0) parts.push(`${(generated / (generationMs / 1000)).toFixed(1)} tokens/s`);
  return parts.join(" · ");
}

// One line per call, for the opened details.
export function detailsLines(calls: readonly ModelCallFigures[]): string[] {
  return [...calls]
    .sort((a, b) => a.index - b.index)
    .map((call) => {
      const on = call.device === "" ? "" : ` on ${call.device}`;
      return (
        `Call ${call.index + 1}${on}: read ${call.readTokens} tokens, reused ` +
        `${call.reusedTokens} (${seconds(call.promptMs)}); wrote ${call.generatedTokens} ` +
        `tokens (${seconds(call.generationMs)})`
      );
    });
}
