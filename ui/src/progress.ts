// Per-folder download progress and an estimate of the time left.
import type { Folder, Transfer } from "./types";

export interface FolderProgress {
  done: number;
  total: number;
}

// Bytes done and planned of a folder's downloads: the node's per-folder figures when it sends
// them, else the sum over the folder's running downloads. Null when nothing downloads.
export function folderProgress(folder: Folder, transfers: Transfer[]): FolderProgress | null {
  if (folder.bytesPlanned && folder.bytesPlanned > 0) {
    return { done: Math.min(folder.bytesDone ?? 0, folder.bytesPlanned), total: folder.bytesPlanned };
  }
  const mine = transfers.filter(
    (t) => t.type === "download" && (t.folderId ? t.folderId === folder.id : t.folderLabel === folder.label),
  );
  if (mine.length === 0) return null;
  const total = mine.reduce((n, t) => n + (t.totalSize || 0), 0);
  const done = mine.reduce((n, t) => n + Math.min(t.transferred || 0, t.totalSize || 0), 0);
  return total > 0 ? { done, total } : null;
}

// A moving average of a byte rate over the figures of the last `windowMs`. Each figure is the
// bytes done so far at a time; only a change is a new sample (the node reports its figures every
// few seconds while the page renders more often), and fewer bytes than before start over.
export class RateAverage {
  private samples: { at: number; done: number }[] = [];

  constructor(private readonly windowMs = 30_000) {}

  add(at: number, done: number): void {
    const last = this.samples[this.samples.length - 1];
    if (last && done < last.done) this.samples = [];
    else if (last && done === last.done) return;
    else if (last && at <= last.at) {
      last.done = done;
      return;
    }
    this.samples.push({ at, done });
    while (this.samples.length > 2 && at - this.samples[0].at > this.windowMs) this.samples.shift();
  }

  // Bytes per second over the window; 0 until two samples exist.
  rate(): number {
    if (this.samples.length < 2) return 0;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const seconds = (last.at - first.at) / 1000;
    return seconds > 0 ? Math.max(0, (last.done - first.done) / seconds) : 0;
  }

  // Seconds left for `remaining` bytes; null while no rate is known, and once nothing has moved
  // for a whole window at `now` (a stalled download has no honest estimate).
  secondsLeft(remaining: number, now?: number): number | null {
    const last = this.samples[this.samples.length - 1];
    if (now !== undefined && last && now - last.at > this.windowMs) return null;
    const r = this.rate();
    return r > 0 ? remaining / r : null;
  }
}

const averages = new Map<string, RateAverage>();

// Time left of a folder's download, fed by every rendering with the latest figures.
export function estimateLeft(folderId: string, p: FolderProgress, now: number): number | null {
  let avg = averages.get(folderId);
  if (!avg) {
    avg = new RateAverage();
    averages.set(folderId, avg);
  }
  avg.add(now, p.done);
  return avg.secondsLeft(p.total - p.done, now);
}

// Where the node's configuration directory lies inside the folder, as a full path; null when the
// folder does not contain it.
export function configDirLocation(folder: Folder): string | null {
  if (!folder.containsConfigDir) return null;
  const rel = folder.configDirPath ?? "";
  if (rel === "") return folder.localPath;
  const base = folder.localPath.replace(/[\\/]+$/, "");
  return `${base}/${rel}`;
}

// "⬆ Up" of the folder picker: split at every slash or backslash, drop the last element, join
// with slashes; a single slash when nothing is left.
export function parentPath(path: string): string {
  const parts = path.split(/[\\/]/);
  parts.pop();
  const joined = parts.join("/");
  return joined === "" ? "/" : joined;
}
