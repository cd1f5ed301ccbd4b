// Texts the dashboard shows for sizes, rates, ages and countdowns.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// Sizes in B, KB, MB, GB or TB (powers of 1024) with one decimal: "0 B", "1.5 KB".
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let unit = 0;
  let value = bytes;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

// A rate in bytes per second: "1.2 MB/s".
export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

// Sizes in the activity history: bytes below 1 KiB, KB below 1 MiB, MB above.
export function formatEventSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// How long ago a Unix time (seconds) lies: "just now", "5m ago", else the local "HH:MM".
export function formatAge(unixSeconds: number, nowMs: number = Date.now()): string {
  const seconds = Math.floor(nowMs / 1000 - unixSeconds);
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  const d = new Date(unixSeconds * 1000);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// Seconds left as minutes:seconds ("4:05").
export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// A duration for an estimate of time left: "45s", "3m 20s", "2h 5m".
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

// A shared-folder tag: labels over 8 characters are cut to 7 and "…".
export function tagLabel(label: string): string {
  const chars = Array.from(label);
  return chars.length > 8 ? `${chars.slice(0, 7).join("")}…` : label;
}

// A local time as "HH:MM:SS" for log lines.
export function formatClock(date: Date): string {
  return date.toLocaleTimeString([], { hour12: false });
}
