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

import {
  MODEL_CATALOG,
  cancelDownload,
  catalogAddress,
  downloadFormError,
  downloadModel,
  downloadPercent,
  downloadProgressText,
  onDownloadProgress,
} from "../src/lib/models/downloads";
import { page } from "../src/lib/store.svelte";
import type { DownloadProgress } from "../src/lib/types";

const ADDRESS = "https://example.org/team/repo/resolve/main/tiny%20model.gguf";

function progress(bytes: number, extra: Partial<DownloadProgress> = {}): DownloadProgress {
  return {
    address: ADDRESS,
    name: "tiny model.gguf",
    bytes,
    total: 1000,
    speed: 0,
    seconds_left: null,
    ...extra,
  };
}

// A core whose download_model answers only when the test says so.
function pendingDownload(fake: FakeCore): {
  finish: (name: string) => void;
  fail: (error: string) => void;
} {
  let finish: (name: string) => void = () => {};
  let fail: (error: string) => void = () => {};
  fake.on(
    "download_model",
    () =>
      new Promise((resolve, reject) => {
        finish = (name) => resolve({ name, path: `/models/${name}`, size: 1000 });
        fail = reject;
      }),
  );
  return { finish: (name) => finish(name), fail: (error) => fail(error) };
}

let fake: FakeCore;

beforeEach(() => {
  fake = new FakeCore();
  bridge.core = fake;
  page.models = [];
  page.activeModel = "";
  page.download = null;
  page.modelStatus = "";
});

describe("the suggested models", () => {
  it("are the three pinned files, each a valid download with its checksum", () => {
    expect(MODEL_CATALOG.map(catalogAddress)).toEqual([
      "https://huggingface.co/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/91cad51170dc346986eccefdc2dd33a9da36ead9/qwen2.5-1.5b-instruct-q4_k_m.gguf",
      "https://huggingface.co/ibm-granite/granite-3.3-2b-instruct-GGUF/resolve/7cdf86ccd1f1bb3491c9b7017b033f2e51367397/granite-3.3-2b-instruct-Q4_K_M.gguf",
      "https://huggingface.co/unsloth/Llama-3.2-3B-Instruct-GGUF/resolve/e7d0997e49c9cb00d88b4c1a6a16aa894b0bbc31/Llama-3.2-3B-Instruct-Q4_K_M.gguf",
    ]);
    expect(MODEL_CATALOG.map((entry) => entry.size)).toEqual([1117320736, 1545303328, 2019377600]);
    for (const entry of MODEL_CATALOG) {
      expect(downloadFormError(catalogAddress(entry), entry.sha256)).toBe("");
      expect(entry.licence).not.toBe("");
      expect(entry.use).not.toBe("");
    }
  });
});

describe("downloadFormError", () => {
  it.each([
    ["", "", "Enter the address of a .gguf file."],
    ["   ", "", "Enter the address of a .gguf file."],
    ["huggingface.co/x/model.gguf", "", "That is not a web address."],
    ["http://example.org/model.gguf", "", "Only https addresses can be downloaded."],
    ["ftp://example.org/model.gguf", "", "Only https addresses can be downloaded."],
    [
      "https://example.org/model.bin",
      "",
      "That address does not end with the name of a .gguf model file.",
    ],
    ["https://example.org/", "", "That address does not end with the name of a .gguf model file."],
    [
      "https://example.org/a%2F..%2Fmodel.gguf",
      "",
      "That address does not end with the name of a .gguf model file.",
    ],
    [
      "https://example.org/.model.gguf",
      "",
      "That address does not end with the name of a .gguf model file.",
    ],
    [
      "https://example.org/model.gguf",
      "abc",
      "A SHA-256 checksum is 64 characters, each a digit or a letter from a to f.",
    ],
    [
      "https://example.org/model.gguf",
      "g".repeat(64),
      "A SHA-256 checksum is 64 characters, each a digit or a letter from a to f.",
    ],
    ["https://example.org/model.gguf", "", ""],
    [" https://example.org/Model.GGUF?download=1 ", ` ${"aB".repeat(32)} `, ""],
  ])("%j with checksum %j", (address, sha256, expected) => {
    expect(downloadFormError(address, sha256)).toBe(expected);
  });
});

