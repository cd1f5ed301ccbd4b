// The dashboard's one store: what the live channel and the polls report, merged by the rules
// below. The reducers are pure functions of (state, message, now) so they can be tested alone.
import type { AppState, Folder, GlobalStats, LogEntry, PendingShare, Peer } from "./types";

export const SPEED_SAMPLES = 30;
export const MAX_LOGS = 100;
export const GRACE_MS = 10_000;

export type Connection = "disconnected" | "connecting" | "connected";

export interface SpeedSample {
  up: number;
  down: number;
}

export interface Stats extends GlobalStats {
  speedHistory: SpeedSample[];
}

export interface StoreState {
  deviceId: string;
  deviceName: string;
  peers: Peer[];
  folders: Folder[];
  pendingShares: PendingShare[];
  stats: Stats;
  connection: Connection;
  isAuthenticated: boolean;
  token: string;
  logs: LogEntry[];
  // Folders that have ever had a non-empty sharedWith (they show "Synced").
  everShared: Record<string, true>;
  // When a folder first arrived with an empty sharedWith after a non-empty one (ms).
  emptySharedSince: Record<string, number>;
  // When a folder first went missing from a state message (ms).
  missingSince: Record<string, number>;
}

export function initialState(token = ""): StoreState {
  return {
    deviceId: "",
    deviceName: "",
    peers: [],
    folders: [],
    pendingShares: [],
    stats: {
      totalUpload: 0,
      totalDownload: 0,
      currentRateUp: 0,
      currentRateDown: 0,
      activeTransfers: null,
      lastError: null,
      speedHistory: [],
    },
    connection: "disconnected",
    isAuthenticated: token !== "",
    token,
    logs: [],
    everShared: {},
    emptySharedSince: {},
    missingSince: {},
  };
}

const byId = <T extends { id: string }>(a: T, b: T) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

function hasShares(f: Folder | undefined): boolean {
  return !!f && !!f.sharedWith && Object.keys(f.sharedWith).length > 0;
}

// Structural equality of two JSON values.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => sameJson((a as any)[k], (b as any)[k]));
}

// Keeps the old record object where the new one has the same content, so unchanged items
// keep their identity (and their place and state on screen). Result sorted by id.
export function reconcile<T extends { id: string }>(old: T[], incoming: T[]): T[] {
  const previous = new Map(old.map((r) => [r.id, r]));
  return [...incoming]
    .map((r) => {
      const o = previous.get(r.id);
      return o && sameJson(o, r) ? o : r;
    })
    .sort(byId);
}

export function pushSpeed(history: SpeedSample[], up: number, down: number): SpeedSample[] {
  const next = [...history, { up: up || 0, down: down || 0 }];
  return next.length > SPEED_SAMPLES ? next.slice(next.length - SPEED_SAMPLES) : next;
}

// Merges the folders of a state message into the current list with the two grace rules.
export function mergeFolders(
  state: Pick<StoreState, "folders" | "emptySharedSince" | "missingSince" | "everShared">,
  incoming: Folder[],
  now: number,
): Pick<StoreState, "folders" | "emptySharedSince" | "missingSince" | "everShared"> {
  const previous = new Map(state.folders.map((f) => [f.id, f]));
  const emptySharedSince: Record<string, number> = {};
  const missingSince: Record<string, number> = {};
  const everShared = { ...state.everShared };
  const merged: Folder[] = [];
  const seen = new Set<string>();
  for (const f of incoming) {
    seen.add(f.id);
    const old = previous.get(f.id);
    let next = f;
    if (!hasShares(f) && hasShares(old)) {
      const since = state.emptySharedSince[f.id] ?? now;
      if (now - since < GRACE_MS) {
        emptySharedSince[f.id] = since;
        next = { ...f, sharedWith: old!.sharedWith };
      }
    }
    if (hasShares(next)) everShared[f.id] = true;
    merged.push(next);
  }
  for (const old of state.folders) {
    if (seen.has(old.id)) continue;
    const since = state.missingSince[old.id] ?? now;
    if (now - since < GRACE_MS) {
      missingSince[old.id] = since;
      merged.push(old);
    }
  }
  return { folders: reconcile(state.folders, merged), emptySharedSince, missingSince, everShared };
}

function withStats(state: StoreState, stats: GlobalStats | undefined | null): Stats {
  const s = stats ?? state.stats;
  return {
    ...initialState().stats,
    ...s,
    speedHistory: pushSpeed(state.stats.speedHistory, s.currentRateUp, s.currentRateDown),
  };
}

export function applyStateMessage(state: StoreState, doc: AppState, now: number): StoreState {
  const folders = mergeFolders(state, doc.folders ?? [], now);
  return {
    ...state,
    ...folders,
    deviceId: doc.deviceId ?? "",
    deviceName: doc.deviceName ?? "",
    peers: reconcile(state.peers, doc.peers ?? []),
    pendingShares:
      doc.pendingShares && doc.pendingShares.length > 0 ? doc.pendingShares : state.pendingShares,
    stats: withStats(state, doc.stats),
  };
}

export function applyStatsMessage(state: StoreState, stats: GlobalStats): StoreState {
  return { ...state, stats: withStats(state, stats) };
}

export function applyLogMessage(state: StoreState, entry: LogEntry): StoreState {
  return { ...state, logs: [entry, ...state.logs].slice(0, MAX_LOGS) };
}

// Applies one live message (its raw text); a message that does not parse is ignored.
export function applyLiveMessage(state: StoreState, text: string, now: number): StoreState {
  let msg: { type?: string; payload?: unknown };
  try {
    msg = JSON.parse(text);
  } catch (e) {
    console.warn("ignoring a live message that does not parse", e);
    return state;
  }
  if (!msg || typeof msg !== "object" || !msg.payload || typeof msg.payload !== "object") {
    console.warn("ignoring a live message without payload", text);
    return state;
  }
  switch (msg.type) {
    case "state":
      return applyStateMessage(state, msg.payload as AppState, now);
    case "stats":
      return applyStatsMessage(state, msg.payload as GlobalStats);
    case "log":
      return applyLogMessage(state, msg.payload as LogEntry);
    default:
      return state;
  }
}

// Folder list of the 10 s poll: replaces the list (and ends any grace).
export function applyFolderList(state: StoreState, folders: Folder[] | null): StoreState {
  const list = folders ?? [];
  const everShared = { ...state.everShared };
  for (const f of list) if (hasShares(f)) everShared[f.id] = true;
  return {
    ...state,
    folders: reconcile(state.folders, list),
    everShared,
    emptySharedSince: {},
    missingSince: {},
  };
}

type Listener = () => void;

export class Store {
  private state: StoreState;
  private listeners = new Set<Listener>();

  constructor(initial: StoreState) {
    this.state = initial;
  }

  get(): StoreState {
    return this.state;
  }

  update(fn: (s: StoreState) => StoreState): void {
    const next = fn(this.state);
    if (next === this.state) return;
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
}
