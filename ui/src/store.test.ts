import { describe, expect, it, vi } from "vitest";
import {
  applyFolderList,
  applyLiveMessage,
  applyLogMessage,
  applyStateMessage,
  GRACE_MS,
  initialState,
  mergeFolders,
  pushSpeed,
  SPEED_SAMPLES,
  type StoreState,
} from "./store";
import type { AppState, Folder, GlobalStats, PendingShare } from "./types";

const folder = (id: string, sharedWith: Record<string, boolean> = {}, extra: Partial<Folder> = {}): Folder => ({
  id,
  label: `label-${id}`,
  localPath: `/data/${id}`,
  sharedWith,
  fileCount: 1,
  totalSize: 10,
  ...extra,
});

const stats = (up = 0, down = 0): GlobalStats => ({
  totalUpload: 0,
  totalDownload: 0,
  currentRateUp: up,
  currentRateDown: down,
  activeTransfers: null,
  lastError: null,
});

const doc = (folders: Folder[] | null, extra: Partial<AppState> = {}): AppState => ({
  deviceId: "dev",
  deviceName: "Laptop",
  peers: [],
  folders,
  stats: stats(),
  ...extra,
});

const offer: PendingShare = {
  remoteFolderId: "r1",
  peerId: "p1",
  peerName: "Desk",
  folderLabel: "Photos",
  fileCount: 3,
  totalSize: 100,
};

describe("speed samples", () => {
  it("keeps the last 30 samples; the 31st drops the oldest", () => {
    let h = [] as { up: number; down: number }[];
    for (let i = 1; i <= SPEED_SAMPLES + 1; i++) h = pushSpeed(h, i, -i);
    expect(h).toHaveLength(SPEED_SAMPLES);
    expect(h[0]).toEqual({ up: 2, down: -2 });
    expect(h[SPEED_SAMPLES - 1]).toEqual({ up: 31, down: -31 });
  });

  it.each([
    ["state", (s: StoreState) => applyStateMessage(s, doc([], { stats: stats(5, 7) }), 0)],
    ["stats", (s: StoreState) => applyLiveMessage(s, JSON.stringify({ type: "stats", payload: stats(5, 7) }), 0)],
  ])("a %s message appends its rates and keeps the history", (_name, apply) => {
    const before = { ...initialState(), stats: { ...initialState().stats, speedHistory: [{ up: 1, down: 1 }] } };
    const after = apply(before);
    expect(after.stats.speedHistory).toEqual([
      { up: 1, down: 1 },
      { up: 5, down: 7 },
    ]);
    expect(after.stats.currentRateDown).toBe(7);
  });
});