describe("downloadProgressText", () => {
  it.each([
    [null, "Starting the download of m.gguf..."],
    [progress(0), "Downloading m.gguf (0%, 0 B of 1000 B)"],
    [
      progress(250, { speed: 2048, seconds_left: 90 }),
      "Downloading m.gguf (25%, 250 B of 1000 B, 2 KB/s, about 2 min left)",
    ],
    [
      progress(3 * 1024 * 1024, { total: null, speed: 1024 * 1024 }),
      "Downloading m.gguf (3 MB, 1 MB/s)",
    ],
    [
      progress(500, { speed: 10, seconds_left: 2 * 3600 + 5 * 60 }),
      "Downloading m.gguf (50%, 500 B of 1000 B, 10 B/s, about 2 h 5 min left)",
    ],
  ])("%j", (value, expected) => {
    expect(downloadProgressText("m.gguf", value)).toBe(expected);
  });

  it("keeps the bar inside its track", () => {
    expect(downloadPercent(null)).toBe(3);
    expect(downloadPercent(progress(250))).toBe(25);
    expect(downloadPercent(progress(2000))).toBe(100);
  });
});

describe("downloadModel", () => {
  it("shows its own progress, then lists the model and puts it in use", async () => {
    const core = pendingDownload(fake);
    fake.on("list_models", () => [
      { name: "tiny model.gguf", path: "/models/tiny model.gguf", size: 1000 },
    ]);
    const done = downloadModel({ address: ` ${ADDRESS} `, sha256: " ", size: 1000 });
    expect(page.download).toEqual({ address: ADDRESS, name: "tiny model.gguf", progress: null });

    onDownloadProgress(progress(400));
    onDownloadProgress(progress(900, { address: "https://example.org/other.gguf" }));
    expect(page.download?.progress?.bytes).toBe(400);

    // A second download is not started while one runs.
    await downloadModel({ address: "https://example.org/second.gguf" });
    expect(fake.named("download_model")).toEqual([{ address: ADDRESS, sha256: null, size: 1000 }]);

    core.finish("tiny model.gguf");
    await done;
    expect(page.download).toBeNull();
    expect(page.models.map((model) => model.name)).toEqual(["tiny model.gguf"]);
    expect(page.activeModel).toBe("tiny model.gguf");
    expect(page.modelStatus).toBe("✅ Downloaded tiny model.gguf");
  });

  it("keeps the model in use when one is already chosen", async () => {
    page.activeModel = "mine.gguf";
    fake.on("download_model", () => ({ name: "new.gguf", path: "/models/new.gguf", size: 1 }));
    fake.on("list_models", () => [
      { name: "mine.gguf", path: "/models/mine.gguf", size: 1 },
      { name: "new.gguf", path: "/models/new.gguf", size: 1 },
    ]);
    await downloadModel({ address: "https://example.org/new.gguf", sha256: "A".repeat(64) });
    expect(fake.named("download_model")[0].sha256).toBe("A".repeat(64));
    expect(page.activeModel).toBe("mine.gguf");
  });

  it("cancels by address and shows the core's words for the end", async () => {
    const core = pendingDownload(fake);
    fake.on("cancel_download", () => {
      core.fail("The download was cancelled.");
      return null;
    });
    const done = downloadModel({ address: ADDRESS });
    await cancelDownload();
    await done;
    expect(fake.named("cancel_download")).toEqual([{ address: ADDRESS }]);
    expect(page.download).toBeNull();
    expect(page.modelStatus).toBe("❌ The download was cancelled.");
    expect(fake.named("list_models")).toEqual([]);
  });

  it("shows a failure of the core as it is worded", async () => {
    fake.on("download_model", () => {
      throw "This address does not give a GGUF model file.";
    });
    await downloadModel({ address: ADDRESS });
    expect(page.modelStatus).toBe("❌ This address does not give a GGUF model file.");
    expect(page.download).toBeNull();
  });
});
