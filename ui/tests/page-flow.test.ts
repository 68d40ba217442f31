import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeCore } from "./fake-core";

const bridge = vi.hoisted(() => ({
  core: null as unknown,
  handlers: new Map<string, (payload: unknown) => void>(),
}));

vi.mock("../src/lib/bridge/bridge", () => ({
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
import {
  loadModelServer,
  removeModelServer,
  saveModelServer,
  stopServerTest,
  testModelServer,
  type ServerForm,
} from "../src/lib/models/modelServer";
import { modelStatusText } from "../src/lib/models/modelStatus";
import { draftPrompt, readAhead, sendMessage } from "../src/lib/chats/conversation";
import { stopReply, unloadModel } from "../src/lib/replies/replies";
import { KEEP_LOADED_ERROR } from "../src/lib/settings";
import { saveAllSettings } from "../src/lib/settingsView";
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
  page.modelServer = null;
  page.webEnabled = true;
  page.tasksFolder = "";
  page.openFolder = null;
  page.chatBusy = false;
  page.autoRunTasks = false;
  page.newThoughts = 0;
  page.exactPrompt = false;
  page.keepChats = true;
  page.chatId = null;
  page.chatTitle = "";
  page.chatGeneration += 1;
  page.chats = [];
  page.chatOpenedAtStart = true;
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
      exactPrompt: false,
      purpose: "chat",
      chatId: null,
      chatLine: null,
    });
    expect(asks[4].llamaPath).toBeNull();
    expect(asks[4].gpuLayers).toBeNull();
  });
});

