// The page's only way to the core. In the window the shell carries messages through a
// WebKit message handler and answers by calling window.__pennowlBridge; under `pennowl serve`
// the same calls go over loopback HTTP and a WebSocket, authorised by the token the printed
// address carries. The token is sent in a header (the socket: in its own address), never in a
// cookie: cookies are not kept apart by port, so every other server on 127.0.0.1 would get it.

import { splitToken } from "./accessToken";
import type { ArgsParameter, CommandName, CommandResult, EventName, Events } from "./commands";

export type { Commands, Events } from "./commands";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  directory: boolean;
  multiple: boolean;
  filters?: DialogFilter[];
  // Where to save a new file, offering `name` (the window only).
  save?: boolean;
  name?: string;
}

type EventHandler = (payload: unknown) => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

interface WebKitWindow {
  webkit?: { messageHandlers?: { pennowl?: { postMessage(message: string): void } } };
  __pennowlBridge?: {
    resolve(id: number, ok: boolean, value: unknown): void;
    event(name: string, payload: unknown): void;
  };
}

const host = window as unknown as WebKitWindow;
const handlers = new Map<string, Set<EventHandler>>();
const pending = new Map<number, Pending>();
let nextId = 1;

function deliver(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload ?? {});
    } catch (error) {
      console.error(`Error handling ${name}:`, error);
    }
  }
}

function errorText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

host.__pennowlBridge = {
  resolve(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(errorText(value));
  },
  event: deliver,
};

const windowChannel = host.webkit?.messageHandlers?.pennowl;

export function isWindow(): boolean {
  return windowChannel !== undefined;
}

const TOKEN_KEY = "pennowl_token";

// Taken from the address once, then kept in memory and in this tab's sessionStorage (a reload
// still works), and removed from the visible address: out of the history, bookmarks and copied
// links.
function takeToken(): string {
  if (isWindow() || !window.location.protocol.startsWith("http")) return "";
  const { token, found, rest } = splitToken(window.location.href);
  if (found) window.history.replaceState(window.history.state, "", rest);
  try {
    if (token !== null) sessionStorage.setItem(TOKEN_KEY, token);
    return token ?? sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    // Storage switched off: this load still works, a reload needs the printed address again.
    return token ?? "";
  }
}

const token = takeToken();

function postToWindow(message: Record<string, unknown>): Promise<unknown> {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      windowChannel!.postMessage(JSON.stringify({ id, ...message }));
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
}

async function postToServer(command: string, args: object): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch("/api/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Pennowl-Token": token },
      body: JSON.stringify({ command, args }),
    });
  } catch (error) {
    throw `Could not reach Pennowl: ${String(error)}`;
  }
  let text = "";
  try {
    text = await response.text();
  } catch {
    // Nothing arrived: said below with the status.
  }
  let body: { ok?: unknown; error?: unknown };
  try {
    body = JSON.parse(text);
  } catch {
    // A refusal (a missing token, say) comes as plain text meant for the person.
    throw text.trim() || `Pennowl answered with status ${response.status}`;
  }
  if ("error" in body) throw errorText(body.error);
  return body.ok ?? null;
}

// Calls a command of the core; the promise settles with its answer, or fails with its error
// text. The command's name, arguments and answer are typed by the `Commands` map.
export function invoke<C extends CommandName>(
  command: C,
  ...given: ArgsParameter<C>
): Promise<CommandResult<C>> {
  const args: object = given[0] ?? {};
  const call = isWindow()
    ? postToWindow({ kind: "invoke", command, args })
    : postToServer(command, args);
  return call as Promise<CommandResult<C>>;
}

// Calls `handler` with every `event` the core sends, until the returned function is called.
export function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): () => void {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const entry = handler as EventHandler;
  set.add(entry);
  return () => {
    handlers.get(event)?.delete(entry);
  };
}

function promptForPaths(options: DialogOptions): string[] | null {
  const what = options.directory ? "folder" : "file";
  const question = options.multiple
    ? `Path of the ${what} to add (several: one per line):`
    : `Path of the ${what} to add:`;
  const answer = window.prompt(question);
  if (answer === null) return null;
  const paths = answer
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
  if (paths.length === 0) return null;
  return options.multiple ? paths : paths.slice(0, 1);
}

export async function openDialog(options: DialogOptions): Promise<string[] | null> {
  if (!isWindow()) return promptForPaths(options);
  const chosen = await postToWindow({ kind: "dialog", options });
  return Array.isArray(chosen) ? (chosen as string[]) : null;
}

const RECONNECT_DELAY_MS = 1000;

function connectEvents(): void {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  const address = `${scheme}//${window.location.host}/api/events?token=${encodeURIComponent(token)}`;
  let socket: WebSocket;
  try {
    socket = new WebSocket(address);
  } catch {
    window.setTimeout(connectEvents, RECONNECT_DELAY_MS);
    return;
  }
  socket.onmessage = (message) => {
    if (typeof message.data !== "string") return;
    try {
      const parsed = JSON.parse(message.data) as { event?: unknown; payload?: unknown };
      if (typeof parsed.event === "string") deliver(parsed.event, parsed.payload);
    } catch {
      // A malformed frame carries nothing the page could show.
    }
  };
  socket.onclose = () => window.setTimeout(connectEvents, RECONNECT_DELAY_MS);
}

if (!isWindow() && window.location.protocol.startsWith("http")) connectEvents();