describe("folder merge", () => {
  const base = () => initialState();

  // Each case: the folders before, the messages (folders, at ms), and the ids with their
  // sharedWith keys expected after the last message.
  const cases: {
    name: string;
    start: Folder[];
    steps: { folders: Folder[]; at: number }[];
    want: [string, string[]][];
  }[] = [
    {
      name: "a folder arriving with an empty sharedWith keeps the old one within 10 s",
      start: [folder("a", { p1: true })],
      steps: [
        { folders: [folder("a")], at: 1000 },
        { folders: [folder("a")], at: 1000 + GRACE_MS - 1 },
      ],
      want: [["a", ["p1"]]],
    },
    {
      name: "the empty sharedWith is taken 10 s after the first such message",
      start: [folder("a", { p1: true })],
      steps: [
        { folders: [folder("a")], at: 1000 },
        { folders: [folder("a")], at: 1000 + GRACE_MS },
      ],
      want: [["a", []]],
    },
    {
      name: "a non-empty sharedWith ends the grace at once",
      start: [folder("a", { p1: true })],
      steps: [
        { folders: [folder("a")], at: 1000 },
        { folders: [folder("a", { p2: true })], at: 2000 },
        { folders: [folder("a")], at: 2000 + GRACE_MS - 1 },
      ],
      want: [["a", ["p2"]]],
    },
    {
      name: "a missing folder stays within 10 s",
      start: [folder("a"), folder("b")],
      steps: [
        { folders: [folder("b")], at: 0 },
        { folders: [folder("b")], at: GRACE_MS - 1 },
      ],
      want: [
        ["a", []],
        ["b", []],
      ],
    },
    {
      name: "a missing folder leaves after 10 s",
      start: [folder("a"), folder("b")],
      steps: [
        { folders: [folder("b")], at: 0 },
        { folders: [folder("b")], at: GRACE_MS },
      ],
      want: [["b", []]],
    },
    {
      name: "folders come sorted by id",
      start: [],
      steps: [{ folders: [folder("c"), folder("a"), folder("b")], at: 0 }],
      want: [
        ["a", []],
        ["b", []],
        ["c", []],
      ],
    },
  ];

  it.each(cases)("$name", ({ start, steps, want }) => {
    let s = { ...base(), folders: start };
    for (const step of steps) s = applyStateMessage(s, doc(step.folders), step.at);
    expect(s.folders.map((f) => [f.id, Object.keys(f.sharedWith ?? {})])).toEqual(want);
  });

  it("keeps unchanged records as the same objects", () => {
    const a = folder("a");
    const s = mergeFolders({ ...base(), folders: [a, folder("b")] }, [folder("a"), folder("b", {}, { fileCount: 2 })], 0);
    expect(s.folders[0]).toBe(a);
    expect(s.folders[1].fileCount).toBe(2);
  });

  it("marks a folder synced once it has had a share", () => {
    let s = applyStateMessage(base(), doc([folder("a", { p: true })]), 0);
    s = applyStateMessage(s, doc([folder("a")]), GRACE_MS * 2);
    expect(s.everShared).toEqual({ a: true });
  });

  it("a null folder list counts as empty", () => {
    expect(applyStateMessage(base(), doc(null), 0).folders).toEqual([]);
  });

  it("the folder-list poll replaces the list and ends the grace", () => {
    let s = applyStateMessage({ ...base(), folders: [folder("a"), folder("b")] }, doc([folder("b")]), 0);
    expect(s.folders).toHaveLength(2);
    s = applyFolderList(s, [folder("b")]);
    expect(s.folders.map((f) => f.id)).toEqual(["b"]);
  });
});

describe("state message", () => {
  it.each([
    ["absent", undefined, [offer]],
    ["null", null, [offer]],
    ["empty", [], [offer]],
    ["non-empty", [{ ...offer, folderLabel: "Music" }], [{ ...offer, folderLabel: "Music" }]],
  ])("pendingShares %s in the message", (_name, pending, want) => {
    const s = applyStateMessage({ ...initialState(), pendingShares: [offer] }, doc([], { pendingShares: pending }), 0);
    expect(s.pendingShares).toEqual(want);
  });

  it("sets the device and sorts peers by id", () => {
    const peer = (id: string) => ({ id, name: id, addresses: [], status: "connected", connectionType: "direct", lastSeen: "", isPaired: true, sharedFolders: [] });
    const s = applyStateMessage(initialState(), doc([], { peers: [peer("z"), peer("m")] }), 0);
    expect(s.deviceName).toBe("Laptop");
    expect(s.peers.map((p) => p.id)).toEqual(["m", "z"]);
  });
});

describe("live messages", () => {
  it.each(["not json", "{}", '{"type":"state"}', '{"type":"unknown","payload":{}}', "null"])("ignores %s", (text) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const s = initialState();
    expect(applyLiveMessage(s, text, 0)).toBe(s);
    warn.mockRestore();
  });

  it("puts log entries first and keeps the 100 newest", () => {
    let s = initialState();
    for (let i = 0; i < 105; i++) s = applyLogMessage(s, { timestamp: "", level: "INFO", message: `m${i}`, category: "API" });
    expect(s.logs).toHaveLength(100);
    expect(s.logs[0].message).toBe("m104");
    expect(s.logs[99].message).toBe("m5");
  });
});
