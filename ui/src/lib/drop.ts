// Decides what a drop onto the window means: model files are imported, everything else is
// offered as a folder (the core refuses what is not one).

export interface DropRoute {
  models: string[];
  folders: string[];
}

export function routeDrop(paths: readonly string[]): DropRoute {
  const models: string[] = [];
  const folders: string[] = [];
  for (const path of paths) {
    if (path.toLowerCase().endsWith(".gguf")) models.push(path);
    else folders.push(path);
  }
  return { models, folders };
}

export function droppedPaths(payload: unknown): string[] {
  if (typeof payload !== "object" || payload === null) return [];
  const paths = (payload as { paths?: unknown }).paths;
  return Array.isArray(paths) ? paths.filter((path) => typeof path === "string") : [];
}
