import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeCore } from "./fake-core";

const bridge = vi.hoisted(() => ({
  core: null as unknown,
  handlers: new Map<string, (payload: unknown) => void>(),
}));

vi.mock("../src/lib/bridge", () => ({
  invoke: (command: string, args?: object) =>
    (bridge.core as FakeCore).invoke(command, args as Record<string, unknown>),
  listen: (event: string, handler: (payload: unknown) => void) => {
    bridge.handlers.set(event, handler);
    return () => {};
  },
  openDialog: async () => null,
  isWindow: () => false,
}));

import { askCompanion } from "../src/lib/actions";
import { sendMessage } from "../src/lib/conversation";
import { startPage } from "../src/lib/startup";
import { page } from "../src/lib/store.svelte";

let fake: FakeCore;

function emit(event: string, payload: unknown): void {
  bridge.handlers.get(event)!(payload);
}

beforeEach(() => {
  fake = new FakeCore();
  bridge.core = fake;
  page.messages = [];
  page.folders = [];
  page.models = [{ name: "m.gguf", path: "/models/m.gguf", size: 1 }];
  page.activeModel = "m.gguf";
  page.assistantName = "Dod";
  page.runnerPath = "";
  page.gpuLayersText = "";
  page.keepLoadedText = "10";
  page.keepLoadedSaved = 10;
  page.replies = [];
  page.notices = [];
  page.modelHost = null;
  page.webEnabled = true;
  page.tasksFolder = "";
  page.openFolder = null;
  page.chatBusy = false;
  page.autoRunTasks = false;
  page.newThoughts = 0;
});

describe("askCompanion", () => {
  it("sends the settings and picks the active folder by precedence", async () => {
    fake.on("ask_agent", () => "ok");
    page.folders = ["/first", "/second"];
    page.runnerPath = "  /opt/runner  ";
    page.gpuLayersText = "2.5";
    page.webEnabled = false;
    await askCompanion("p");
    page.openFolder = "/open";
    await askCompanion("p");
    page.tasksFolder = "/tasks";
    await askCompanion("p");
    await askCompanion("p", { folder: "/given" });
    page.folders = [];
    page.tasksFolder = "";
    page.openFolder = null;
    page.runnerPath = " ";
    page.gpuLayersText = "abc";
    await askCompanion("p");

    const asks = fake.named("ask_agent");
    expect(asks.map((args) => args.activeFolder)).toEqual([
      "/first",
      "/open",
      "/tasks",
      "/given",
      null,
    ]);
    expect(asks[0]).toEqual({
      prompt: "p",
      modelPath: "/models/m.gguf",
      llamaPath: "/opt/runner",
      allowedFolders: ["/first", "/second"],
      activeFolder: "/first",
      webEnabled: false,
      gpuLayers: 3,
      requestId: expect.any(String),
      keepLoadedMinutes: 10,
    });
    expect(asks[4].llamaPath).toBeNull();
    expect(asks[4].gpuLayers).toBeNull();
  });
});

describe("sending a message", () => {
  it("ignores blanks, and without a model shows the note and sends nothing", () => {
    expect(sendMessage("   ")).toBe(false);
    expect(page.messages).toEqual([]);
    page.activeModel = "gone.gguf";
    expect(sendMessage(" hi ")).toBe(true);
    expect(page.messages).toEqual([
      { role: "user", text: "hi" },
      { role: "system", text: page.noModelText },
    ]);
    expect(fake.named("ask_agent")).toEqual([]);
  });

  it("shows the reply, or the error, and is busy meanwhile", async () => {
    fake.on("ask_agent", () => "");
    sendMessage("hello");
    expect(page.chatBusy).toBe(true);
    expect(page.jobs.map((job) => job.text)).toEqual(["Dod is thinking"]);
    expect(sendMessage("second")).toBe(false);
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    expect(page.messages.at(-1)).toEqual({
      role: "assistant",
      text: "(Dod returned an empty response)",
    });
    fake.on("ask_agent", () => {
      throw "Dod stopped unexpectedly.";
    });
    sendMessage("again");
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    expect(page.messages.at(-1)).toEqual({
      role: "system",
      text: "❌ Error: Dod stopped unexpectedly.",
      tone: "error",
    });
    expect(page.jobs).toEqual([]);
  });
});

describe("start-up and events", () => {
  it("calls set_names before loading memory, saves the loaded folders and picks a model", async () => {
    page.activeModel = "deleted.gguf";
    page.models = [];
    fake.on("set_names", () => null);
    fake.on("load_memory", ({ name }) => `# ${name as string}`);
    fake.on("load_saved_folders", () => ["/w"]);
    fake.on("save_folders", () => null);
    fake.on("list_models", () => [
      { name: "a.gguf", path: "/d/a.gguf", size: 1 },
      { name: "b.gguf", path: "/d/b.gguf", size: 1 },
    ]);
    startPage();
    await vi.waitFor(() => expect(fake.named("load_memory")).toHaveLength(3));
    await vi.waitFor(() => expect(page.activeModel).toBe("a.gguf"));

    const order = fake.calls.map((call) => call.command);
    expect(order.indexOf("set_names")).toBeLessThan(order.indexOf("load_memory"));
    expect(fake.named("save_folders")).toEqual([{ folders: ["/w"] }]);
    expect(page.folders).toEqual(["/w"]);
    expect(page.memory.thoughts.text).toBe("# thoughts");
  });

  it("chooses no model for the person when none was stored (after a reset that kept them)", async () => {
    page.activeModel = "";
    page.models = [];
    fake.on("set_names", () => null);
    fake.on("load_memory", () => "");
    fake.on("load_saved_folders", () => []);
    fake.on("save_folders", () => null);
    fake.on("list_models", () => [{ name: "a.gguf", path: "/d/a.gguf", size: 1 }]);
    startPage();
    await vi.waitFor(() => expect(page.modelsLoaded).toBe(true));
    await vi.waitFor(() => expect(page.models).toHaveLength(1));
    expect(page.activeModel).toBe("");
    expect(page.noModelText).toBe(
      "No model is selected yet. Open the Models tab and choose one of your models.",
    );
    expect(sendMessage("hi")).toBe(true);
    expect(page.messages.at(-1)?.text).toBe(page.noModelText);
    expect(fake.named("ask_agent")).toEqual([]);
  });

  it("turns core events into chat lines and counters", async () => {
    startPage();
    fake.on("load_memory", () => "");
    emit("heartbeat_pulse", { timestamp: "2026-01-05T09:30:00+01:00", interval_minutes: 30 });
    expect(page.lastWake?.toISOString()).toBe("2026-01-05T08:30:00.000Z");
    expect(page.messages.at(-1)?.text).toMatch(/^🫀 Dod woke up at /);
    expect(fake.named("find_task_files")).toEqual([]);

    emit("file_activity", { kind: "web", path: "https://example.org/", ok: true, detail: "" });
    emit("memory_updated", { name: "thoughts", note: "quiet" });
    emit("memory_updated", { name: "growth", note: "I learnt <i>x</i>" });
    expect(page.messages.slice(-2).map((line) => line.text)).toEqual([
      "🌐 Dod opened https://example.org/",
      '🧠 Dod saved a note to growth.md: "I learnt <i>x</i>"',
    ]);
    expect(page.newThoughts).toBe(1);

    emit("file-drop-hover", {});
    expect(page.dropOverlay).toBe(true);
    emit("file-drop-cancelled", {});
    expect(page.dropOverlay).toBe(false);
  });
});