describe("reply details and reading ahead", () => {
  const figures = (requestId: string, index: number) => ({
    requestId,
    index,
    read_tokens: 40,
    reused_tokens: 3000,
    prompt_ms: 1200,
    generated_tokens: 30,
    generation_ms: 2000,
    device: "",
  });

  it("keeps the figures of the reply's calls with its line, and drops other requests'", async () => {
    startPage();
    fake.on("ask_agent", ({ requestId }) => {
      emit("model_call", figures(requestId as string, 0));
      emit("model_call", figures("someone-else", 0));
      emit("model_call", figures(requestId as string, 1));
      return "Hello!";
    });
    page.exactPrompt = true;
    sendMessage("hi");
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    const line = page.messages.at(-1)!;
    expect(line.text).toBe("Hello!");
    expect(line.calls?.map((call) => call.index)).toEqual([0, 1]);
    expect(fake.named("ask_agent")[0].exactPrompt).toBe(true);
  });

  it("reads ahead the prompt Send would send, with the request's own arguments", async () => {
    fake.on("read_ahead", () => null);
    page.messages = [
      { role: "user", text: "hello" },
      { role: "assistant", text: "hi there" },
    ];
    readAhead.now("  what is ");
    await vi.waitFor(() => expect(fake.named("read_ahead")).toHaveLength(1));
    const asked = fake.named("read_ahead")[0];
    expect(asked.prompt).toBe(draftPrompt("what is"));
    expect(asked.prompt).toMatch(/User: hello\nDod: hi there\nUser: what is\nDod:$/);
    expect(asked.modelPath).toBe("/models/m.gguf");
    expect(asked.requestId).toBeUndefined();
    // What Send then sends begins the same way up to the typed text.
    fake.on("ask_agent", () => "ok");
    sendMessage("what is an owl?");
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    const sent = fake.named("ask_agent")[0].prompt as string;
    expect(sent.startsWith((asked.prompt as string).slice(0, -"what is\nDod:".length))).toBe(true);
  });

  it("reads nothing ahead at start until the chat used last is open, then that chat", async () => {
    page.chatOpenedAtStart = false;
    const stored = new Map([["fa_last_chat", "chat-1"]]);
    vi.stubGlobal("window", {
      localStorage: {
        getItem: (key: string) => stored.get(key) ?? null,
        setItem: (key: string, value: string) => void stored.set(key, value),
      },
    });
    fake.chats.set("chat-1", {
      title: "",
      created: 1,
      lines: [
        { role: "user", text: "kept question", time: 1 },
        { role: "assistant", text: "kept answer", time: 2 },
      ],
    });
    fake.on("read_ahead", () => null);
    let listed: () => void = () => {};
    const listing = new Promise<void>((resolve) => (listed = resolve));
    const listChats = fake.handlers.get("list_chats")!;
    fake.on("list_chats", async (args) => {
      await listing;
      return listChats(args);
    });
    for (const command of ["set_names", "load_memory", "save_folders", "app_info"])
      fake.on(command, () => (command === "app_info" ? { privacyProblem: null } : ""));
    fake.on("load_saved_folders", () => []);
    fake.on("list_models", () => page.models);
    startPage();
    // The model is chosen while the chat list is still on its way: nothing is read yet.
    await vi.waitFor(() => expect(page.modelsLoaded).toBe(true));
    readAhead.now("");
    expect(fake.named("read_ahead")).toEqual([]);
    listed();
    await vi.waitFor(() => expect(page.chatOpenedAtStart).toBe(true));
    expect(page.chatId).toBe("chat-1");
    readAhead.now("");
    await vi.waitFor(() => expect(fake.named("read_ahead")).toHaveLength(1));
    expect(fake.named("read_ahead")[0].prompt).toMatch(/User: kept question\nDod: kept answer\n/);
    vi.unstubAllGlobals();
  });

  it("drops the read-ahead of a pause that Send comes before", async () => {
    fake.on("read_ahead", () => null);
    fake.on("ask_agent", () => "ok");
    vi.useFakeTimers();
    try {
      readAhead.typed("what is");
      await vi.advanceTimersByTimeAsync(300);
      sendMessage("what is an owl?");
      await vi.advanceTimersByTimeAsync(50);
      // The reply is there before the pause would have ended: only Send kept it from reading.
      expect(page.chatBusy).toBe(false);
      await vi.advanceTimersByTimeAsync(1000);
    } finally {
      vi.useRealTimers();
    }
    expect(fake.named("ask_agent")).toHaveLength(1);
    expect(fake.named("read_ahead")).toEqual([]);
  });

  it("never reads ahead while a reply is written, without a model, or when nothing stays loaded", async () => {
    fake.on("read_ahead", () => null);
    page.chatBusy = true;
    readAhead.now("x");
    page.chatBusy = false;
    page.activeModel = "";
    readAhead.now("x");
    page.activeModel = "m.gguf";
    page.keepLoadedText = "0";
    readAhead.now("x");
    await Promise.resolve();
    expect(fake.named("read_ahead")).toEqual([]);
    // A failed read-ahead is not the person's concern.
    page.keepLoadedText = "10";
    fake.on("read_ahead", () => {
      throw "the model host stopped";
    });
    readAhead.now("x");
    await vi.waitFor(() => expect(fake.named("read_ahead")).toHaveLength(1));
    expect(page.notices).toEqual([]);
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

// An ask_agent that answers only when the test says so.
function heldAsk(): { answer: (reply: string) => void; fail: (error: string) => void } {
  const held = { answer: (_reply: string) => {}, fail: (_error: string) => {} };
  fake.on(
    "ask_agent",
    () =>
      new Promise((resolve, reject) => {
        held.answer = resolve;
        held.fail = reject;
      }),
  );
  return held;
}

function lastRequestId(): string {
  return fake.named("ask_agent").at(-1)!.requestId as string;
}

describe("a reply while it is written", () => {
  beforeEach(() => startPage());

  it("shows the text of its own request only, then gives way to the final reply", async () => {
    const held = heldAsk();
    sendMessage("tell me a story");
    await vi.waitFor(() => expect(fake.named("ask_agent")).toHaveLength(1));
    const id = lastRequestId();
    expect(page.replies).toMatchObject([{ requestId: id, purpose: "chat", text: "" }]);

    emit("reply_progress", { requestId: id, text: "Once" });
    emit("reply_progress", { requestId: "someone-else", text: "Not mine" });
    emit("reply_progress", { requestId: null, text: "No id" });
    emit("reply_progress", { requestId: id, text: 42 });
    expect(page.replies.map((reply) => reply.text)).toEqual(["Once"]);
    emit("reply_progress", { requestId: id, text: "Once upon" });
    expect(page.replies[0].text).toBe("Once upon");

    held.answer("Once upon a time.");
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    expect(page.replies).toEqual([]);
    expect(page.messages.at(-1)).toEqual({ role: "assistant", text: "Once upon a time." });
    // An event that comes after the answer brings nothing back.
    emit("reply_progress", { requestId: id, text: "Once upon a" });
    expect(page.replies).toEqual([]);
  });

  it("gives every request a new id and the keep-loaded minutes of the field", async () => {
    fake.on("ask_agent", () => "ok");
    for (const text of ["0", " 1440 ", "", "abc"]) {
      page.keepLoadedText = text;
      await askCompanion("p");
    }
    page.keepLoadedSaved = null;
    await askCompanion("p");
    const asks = fake.named("ask_agent");
    // Text that is not a number: the saved value, else the default.
    expect(asks.map((args) => args.keepLoadedMinutes)).toEqual([0, 1440, 10, 10, 10]);
    page.keepLoadedSaved = 3;
    await askCompanion("p");
    expect(fake.named("ask_agent").at(-1)!.keepLoadedMinutes).toBe(3);
    const ids = fake.named("ask_agent").map((args) => args.requestId);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it("Stop names the request; a stopped reply keeps its text and an early stop is an error line", async () => {
    fake.on("stop_reply", () => null);
    let held = heldAsk();
    sendMessage("story");
    await vi.waitFor(() => expect(page.replies).toHaveLength(1));
    const id = lastRequestId();
    await stopReply(id);
    expect(fake.named("stop_reply")).toEqual([{ requestId: id }]);
    expect(page.replies[0].stopping).toBe(true);
    // A second press while stopping sends nothing more.
    await stopReply(id);
    expect(fake.named("stop_reply")).toHaveLength(1);
    held.answer("Once upon\n\n(stopped)");
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    expect(page.messages.at(-1)).toEqual({ role: "assistant", text: "Once upon", stopped: true });

    held = heldAsk();
    sendMessage("another");
    await vi.waitFor(() => expect(page.replies).toHaveLength(1));
    await stopReply(lastRequestId());
    held.fail("Stopped before any reply was written.");
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    expect(page.messages.at(-1)).toEqual({
      role: "system",
      text: "❌ Error: Stopped before any reply was written.",
      tone: "error",
    });
    expect(page.notices).toEqual([]);
  });

  it("sends Stop again while the core has not begun the request, and says so if it never does", async () => {
    vi.useFakeTimers();
    try {
      let refusals = 2;
      fake.on("stop_reply", () => {
        if (refusals-- > 0)
          throw "No reply with that id is being written; it may have finished already.";
        return null;
      });
      heldAsk();
      sendMessage("story");
      await vi.advanceTimersByTimeAsync(0);
      const stopped = stopReply(lastRequestId());
      await vi.advanceTimersByTimeAsync(1000);
      await stopped;
      expect(fake.named("stop_reply")).toHaveLength(3);
      expect(page.notices).toEqual([]);

      fake.on("stop_reply", () => {
        throw "No reply with that id is being written; it may have finished already.";
      });
      page.replies[0].stopping = false;
      const never = stopReply(lastRequestId());
      await vi.advanceTimersByTimeAsync(5000);
      await never;
      expect(page.notices.map((notice) => notice.text)).toEqual([
        "Could not stop the reply: No reply with that id is being written; it may have finished already.",
      ]);
      expect(page.replies[0].stopping).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("stops trying once the reply has answered", async () => {
    fake.on("stop_reply", () => {
      throw "No reply with that id is being written; it may have finished already.";
    });
    const held = heldAsk();
    sendMessage("story");
    await vi.waitFor(() => expect(page.replies).toHaveLength(1));
    const stopped = stopReply(lastRequestId());
    held.answer("All of it.");
    await stopped;
    expect(fake.named("stop_reply")).toHaveLength(1);
    expect(page.notices).toEqual([]);
  });
});

describe("the model kept loaded", () => {
  it("shows the status asked at start-up and each status event, and unloads on request", async () => {
    fake.on("model_status", () => ({ state: "not_loaded", model: null, resident_bytes: null }));
    startPage();
    await vi.waitFor(() => expect(page.modelHost?.state).toBe("not_loaded"));
    emit("model_status", { state: "loaded", model: "m.gguf", resident_bytes: 5 * 1024 * 1024 });
    expect(page.modelHost).toMatchObject({
      state: "loaded",
      model: "m.gguf",
      residentBytes: 5242880,
    });
    emit("model_status", { state: "sleeping" });
    expect(page.modelHost?.state).toBe("loaded");

    fake.on("unload_model", () => null);
    await unloadModel();
    expect(fake.calls.map((call) => call.command).slice(-2)).toEqual([
      "unload_model",
      "model_status",
    ]);
    expect(page.modelHost?.state).toBe("not_loaded");
  });

  it("asks again after each reply, since a call loads the model or grows it", async () => {
    fake.on("model_status", () => ({ state: "loaded", model: "m.gguf" }));
    fake.on("ask_agent", () => "hi");
    await askCompanion("p");
    expect(fake.calls.map((call) => call.command)).toEqual(["ask_agent", "model_status"]);
    await vi.waitFor(() => expect(page.modelHost?.state).toBe("loaded"));
  });

  it("says when unloading failed", async () => {
    fake.on("unload_model", () => {
      throw "busy";
    });
    await unloadModel();
    expect(page.notices.map((notice) => notice.text)).toEqual(["Could not unload the model: busy"]);
  });
});

describe("saving the keep-loaded setting", () => {
  it("refuses text that is not a whole number in range and keeps the saved value", () => {
    page.keepLoadedText = "90";
    expect(saveAllSettings()).toBeNull();
    expect(page.keepLoadedSaved).toBe(90);
    page.keepLoadedText = "2000";
    expect(saveAllSettings()).toBe(`Keep the model loaded: ${KEEP_LOADED_ERROR}`);
    expect(page.keepLoadedSaved).toBe(90);
    expect(page.keepLoadedMinutes).toBe(90);
  });
});

describe("the model server on another computer", () => {
  const saved = {
    address: "http://10.0.0.5:8080",
    api: "openai",
    model: "owl-70b",
    hasKey: true,
    unencrypted: false,
  };
  const form: ServerForm = {
    address: " http://10.0.0.5:8080/ ",
    api: "openai",
    model: " owl-70b ",
    key: "",
  };

  it("saves the form (an empty key keeps the saved one), and the header names the server", async () => {
    fake.on("set_model_server", () => saved);
    fake.on("model_status", () => ({
      state: "not_loaded",
      server: { address: "http://10.0.0.5:8080", model: "owl-70b" },
    }));
    expect(await saveModelServer(form)).toBe("✅ Replies now come from http://10.0.0.5:8080.");
    expect(fake.named("set_model_server")).toEqual([
      { address: "http://10.0.0.5:8080/", api: "openai", model: "owl-70b", key: null },
    ]);
    expect(page.modelServer).toMatchObject({ address: "http://10.0.0.5:8080", hasKey: true });
    await vi.waitFor(() => expect(page.modelHost?.server).not.toBeNull());
    expect(modelStatusText(page.modelHost)).toBe("Model server http://10.0.0.5:8080 · owl-70b");

    await saveModelServer({ ...form, key: "sk-new" });
    expect(fake.named("set_model_server")[1].key).toBe("sk-new");
  });

  it("shows why a server was refused and keeps the one saved before", async () => {
    page.modelServer = { ...saved, api: "openai", model: "owl-70b" };
    fake.on("set_model_server", () => {
      throw "The address must begin with http:// or https://.";
    });
    expect(await saveModelServer({ ...form, address: "10.0.0.5:8080" })).toBe(
      "❌ Not saved. The address must begin with http:// or https://.",
    );
    expect(await saveModelServer({ ...form, address: "  " })).toBe(
      "❌ Enter the server's address first.",
    );
    expect(fake.named("set_model_server")).toHaveLength(1);
    expect(page.modelServer?.address).toBe("http://10.0.0.5:8080");
  });

  it("with a server saved, a message needs no model of this computer", async () => {
    page.activeModel = "";
    fake.on("model_server", () => saved);
    fake.on("ask_agent", () => "Hello from afar.");
    fake.on("model_status", () => ({ state: "not_loaded" }));
    await loadModelServer();
    expect(sendMessage("hi")).toBe(true);
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    expect(fake.named("ask_agent")).toHaveLength(1);
    expect(page.messages.at(-1)?.text).toContain("Hello from afar.");

    fake.on("set_model_server", () => ({ address: null, hasKey: false }));
    expect(await removeModelServer()).toBe(
      "✅ Removed. Replies come from the model on this computer again.",
    );
    expect(fake.named("set_model_server").at(-1)).toEqual({ address: "" });
    expect(page.modelServer).toBeNull();
    sendMessage("again");
    expect(page.messages.at(-1)).toEqual({ role: "system", text: page.noModelText });
  });

  it("tests the form with an id that Stop names, and shows the error as the core words it", async () => {
    let started = "";
    let refuse: (why: string) => void = () => {};
    const held = new Promise<string>((_, reject) => (refuse = reject));
    fake.on("test_model_server", () => held);
    fake.on("stop_reply", () => {
      refuse("The test was stopped.");
      return null;
    });
    const testing = testModelServer({ ...form, key: "sk-typed" }, (id) => (started = id));
    expect(started).not.toBe("");
    stopServerTest(started);
    expect(await testing).toBe("❌ The test was stopped.");
    expect(fake.named("test_model_server")).toEqual([
      {
        address: "http://10.0.0.5:8080/",
        api: "openai",
        model: "owl-70b",
        key: "sk-typed",
        requestId: started,
      },
    ]);
    expect(fake.named("stop_reply")).toEqual([{ requestId: started }]);

    fake.on("test_model_server", () => "Hello there.");
    expect(await testModelServer(form, () => {})).toBe("✅ The server answered: Hello there.");
  });
});
