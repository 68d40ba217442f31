import { describe, expect, it, vi } from "vitest";
import { detailsLines, detailsSummary, readModelCall } from "../src/lib/replies/callFigures";
import {
  activityLine,
  chatPrompt,
  memoryNoteLine,
  replyLine,
  thoughtsText,
} from "../src/lib/chats/chat";
import { routeDrop, droppedPaths } from "../src/lib/drop";
import { fileIcon, folderName, formatSize, joinPath, lastNamePart } from "../src/lib/format";
import { modelStatusText, readModelStatus } from "../src/lib/models/modelStatus";
import {
  newRequestId,
  readProgress,
  replyToStop,
  type PendingReply,
} from "../src/lib/replies/progress";
import {
  KEEP_LOADED_ERROR,
  parseGpuLayers,
  parseKeepLoaded,
  readSettings,
  saveSettings,
  type KeyValueStore,
} from "../src/lib/settings";
import { decodeEntities, safeHref } from "../src/lib/markdown";
import {
  appendTask,
  firstOpenTask,
  isOpenTask,
  taskText,
  tickTask,
} from "../src/lib/workspace/tasks";
import type { ChatLine } from "../src/lib/types";
import { splitToken } from "../src/lib/bridge/accessToken";
import { ReadAhead } from "../src/lib/replies/readAhead";

function exchanges(count: number): ChatLine[] {
  const lines: ChatLine[] = [];
  for (let i = 1; i <= count; i++) {
    lines.push({ role: "user", text: `question ${i}` });
    lines.push({ role: "system", text: `📝 Dod saved notes-${i}.txt` });
    lines.push({ role: "assistant", text: `answer ${i}` });
  }
  return lines;
}

describe("chat prompt", () => {
  it("keeps the last twelve user and companion lines, new message last, no activity lines", () => {
    const lines = [...exchanges(20), { role: "user" as const, text: "the new one" }];
    const prompt = chatPrompt(lines, "Dod");
    const history = [];
    for (let i = 15; i <= 20; i++) history.push(`User: question ${i}`, `Dod: answer ${i}`);
    history.splice(0, 1);
    history.push("User: the new one");
    expect(prompt).toBe(
      "Continue this conversation with one reply from Dod. Only write Dod's reply.\n\n" +
        history.join("\n") +
        "\nDod:",
    );
    expect(prompt).not.toContain("saved notes");
  });

  it("labels earlier companion lines with the current name and the user always as User", () => {
    const lines: ChatLine[] = [
      { role: "user", text: "hi" },
      { role: "assistant", text: "hello" },
      { role: "user", text: "who are you?" },
    ];
    expect(chatPrompt(lines, "R2.D2")).toBe(
      "Continue this conversation with one reply from R2.D2. Only write R2.D2's reply.\n\n" +
        "User: hi\nR2.D2: hello\nUser: who are you?\nR2.D2:",
    );
  });

  it("keeps what a stopped reply had written, marked as stopped, and out of later prompts", () => {
    const stopped = replyLine("Half a **story**\n\n(stopped)", "Dod");
    expect(stopped).toEqual({ role: "assistant", text: "Half a **story**", stopped: true });
    const lines: ChatLine[] = [{ role: "user", text: "tell me" }, stopped];
    expect(chatPrompt([...lines, { role: "user", text: "go on" }], "Dod")).toContain(
      "User: tell me\nDod: Half a **story**\nUser: go on\nDod:",
    );
    // Only the mark at the very end counts.
    expect(replyLine("(stopped)\n\nthen more", "Dod")).toEqual({
      role: "assistant",
      text: "(stopped)\n\nthen more",
    });
  });

  it("turns an empty reply into a visible line", () => {
    expect(replyLine("", "Ada")).toEqual({
      role: "assistant",
      text: "(Ada returned an empty response)",
    });
    expect(replyLine("<b>x</b>", "Ada").text).toBe("<b>x</b>");
  });
});

