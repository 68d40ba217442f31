import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeCore } from "./fake-core";

const core = vi.hoisted(() => ({ current: null as null | { invoke: (...a: never[]) => unknown } }));

vi.mock("../src/lib/bridge", () => ({
  invoke: (command: string, args?: object) =>
    (core.current as unknown as FakeCore).invoke(command, args as Record<string, unknown>),
  listen: () => () => {},
  openDialog: async () => null,
  isWindow: () => false,
}));

import { reloadMemory } from "../src/lib/actions";
import { saveMemory, memoryLoadErrors } from "../src/lib/memory";
import { importModels, removeModel } from "../src/lib/models";
import { handleDrop } from "../src/lib/startup";
import { page } from "../src/lib/store.svelte";
import { runNextOpenTask } from "../src/lib/workspace";

let fake: FakeCore;

beforeEach(() => {
  fake = new FakeCore();
  core.current = fake as never;
  page.messages = [];
  page.folders = [];
  page.foldersLoaded = false;
  page.models = [{ name: "tiny.gguf", path: "/data/models/tiny.gguf", size: 10 }];
  page.activeModel = "tiny.gguf";
  page.assistantName = "Dod";
  page.userName = "";
  page.taskFile = "";
  page.taskText = "";
  page.tasksFolder = "";
  page.openFolder = null;
  page.taskRunning = false;
  page.busy = false;
  page.activeTab = "chat";
});

describe("runNextOpenTask", () => {
  beforeEach(() => {
    fake.files.set("/a/TASKS.md", "# Tasks\n- [x] old\n");
    fake.files.set("/b/TASKS.md", "# Tasks\n- [ ] Buy milk\n- [ ] Buy milk\n");
    page.folders = ["/a", "/b"];
  });

  it("runs the first open task of the first folder that has one and ticks it", async () => {
    fake.on("ask_agent", () => "Done.");
    await runNextOpenTask();

    const asks = fake.named("ask_agent");
    expect(asks).toHaveLength(1);
    expect(asks[0].activeFolder).toBe("/b");
    expect(asks[0].modelPath).toBe("/data/models/tiny.gguf");
    expect(asks[0].prompt).toBe(
      "You are Dod. your friend gave you this task, from the file /b/TASKS.md:\n\nBuy milk\n\n" +
        "Do it. Use your file tools if the task needs files. Then tell your friend briefly what " +
        "you did, honestly.\nDod:",
    );
    expect(fake.files.get("/b/TASKS.md")).toBe("# Tasks\n- [x] Buy milk\n- [ ] Buy milk\n");
    expect(page.messages).toEqual([
      { role: "system", text: "🚀 Dod is working on: Buy milk" },
      { role: "assistant", text: "Done." },
    ]);
    expect(page.busy).toBe(false);
  });

  it("does not start a second run while one is going", async () => {
    let finish: (reply: string) => void = () => {};
    fake.on("ask_agent", () => new Promise<string>((resolve) => (finish = resolve)));
    const first = runNextOpenTask();
    await vi.waitFor(() => expect(fake.named("ask_agent")).toHaveLength(1));
    await runNextOpenTask();
    finish("");
    await first;
    expect(fake.named("ask_agent")).toHaveLength(1);
    expect(page.messages.at(-1)).toEqual({
      role: "assistant",
      text: "(Dod returned an empty response)",
    });
  });

  it("leaves the task open when the companion rewrote its line, and after a failure", async () => {
    fake.on("ask_agent", () => {
      fake.files.set("/b/TASKS.md", "# Tasks\n- [x] Buy milk (bought)\n");
      return "Bought it.";
    });
    await runNextOpenTask();
    expect(fake.files.get("/b/TASKS.md")).toBe("# Tasks\n- [x] Buy milk (bought)\n");

    fake.files.set("/b/TASKS.md", "- [ ] Call Ann\n");
    fake.on("ask_agent", () => {
      throw "The model runner failed";
    });
    await runNextOpenTask();
    expect(fake.files.get("/b/TASKS.md")).toBe("- [ ] Call Ann\n");
    expect(page.messages.at(-1)).toEqual({
      role: "system",
      text: "❌ Task run failed: The model runner failed",
    });
    expect(page.taskRunning).toBe(false);
  });

  it("updates the editor when it shows the ticked file", async () => {
    page.taskFile = "/b/TASKS.md";
    page.taskText = "stale";
    fake.on("ask_agent", () => "ok");
    await runNextOpenTask();
    expect(page.taskText).toBe("# Tasks\n- [x] Buy milk\n- [ ] Buy milk\n");
  });

  it("says so when no folder has an open task, and sends nothing without a model", async () => {
    fake.files.set("/b/TASKS.md", "- [x] done\n");
    await runNextOpenTask();
    expect(page.messages.at(-1)?.text).toBe(
      '✅ No open tasks. Add one in the Tasks tab as "- [ ] something to do".',
    );
    page.activeModel = "";
    await runNextOpenTask();
    expect(page.messages.at(-1)?.text).toBe(page.noModelText);
    expect(fake.named("ask_agent")).toHaveLength(0);
  });
});

