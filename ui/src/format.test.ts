import { describe, expect, it } from "vitest";
import { formatAge, formatBytes, formatCountdown, formatDuration, formatEventSize, tagLabel } from "./format";
import { countLevel, emptyText, filterLogs, logLine, preview } from "./logs";
import { configDirLocation, estimateLeft, folderProgress, parentPath, RateAverage } from "./progress";
import type { Folder, Transfer } from "./types";

describe("sizes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [1.25 * 1024 ** 3, "1.3 GB"],
    [2 * 1024 ** 4, "2.0 TB"],
    [3 * 1024 ** 5, "3072.0 TB"],
  ])("formatBytes(%d) = %s", (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [3 * 1024 ** 3, "3072.0 MB"],
  ])("history size %d = %s", (n, want) => expect(formatEventSize(n)).toBe(want));
});

describe("ages and durations", () => {
  const now = Date.UTC(2026, 0, 1, 12, 0, 0);
  const at = (secondsAgo: number) => now / 1000 - secondsAgo;
  it.each([
    [0, "just now"],
    [59, "just now"],
    [60, "1m ago"],
    [3599, "59m ago"],
  ])("%d s ago = %s", (ago, want) => expect(formatAge(at(ago), now)).toBe(want));

  it("an hour or more shows the local time", () => {
    const d = new Date((now / 1000 - 3600) * 1000);
    const want = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
    expect(formatAge(at(3600), now)).toBe(want);
  });

  it.each([
    [300, "5:00"],
    [65, "1:05"],
    [0, "0:00"],
    [-3, "0:00"],
  ])("countdown %d = %s", (s, want) => expect(formatCountdown(s)).toBe(want));

  it.each([
    [45, "45s"],
    [200, "3m 20s"],
    [7500, "2h 5m"],
  ])("duration %d = %s", (s, want) => expect(formatDuration(s)).toBe(want));
});

describe("folder tags", () => {
  it.each([
    ["Photos", "Photos"],
    ["12345678", "12345678"],
    ["Documents", "Documen…"],
  ])("%s → %s", (label, want) => expect(tagLabel(label)).toBe(want));
});

describe("log bar", () => {
  const e = (level: string, message = "m") => ({ timestamp: "2026-01-01T10:00:00Z", level, message, category: "SYNC" });
  const logs = [e("ERROR"), e("WARN"), e("INFO"), e("ERROR"), e("DEBUG")];
  it.each([
    ["ALL", 5],
    ["ERROR", 2],
    ["WARN", 1],
    ["INFO", 1],
    ["DEBUG", 1],
  ] as const)("filter %s shows %d", (f, n) => expect(filterLogs(logs, f)).toHaveLength(n));

  it("counts errors and warnings", () => {
    expect([countLevel(logs, "ERROR"), countLevel(logs, "WARN")]).toEqual([2, 1]);
  });

  it("copies one line per entry with time, level and category in brackets", () => {
    expect(logLine(e("INFO", "hello"))).toMatch(/^\[\d{2}:\d{2}:\d{2}\] \[INFO\] \[SYNC\] hello$/);
  });

  it.each([
    [undefined, "No logs yet"],
    [e("INFO", "short"), "short"],
    [e("INFO", "x".repeat(81)), `${"x".repeat(80)}...`],
  ])("preview", (entry, want) => expect(preview(entry)).toBe(want));

  it.each([
    ["ALL", "No  logs to display"],
    ["ERROR", "No error logs to display"],
  ] as const)("empty text for %s", (f, want) => expect(emptyText(f)).toBe(want));
});

describe("folder picker", () => {
  it.each([
    ["/home/user/docs", "/home/user"],
    ["/home", "/"],
    ["/", "/"],
    ["C:\\Users\\me", "C:/Users"],
    ["relative", "/"],
  ])("up from %s is %s", (p, want) => expect(parentPath(p)).toBe(want));
});

