// Filtering, counting and copying the log entries of the log bar.
import type { LogEntry } from "./types";

export const LOG_FILTERS = ["ALL", "ERROR", "WARN", "INFO", "DEBUG"] as const;
export type LogFilter = (typeof LOG_FILTERS)[number];

export function isLogFilter(v: string | null): v is LogFilter {
  return v !== null && (LOG_FILTERS as readonly string[]).includes(v);
}

export function filterLogs(logs: LogEntry[], filter: LogFilter): LogEntry[] {
  return filter === "ALL" ? logs : logs.filter((l) => (l.level || "").toUpperCase() === filter);
}

export function countLevel(logs: LogEntry[], level: string): number {
  return logs.filter((l) => (l.level || "").toUpperCase() === level).length;
}

export function logTime(entry: LogEntry): string {
  const d = new Date(entry.timestamp);
  return Number.isNaN(d.getTime()) ? entry.timestamp : d.toLocaleTimeString([], { hour12: false });
}

// One line of "Copy": "[time] [LEVEL] [CATEGORY] message".
export function logLine(entry: LogEntry): string {
  return `[${logTime(entry)}] [${entry.level}] [${entry.category}] ${entry.message}`;
}

// The collapsed bar's preview of the newest entry: its first 80 characters.
export function preview(entry: LogEntry | undefined): string {
  if (!entry) return "No logs yet";
  return entry.message.length > 80 ? `${entry.message.slice(0, 80)}...` : entry.message;
}

// The text of an empty filtered list: "No error logs to display", "No logs to display".
export function emptyText(filter: LogFilter): string {
  return filter === "ALL" ? "No  logs to display" : `No ${filter.toLowerCase()} logs to display`;
}