describe("activity lines", () => {
  const cases: [string, boolean, string][] = [
    ["write", true, "📝 Dod saved /w/a.md"],
    ["read", true, "👀 Dod read /w/a.md"],
    ["search", true, '🌐 Dod searched the web for "/w/a.md"'],
    ["web", true, "🌐 Dod opened /w/a.md"],
    ["list", true, "📂 Dod looked in /w/a.md"],
    ["toString", true, "📂 Dod looked in /w/a.md"],
    ["write", false, "⚠️ Dod could not save /w/a.md: denied"],
    ["read", false, "⚠️ Dod could not read /w/a.md: denied"],
    ["list", false, "⚠️ Dod could not look in /w/a.md: denied"],
    ["search", false, "⚠️ Dod could not search the web for /w/a.md: denied"],
    ["web", false, "⚠️ Dod could not open /w/a.md: denied"],
    ["other", false, "⚠️ Dod could not use /w/a.md: denied"],
  ];
  it.each(cases)("%s ok=%s", (kind, ok, expected) => {
    const line = activityLine({ kind, ok, path: "/w/a.md", detail: "denied" }, "Dod");
    expect(line.text).toBe(expected);
    expect(line.role).toBe("system");
    // A failed action looks like a warning, a done one like any other activity line.
    expect(line.tone).toBe(ok ? undefined : "warning");
  });

  it("names the memory file of a note", () => {
    expect(memoryNoteLine("soul", "I like tea", "Dod")).toBe(
      '🧠 Dod saved a note to soul.md: "I like tea"',
    );
    expect(memoryNoteLine("growth", "n", "Dod")).toBe('🧠 Dod saved a note to growth.md: "n"');
  });

  it("drops the title line of thoughts.md", () => {
    expect(thoughtsText("# Thoughts of Dod\r\n\r\n  first\nsecond \n", "Dod")).toBe(
      "first\nsecond",
    );
    expect(thoughtsText("# Thoughts\n\n", "Dod")).toBe(
      "Nothing here yet. This is where Dod thinks out loud.",
    );
    expect(thoughtsText("no title\n# kept", "Dod")).toBe("no title\n# kept");
  });
});

describe("settings", () => {
  it.each([
    ["150", 99],
    ["-3", 0],
    ["2.5", 3],
    [" 7 ", 7],
    ["abc", null],
    ["", null],
    ["   ", null],
  ])("gpuLayers from %j is %j", (text, expected) => {
    expect(parseGpuLayers(text)).toBe(expected);
  });

  function memoryStorage(
    entries: Record<string, string> = {},
  ): KeyValueStore & { data: Map<string, string> } {
    const data = new Map(Object.entries(entries));
    return {
      data,
      getItem: (key) => data.get(key) ?? null,
      setItem: (key, value) => void data.set(key, value),
      clear: () => data.clear(),
    };
  }

  it("starts from defaults when storage is empty or broken", () => {
    const expected = {
      assistantName: "Dod",
      userName: "",
      webEnabled: true,
      gpuLayersText: "",
      runnerPath: "",
      activeModel: "",
      keepLoadedText: "10",
      exactPrompt: false,
      keepChats: true,
    };
    expect(readSettings(memoryStorage())).toEqual(expected);
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      clear: () => {},
    };
    expect(readSettings(broken)).toEqual(expected);
    expect(() => saveSettings(broken, expected)).not.toThrow();
  });

  it.each([
    ["10", 10],
    ["0", 0],
    [" 1440 ", 1440],
    ["007", 7],
    ["", 10],
    ["   ", 10],
  ])("keeps the model loaded for %j: %j minutes", (text, minutes) => {
    expect(parseKeepLoaded(text)).toEqual({ minutes, error: null });
  });

  it.each(["1441", "-1", "2.5", "1e3", "0x10", "ten", "10 minutes", "１０", "+5"])(
    "refuses %j as minutes to keep the model loaded, with a text that says what fits",
    (text) => {
      expect(parseKeepLoaded(text)).toEqual({ minutes: null, error: KEEP_LOADED_ERROR });
    },
  );

  it("counts every web value but off as on, and keeps chats unless told off", () => {
    expect(readSettings(memoryStorage({ fa_keep_chats: "" })).keepChats).toBe(true);
    expect(readSettings(memoryStorage({ fa_keep_chats: "off" })).keepChats).toBe(false);
    expect(readSettings(memoryStorage({ fa_web_enabled: "no" })).webEnabled).toBe(true);
    expect(readSettings(memoryStorage({ fa_web_enabled: "off" })).webEnabled).toBe(false);
  });

  it("saves trimmed values and a blank companion name as Dod", () => {
    const storage = memoryStorage();
    const name = saveSettings(storage, {
      assistantName: "   ",
      userName: " Sam ",
      webEnabled: false,
      gpuLayersText: " 12 ",
      runnerPath: " /opt/run ",
      activeModel: "ignored",
      keepLoadedText: " 30 ",
      exactPrompt: true,
      keepChats: false,
    });
    expect(name).toBe("Dod");
    expect(Object.fromEntries(storage.data)).toEqual({
      fa_ai_name: "Dod",
      fa_user_name: "Sam",
      fa_web_enabled: "off",
      fa_gpu_layers: "12",
      fa_llama_path: "/opt/run",
      fa_keep_loaded_minutes: "30",
      fa_exact_prompt: "on",
      fa_keep_chats: "off",
    });
    expect(readSettings(storage).exactPrompt).toBe(true);
    expect(readSettings(storage).keepChats).toBe(false);
  });
});

