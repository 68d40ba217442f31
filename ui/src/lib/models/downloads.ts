// Models downloaded from the web: the short list of suggested models, the address field's check,
// and one download at a time with its progress and cancel. Nothing is downloaded until the
// person clicks Download.

import catalog from "../../data/model-catalog.json";
import { refreshModels, setActiveModel } from "../actions";
import { invoke } from "../bridge/bridge";
import { formatSize } from "../format";
import { page } from "../store.svelte";
import type { DownloadProgress } from "../types";

// A suggested model, pinned to one revision of its repository, with its file's size and SHA-256.
export interface CatalogEntry {
  name: string;
  quantization: string;
  repository: string;
  revision: string;
  file: string;
  size: number;
  sha256: string;
  licence: string;
  use: string;
}

export const MODEL_CATALOG: readonly CatalogEntry[] = catalog;

export function catalogAddress(entry: CatalogEntry): string {
  return `https://huggingface.co/${entry.repository}/resolve/${entry.revision}/${entry.file}`;
}

// The file name the core gives a download: the address's last path part, percent-decoded.
export function downloadFileName(address: string): string {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return "";
  }
  const last = url.pathname.slice(url.pathname.lastIndexOf("/") + 1);
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

// What is wrong with the address field and the checksum field, or "" when a download can start.
// The core checks again (and checks the address against its address policy).
export function downloadFormError(address: string, sha256: string): string {
  const text = address.trim();
  if (text === "") return "Enter the address of a .gguf file.";
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return "That is not a web address.";
  }
  if (url.protocol !== "https:") return "Only https addresses can be downloaded.";
  const name = downloadFileName(text);
  if (!name.toLowerCase().endsWith(".gguf") || name.includes("/") || name.startsWith(".")) {
    return "That address does not end with the name of a .gguf model file.";
  }
  const checksum = sha256.trim();
  if (checksum !== "" && !/^[0-9a-fA-F]{64}$/.test(checksum)) {
    return "A SHA-256 checksum is 64 characters, each a digit or a letter from a to f.";
  }
  return "";
}

function durationText(seconds: number): string {
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// "Downloading NAME (12%, 140 MB of 1.04 GB, 5.2 MB/s, about 3 min left)".
export function downloadProgressText(name: string, progress: DownloadProgress | null): string {
  if (!progress) return `Starting the download of ${name}...`;
  const parts: string[] = [];
  if (progress.total) {
    parts.push(`${Math.floor((progress.bytes / progress.total) * 100)}%`);
    parts.push(`${formatSize(progress.bytes)} of ${formatSize(progress.total)}`);
  } else {
    parts.push(formatSize(progress.bytes));
  }
  if (progress.speed > 0) parts.push(`${formatSize(progress.speed)}/s`);
  if (progress.seconds_left !== null && progress.seconds_left > 0) {
    parts.push(`about ${durationText(progress.seconds_left)} left`);
  }
  return `Downloading ${name} (${parts.join(", ")})`;
}

export function downloadPercent(progress: DownloadProgress | null): number {
  if (!progress?.total) return 3;
  return Math.min(100, (progress.bytes / progress.total) * 100);
}

// The progress events of the download under way; those of any other address are not ours.
export function onDownloadProgress(progress: DownloadProgress): void {
  if (page.download?.address === progress.address) page.download.progress = progress;
}

export interface DownloadRequest {
  address: string;
  sha256?: string;
  size?: number;
}

// Downloads one model; the models list and the status line show the outcome. A second request
// while one runs is refused: the page shows one download at a time.
export async function downloadModel(request: DownloadRequest): Promise<void> {
  if (page.download) return;
  const address = request.address.trim();
  const sha256 = request.sha256?.trim() || null;
  page.modelStatus = "";
  page.download = { address, name: downloadFileName(address), progress: null };
  try {
    const model = await invoke("download_model", { address, sha256, size: request.size ?? null });
    const models = await refreshModels();
    const inUse = models.some((entry) => entry.name === page.activeModel);
    if (page.activeModel === "" || !inUse) setActiveModel(model.name);
    page.modelStatus = `✅ Downloaded ${model.name}`;
  } catch (error) {
    page.modelStatus = `❌ ${error}`;
  } finally {
    page.download = null;
  }
}

export async function cancelDownload(): Promise<void> {
  const running = page.download;
  if (!running) return;
  try {
    await invoke("cancel_download", { address: running.address });
  } catch (error) {
    page.modelStatus = `❌ ${error}`;
  }
}
