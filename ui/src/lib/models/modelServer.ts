// The model server on another computer: what the core says of the saved one (never its key),
// the Settings form for it, and its Save, Test, Stop and Remove.

import { invoke } from "../bridge/bridge";
import { newRequestId } from "../replies/progress";
import { refreshModelStatus } from "../replies/replies";
import { page } from "../store.svelte";
import type { SavedServer, ServerApi } from "../types";

export const SERVER_APIS: readonly { api: ServerApi; label: string }[] = [
  { api: "llama", label: "llama.cpp server" },
  { api: "openai", label: "OpenAI-compatible" },
];

// What the person typed. An empty key keeps the saved one (for the same address).
export interface ServerForm {
  address: string;
  api: ServerApi;
  model: string;
  key: string;
}

export const UNENCRYPTED_WARNING =
  "This address is reached over plain http: the conversation crosses the network unencrypted. " +
  "Use https, or an SSH tunnel, for a server outside your own network.";

// The saved server in an answer, or null when none is saved (or the answer is not one).
export function readModelServer(answer: unknown): SavedServer | null {
  if (typeof answer !== "object" || answer === null) return null;
  const fields = answer as Record<string, unknown>;
  if (typeof fields.address !== "string" || fields.address === "") return null;
  return {
    address: fields.address,
    api: fields.api === "openai" ? "openai" : "llama",
    model: typeof fields.model === "string" ? fields.model : "",
    hasKey: fields.hasKey === true,
    unencrypted: fields.unencrypted === true,
  };
}

export function formOf(server: SavedServer | null): ServerForm {
  return {
    address: server?.address ?? "",
    api: server?.api ?? "llama",
    model: server?.model ?? "",
    key: "",
  };
}

function serverArgs(form: ServerForm) {
  return {
    address: form.address.trim(),
    api: form.api,
    model: form.model.trim() === "" ? null : form.model.trim(),
    key: form.key === "" ? null : form.key,
  };
}

function saved(server: SavedServer | null): void {
  page.modelServer = server;
  // The header names the server, or the model of this computer again.
  void refreshModelStatus();
}

export async function loadModelServer(): Promise<void> {
  try {
    page.modelServer = readModelServer(await invoke("model_server"));
  } catch {
    // A saved file that cannot be used is named by the model status (and by each reply).
  }
}

// Returns the status to show.
export async function saveModelServer(form: ServerForm): Promise<string> {
  if (form.address.trim() === "") return "❌ Enter the server's address first.";
  try {
    const server = readModelServer(await invoke("set_model_server", serverArgs(form)));
    saved(server);
    return server === null ? "✅ Removed." : `✅ Replies now come from ${server.address}.`;
  } catch (error) {
    return `❌ Not saved. ${error}`;
  }
}

export async function removeModelServer(): Promise<string> {
  try {
    await invoke("set_model_server", { address: "" });
  } catch (error) {
    return `❌ ${error}`;
  }
  saved(null);
  return "✅ Removed. Replies come from the model on this computer again.";
}

// One short completion on the server in the form (saved or not); `onStarted` gets the id that
// stopServerTest stops it by.
export async function testModelServer(
  form: ServerForm,
  onStarted: (requestId: string) => void,
): Promise<string> {
  if (form.address.trim() === "") return "❌ Enter the server's address first.";
  const requestId = newRequestId();
  onStarted(requestId);
  try {
    const reply = await invoke("test_model_server", { ...serverArgs(form), requestId });
    return `✅ The server answered: ${[...reply].slice(0, 100).join("")}`;
  } catch (error) {
    return `❌ ${[...String(error)].slice(0, 300).join("")}`;
  }
}

export function stopServerTest(requestId: string): void {
  // The test's answer says that it was stopped; a test that ended meanwhile needs nothing.
  invoke("stop_reply", { requestId }).catch(() => {});
}