describe("formatting", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024 KB"],
    [5 * 1024 * 1024 + 123456, "5.12 MB"],
    [1073741824, "1 GB"],
    [1024 ** 4 * 3, "3 TB"],
    [1024 ** 5, "1024 TB"],
  ])("formatSize(%d) is %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("splits paths on both separators and joins with the folder's own", () => {
    expect(lastNamePart("C:\\Users\\me\\TASKS.md")).toBe("TASKS.md");
    expect(lastNamePart("/home/me/notes/TODO.txt")).toBe("TODO.txt");
    expect(folderName("/home/me/notes/")).toBe("notes");
    expect(folderName("/")).toBe("/");
    expect(joinPath("/home/me", "TASKS.md")).toBe("/home/me/TASKS.md");
    expect(joinPath("C:\\work", "TASKS.md")).toBe("C:\\work\\TASKS.md");
    expect(joinPath("/", "TASKS.md")).toBe("/TASKS.md");
  });

  it("picks icons by the exact file type, and never a folder for a file", () => {
    expect(fileIcon("md")).toBe("📝");
    expect(fileIcon("MD")).toBe("📄");
    expect(fileIcon("yml")).toBe("⚙️");
    expect(fileIcon("constructor")).toBe("📄");
    expect(fileIcon("unknown")).toBe("📄");
  });
});

describe("task lines", () => {
  it.each([
    ["- [ ] Buy milk", true],
    ["  * [ ]   Buy milk", true],
    ["-[ ] x", true],
    ["- [ ] ", false],
    ["- [ ]x", false],
    ["- [x] done", false],
    ["+ [ ] other bullet", false],
    ["text - [ ] inside", false],
  ])("%j open: %s", (line, open) => {
    expect(isOpenTask(line)).toBe(open);
  });

  it("finds the first open task and its text", () => {
    expect(taskText("  * [ ]   Buy milk  ")).toBe("Buy milk");
    const content = "# Tasks\n\n- [x] done\n- [ ] \n  * [ ]   Buy milk\n- [ ] later\n";
    expect(firstOpenTask(content)).toEqual({ line: "  * [ ]   Buy milk", text: "Buy milk" });
    expect(firstOpenTask("# Tasks\n- [x] all done\n")).toBeNull();
  });

  it("ticks the first of two identical lines and only its first brackets", () => {
    const content = "# T\n- [ ] same [ ] here\r\n- [ ] same [ ] here\n";
    expect(tickTask(content, "- [ ] same [ ] here\r")).toBe(
      "# T\n- [x] same [ ] here\r\n- [ ] same [ ] here\n",
    );
  });

  it("leaves a file alone when the task's line was rewritten", () => {
    expect(tickTask("- [x] Buy milk (done by Dod)\n", "- [ ] Buy milk")).toBeNull();
  });

  it("appends a task on a line of its own", () => {
    expect(appendTask("", "Water plants")).toBe("- [ ] Water plants\n");
    expect(appendTask("# Tasks", "a")).toBe("# Tasks\n- [ ] a\n");
    expect(appendTask("# Tasks\n\n", "a")).toBe("# Tasks\n\n- [ ] a\n");
  });
});

describe("drop routing", () => {
  it("sends model files to import in order and everything else to the folder list", () => {
    expect(routeDrop(["/m/a.GGUF", "/home/me/docs", "/m/b.gguf", "/x/readme.txt"])).toEqual({
      models: ["/m/a.GGUF", "/m/b.gguf"],
      folders: ["/home/me/docs", "/x/readme.txt"],
    });
    expect(routeDrop([])).toEqual({ models: [], folders: [] });
  });

  it("reads only text paths from a drop payload", () => {
    expect(droppedPaths({ paths: ["/a", 3, null, "/b"] })).toEqual(["/a", "/b"]);
    expect(droppedPaths({})).toEqual([]);
    expect(droppedPaths(null)).toEqual([]);
  });
});

