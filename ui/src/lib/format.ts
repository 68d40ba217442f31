// Small text helpers shared by the views.

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(bytes: number): string {
  if (bytes === 0) return "0 B";
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), SIZE_UNITS.length - 1);
  const value = Math.round((bytes / Math.pow(1024, index)) * 100) / 100;
  return `${value} ${SIZE_UNITS[index]}`;
}

// Paths come from Windows-style and POSIX-style sources alike, so both separators count.
export function lastNamePart(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

// The name a folder is listed under; a trailing separator ("/home/me/notes/") does not
// leave it nameless.
export function folderName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  return lastNamePart(trimmed) || path;
}

// Joins a file name to a folder with the separator the folder path already uses.
export function joinPath(folder: string, name: string): string {
  if (folder.endsWith("/") || folder.endsWith("\\")) return folder + name;
  const separator = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return folder + separator + name;
}

const FILE_ICONS: Record<string, string> = {
  md: "📝",
  txt: "📄",
  json: "⚙️",
  yaml: "⚙️",
  yml: "⚙️",
  csv: "📊",
  js: "📜",
  py: "🐍",
  rs: "🦀",
  ts: "📘",
  html: "🌐",
  css: "🎨",
};

export function fileIcon(fileType: string): string {
  return Object.hasOwn(FILE_ICONS, fileType) ? FILE_ICONS[fileType] : "📄";
}

export function timeOfDay(moment: Date): string {
  return moment.toLocaleTimeString();
}