describe("memory files", () => {
  it("never saves a file whose load failed, and shows why", async () => {
    fake.on("load_memory", ({ name }) => {
      if (name === "growth") throw "stream did not contain valid UTF-8";
      return `# ${name as string}\n`;
    });
    fake.on("save_memory", () => null);
    await reloadMemory();
    page.memory.soul = "# soul\nedited";

    expect(await saveMemory()).toBe("Saved, except growth.md, which is not loaded");
    expect(fake.named("save_memory")).toEqual([
      { name: "soul", content: "# soul\nedited" },
      { name: "thoughts", content: "# thoughts\n" },
    ]);
    expect(memoryLoadErrors()).toEqual([
      "Could not load growth.md: stream did not contain valid UTF-8",
    ]);

    fake.on("load_memory", ({ name }) => `# ${name as string} again\n`);
    await reloadMemory();
    expect(memoryLoadErrors()).toEqual([]);
    expect(await saveMemory()).toBe("Saved");
  });

  it("stops at the first failed save", async () => {
    fake.on("load_memory", () => "text");
    fake.on("save_memory", ({ name }) => {
      if (name === "soul") throw "Permission denied (os error 13)";
      return null;
    });
    await reloadMemory();
    expect(await saveMemory()).toBe("Could not save: Permission denied (os error 13)");
    expect(fake.named("save_memory")).toHaveLength(1);
  });
});

describe("models", () => {
  it("imports dropped models one after another and adds the folders", async () => {
    page.models = [];
    page.activeModel = "";
    const library: { name: string; path: string; size: number }[] = [];
    fake.on("import_model", ({ path }) => {
      if ((path as string).includes("bad")) throw "That file is not a GGUF model";
      const name = (path as string).split("/").pop()!;
      const model = { name, path: `/data/models/${name}`, size: 4 };
      library.push(model);
      return model;
    });
    fake.on("list_models", () => [...library]);
    fake.on("add_folder", ({ path }) => `Folder added: ${path as string}`);

    handleDrop(["/m/first.GGUF", "/home/docs", "/m/bad.gguf", "/m/third.gguf"]);
    expect(page.activeTab).toBe("models");
    await vi.waitFor(() => expect(page.importProgress).toBeNull());
    await vi.waitFor(() => expect(fake.named("import_model")).toHaveLength(3));
    await vi.waitFor(() => expect(page.modelStatus).toBe("✅ Added third.gguf"));

    expect(fake.named("import_model").map((args) => args.path)).toEqual([
      "/m/first.GGUF",
      "/m/bad.gguf",
      "/m/third.gguf",
    ]);
    expect(page.activeModel).toBe("first.GGUF");
    expect(page.folders).toEqual(["/home/docs"]);
  });

  it("moves the model in use to the first remaining one when it is removed", async () => {
    page.models = [
      { name: "a.gguf", path: "/d/a.gguf", size: 1 },
      { name: "b.gguf", path: "/d/b.gguf", size: 1 },
    ];
    page.activeModel = "b.gguf";
    fake.on("remove_model", () => null);
    fake.on("list_models", () => [{ name: "a.gguf", path: "/d/a.gguf", size: 1 }]);
    await removeModel("b.gguf");
    expect(page.activeModel).toBe("a.gguf");
    expect(page.modelStatus).toBe("Removed b.gguf");

    fake.on("list_models", () => []);
    await removeModel("a.gguf");
    expect(page.activeModel).toBe("");
  });
});