describe("reply Markdown", () => {
  it.each([
    ["https://example.org/a?b=1", "https://example.org/a?b=1"],
    ["http://example.org", "http://example.org/"],
    ["mailto:ann@example.org", "mailto:ann@example.org"],
    ["javascript:alert(1)", null],
    [" JavaScript:alert(1)", null],
    ["java\tscript:alert(1)", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["file:///etc/passwd", null],
    ["vbscript:msgbox", null],
    ["/relative/path", null],
    ["#anchor", null],
    ["", null],
  ])("link %j opens %j", (href, expected) => {
    expect(safeHref(href)).toBe(expected);
  });

  it("reads character references as text and leaves unknown ones as written", () => {
    expect(decodeEntities("a &amp; b &lt;img&gt; &#65;&#x42; &bogus; &#0; fish & chips")).toBe(
      "a & b <img> AB &bogus; &#0; fish & chips",
    );
  });
});

describe("access token in the page address", () => {
  it.each([
    ["http://127.0.0.1:5000/?token=abc", "abc", true, "/"],
    ["http://127.0.0.1:5000/?token=abc&view=chat#top", "abc", true, "/?view=chat#top"],
    ["http://127.0.0.1:5000/?view=chat&token=abc", "abc", true, "/?view=chat"],
    ["http://127.0.0.1:5000/", null, false, "/"],
    ["http://127.0.0.1:5000/?token=", null, true, "/"],
    ["http://127.0.0.1:5000/index.html?x=1", null, false, "/index.html?x=1"],
  ])("%s", (address, token, found, rest) => {
    expect(splitToken(address)).toEqual({ token, found, rest });
  });
});

describe("replies being written", () => {
  it.each([
    [
      { requestId: "r-1", text: "Hello" },
      { requestId: "r-1", text: "Hello" },
    ],
    [
      { requestId: "r-1", text: "" },
      { requestId: "r-1", text: "" },
    ],
    [{ requestId: null, text: "Hello" }, null],
    [{ requestId: "", text: "Hello" }, null],
    [{ requestId: 7, text: "Hello" }, null],
    [{ requestId: "r-1", text: 5 }, null],
    [{ requestId: "r-1" }, null],
    [null, null],
    ["r-1", null],
  ])("reads the progress event %j as %j", (payload, expected) => {
    expect(readProgress(payload)).toEqual(expected);
  });

  it("gives every request its own id, even with the same random part", () => {
    const ids = [newRequestId(() => 0.5), newRequestId(() => 0.5), newRequestId()];
    expect(new Set(ids).size).toBe(3);
    for (const id of ids) expect(id).toMatch(/^reply-[0-9a-z]+-[0-9]+$/);
  });

  function pending(requestId: string, purpose: PendingReply["purpose"]): PendingReply {
    return { requestId, purpose, text: "", stopping: false, job: null, calls: [] };
  }

  it("stops the chat's reply on Escape, else the latest task run's, never the settings check", () => {
    const check = pending("c", "check");
    const firstTask = pending("t1", "task");
    const secondTask = pending("t2", "task");
    const chat = pending("x", "chat");
    expect(replyToStop([firstTask, chat, secondTask])).toBe(chat);
    expect(replyToStop([firstTask, secondTask, check])).toBe(secondTask);
    expect(replyToStop([check])).toBeUndefined();
    expect(replyToStop([])).toBeUndefined();
  });
});

describe("model status", () => {
  const MB = 1024 * 1024;

  it.each([
    [{ state: "not_loaded", model: null, resident_bytes: null }, "Model not loaded"],
    [{ state: "loading", model: "tiny.gguf", resident_bytes: null }, "Loading tiny.gguf…"],
    [{ state: "loading", model: null, resident_bytes: null }, "Loading the model…"],
    [
      { state: "loaded", model: "tiny.gguf", resident_bytes: 850 * MB },
      "tiny.gguf loaded · 850 MB",
    ],
    [{ state: "loaded", model: "tiny.gguf", resident_bytes: 1.6 * MB }, "tiny.gguf loaded · 2 MB"],
    [{ state: "loaded", model: "tiny.gguf", resident_bytes: 1000 }, "tiny.gguf loaded · 1 MB"],
    [{ state: "loaded", model: "tiny.gguf", resident_bytes: null }, "tiny.gguf loaded"],
    [{ state: "loaded", model: "tiny.gguf", resident_bytes: -5 }, "tiny.gguf loaded"],
    [{ state: "loaded", model: "tiny.gguf", resident_bytes: "9" }, "tiny.gguf loaded"],
    [
      { state: "loaded", model: "tiny.gguf", resident_bytes: 850 * MB, placement: "CPU" },
      "tiny.gguf loaded · 850 MB · CPU",
    ],
    [
      { state: "loaded", model: "m.gguf", placement: "llvmpipe · 23 of 23 layers" },
      "m.gguf loaded · llvmpipe · 23 of 23 layers",
    ],
    [{ state: "loaded", model: "m.gguf", placement: "" }, "m.gguf loaded"],
    [
      { state: "loading", model: "m.gguf", preparing_graphics: true },
      "Preparing the graphics card…",
    ],
    [{ state: "loading", model: "m.gguf", preparing_graphics: "yes" }, "Loading m.gguf…"],
    // Only a load prepares the card; a stale flag on a loaded model is not shown.
    [{ state: "loaded", model: "m.gguf", preparing_graphics: true }, "m.gguf loaded"],
    // A model server on another computer takes the calls: the header names it instead.
    [
      { state: "not_loaded", server: { address: "https://gpu.example.com/llm", model: null } },
      "Model server https://gpu.example.com/llm",
    ],
    [
      { state: "loaded", model: "tiny.gguf", server: { address: "http://10.0.0.5", model: "q" } },
      "Model server http://10.0.0.5 · q",
    ],
    [{ state: "not_loaded", server: { address: "" } }, "Model not loaded"],
  ])("reads %j as %j", (payload, text) => {
    expect(modelStatusText(readModelStatus(payload))).toBe(text);
  });

  it("keeps the problem and the reading note, and refuses what is not a status", () => {
    expect(readModelStatus({ state: "not_loaded", problem: "llama-server is missing" })).toEqual({
      state: "not_loaded",
      model: null,
      residentBytes: null,
      placement: null,
      preparingGraphics: false,
      problem: "llama-server is missing",
      readingNote: null,
      server: null,
    });
    expect(
      readModelStatus({ state: "loaded", model: "a.gguf", reading_note: "cannot move" })
        ?.readingNote,
    ).toBe("cannot move");
    for (const payload of [null, "loaded", {}, { state: "warm" }, { state: 1 }])
      expect(readModelStatus(payload)).toBeNull();
    expect(modelStatusText(null)).toBe("Model not loaded");
  });
});

describe("reading ahead", () => {
  function scheduler(busy = { now: false }) {
    const sent: string[] = [];
    const readAhead = new ReadAhead(
      {
        send: async (prompt) => void sent.push(prompt),
        prompt: (typed) => `prompt(${typed})`,
        busy: () => busy.now,
        enabled: () => true,
      },
      500,
    );
    return { sent, readAhead, busy };
  }

  it("waits for a pause in the typing and reads only the latest text", () => {
    vi.useFakeTimers();
    try {
      const { sent, readAhead } = scheduler();
      readAhead.typed("w");
      vi.advanceTimersByTime(300);
      readAhead.typed("wh");
      vi.advanceTimersByTime(499);
      expect(sent).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(sent).toEqual(["prompt(wh)"]);
      readAhead.typed("wha");
      readAhead.cancel(); // Send came first
      vi.advanceTimersByTime(1000);
      expect(sent).toEqual(["prompt(wh)"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("skips a pause that ends while a reply is written", () => {
    vi.useFakeTimers();
    try {
      const { sent, readAhead, busy } = scheduler();
      readAhead.typed("next question");
      busy.now = true;
      vi.advanceTimersByTime(600);
      expect(sent).toEqual([]);
      busy.now = false;
      readAhead.now("next question");
      expect(sent).toEqual(["prompt(next question)"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("reply details", () => {
  const event = {
    requestId: "r1",
    index: 0,
    read_tokens: 120,
    reused_tokens: 3280,
    prompt_ms: 1250,
    generated_tokens: 40,
    generation_ms: 2000,
    device: "",
  };

  it("reads a model_call event and refuses what is not one", () => {
    expect(readModelCall(event)).toEqual({
      requestId: "r1",
      index: 0,
      readTokens: 120,
      reusedTokens: 3280,
      promptMs: 1250,
      generatedTokens: 40,
      generationMs: 2000,
      device: "",
    });
    for (const bad of [
      null,
      "x",
      { ...event, requestId: null },
      { ...event, read_tokens: "5" },
      { ...event, prompt_ms: -1 },
    ])
      expect(readModelCall(bad)).toBeNull();
  });

  it("sums up the first text's wait and the writing speed, and lists each call", () => {
    const calls = [
      readModelCall({
        ...event,
        index: 1,
        prompt_ms: 300,
        generated_tokens: 20,
        generation_ms: 1000,
      })!,
      readModelCall({ ...event, device: "Vulkan0" })!,
    ];
    expect(detailsSummary(calls)).toBe("first text after 1.3 s · 20.0 tokens/s");
    expect(detailsLines(calls)).toEqual([
      "Call 1 on Vulkan0: read 120 tokens, reused 3280 (1.3 s); wrote 40 tokens (2.0 s)",
      "Call 2: read 120 tokens, reused 3280 (0.3 s); wrote 20 tokens (1.0 s)",
    ]);
    expect(detailsSummary([])).toBe("");
  });
});