describe("folder progress", () => {
  const f: Folder = { id: "f", label: "Docs", localPath: "/d", sharedWith: {}, fileCount: 0, totalSize: 0 };
  const t = (extra: Partial<Transfer>): Transfer => ({
    id: "t",
    type: "download",
    path: "a",
    folderLabel: "Docs",
    folderId: "f",
    peerId: "p",
    peerName: "P",
    totalSize: 100,
    transferred: 40,
    status: "active",
    startTime: "",
    ...extra,
  });

  it.each([
    ["no transfers", f, [], null],
    ["uploads only", f, [t({ type: "upload" })], null],
    ["another folder", f, [t({ folderId: "g" })], null],
    ["two downloads", f, [t({}), t({ id: "u", totalSize: 300, transferred: 300 })], { done: 340, total: 400 }],
    ["node's figures win", { ...f, bytesPlanned: 1000, bytesDone: 250 }, [t({})], { done: 250, total: 1000 }],
  ])("%s", (_n, folder, transfers, want) => expect(folderProgress(folder, transfers as Transfer[])).toEqual(want));

  it("estimates time left from the average rate of the window", () => {
    const avg = new RateAverage(10_000);
    avg.add(0, 0);
    expect(avg.secondsLeft(100)).toBeNull();
    avg.add(1000, 100);
    avg.add(2000, 300);
    expect(avg.rate()).toBe(150);
    expect(avg.secondsLeft(300)).toBe(2);
    avg.add(20_000, 3000);
    expect(avg.rate()).toBeCloseTo((3000 - 300) / 18, 5);
    avg.add(21_000, 10);
    expect(avg.rate()).toBe(0);
  });

  it("takes only changed figures as samples and gives no estimate for a stalled download", () => {
    const avg = new RateAverage(30_000);
    // The node reports every 5 s; the page renders every second in between.
    for (let t = 0; t <= 10_000; t += 1000) avg.add(t, t < 5000 ? 0 : t < 10_000 ? 500 : 1000);
    expect(avg.rate()).toBe(100); // 1000 bytes over the 10 s between the first and last report
    expect(avg.secondsLeft(2000, 12_000)).toBe(20);
    expect(avg.secondsLeft(2000, 40_000)).toBe(20); // within a window of the last change
    expect(avg.secondsLeft(2000, 40_001)).toBeNull();
    avg.add(45_000, 4000); // moving again: the window now spans 10 s .. 45 s
    expect(avg.rate()).toBeCloseTo(3000 / 35, 5);
  });

  it("estimates a folder's time left from the node's figures as they arrive", () => {
    const folder = (done: number): Folder => ({ ...f, id: "eta", bytesPlanned: 10_000, bytesDone: done });
    const seen = [
      [0, 0],
      [5000, 2000],
      [10_000, 4000],
      [11_000, 4000],
    ].map(([at, done]) => estimateLeft("eta", folderProgress(folder(done), [])!, at));
    expect(seen).toEqual([null, 20, 15, 15]); // 400 B/s: 8000 B left, then 6000 B
    // A new sync of the folder starts its average again.
    expect(estimateLeft("eta", folderProgress(folder(100), [])!, 12_000)).toBeNull();
  });
});

describe("configuration directory inside a folder", () => {
  const f: Folder = { id: "f", label: "Home", localPath: "/home/me", sharedWith: {}, fileCount: 0, totalSize: 0 };
  it.each([
    ["not contained", f, null],
    ["flag false", { ...f, containsConfigDir: false, configDirPath: ".lorvane" }, null],
    ["below the folder", { ...f, containsConfigDir: true, configDirPath: ".lorvane" }, "/home/me/.lorvane"],
    ["deeper, folder path with a slash", { ...f, localPath: "/home/me/", containsConfigDir: true, configDirPath: "a/b" }, "/home/me/a/b"],
    ["the folder itself", { ...f, containsConfigDir: true, configDirPath: "" }, "/home/me"],
    ["in the root", { ...f, localPath: "/", containsConfigDir: true, configDirPath: "cfg" }, "/cfg"],
  ])("%s", (_n, folder, want) => expect(configDirLocation(folder as Folder)).toBe(want));
});
