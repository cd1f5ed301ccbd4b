// The running dashboard: its store, API calls with the stored token, and the live channel.
import { applyFolderList, applyLiveMessage, applyStateMessage, initialState, Store } from "./store";
import { load, save, TOKEN_KEY } from "./storage";
import type { AppState, Folder, PendingShare } from "./types";

export const VERSION = "v0.1.81";
export const store = new Store(initialState(load(TOKEN_KEY) ?? ""));

// Calls the node's API with the bearer token. Throws on network failure only.
export function api(path: string, init: RequestInit & { json?: unknown } = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  const token = store.get().token;
  if (token) headers.set("Authorization", `Bearer ${token}`);
  let body = init.body;
  if (init.json !== undefined) {
    headers.set("Content-Type", "application/json");
    body = JSON.stringify(init.json);
  }
  return fetch(path, { ...init, headers, body });
}

// GET (or another call) whose answer must be 2xx JSON; otherwise throws with the answer text.
export async function apiJson<T>(path: string, init: RequestInit & { json?: unknown } = {}): Promise<T> {
  const res = await api(path, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`${init.method ?? "GET"} ${path}: ${res.status} ${text.trim()}`);
  return (text ? JSON.parse(text) : null) as T;
}

// The `error` text of a JSON-shaped error answer, else null.
export async function errorText(res: Response): Promise<string | null> {
  try {
    const body = JSON.parse(await res.text());
    return body && typeof body.error === "string" ? body.error : null;
  } catch {
    return null;
  }
}

const RECONNECT_MS = 2000;
let socket: WebSocket | null = null;
let reconnectTimer: number | undefined;

export function openLive(): void {
  closeLive();
  const s = store.get();
  if (!s.isAuthenticated) return;
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const url = `${scheme}//${location.host}/ws?token=${encodeURIComponent(s.token)}`;
  store.update((st) => ({ ...st, connection: "connecting" }));
  const ws = new WebSocket(url);
  socket = ws;
  ws.onopen = () => {
    if (socket === ws) store.update((st) => ({ ...st, connection: "connected" }));
  };
  ws.onmessage = (ev) => {
    if (socket === ws && typeof ev.data === "string") {
      const text = ev.data;
      store.update((st) => applyLiveMessage(st, text, Date.now()));
    }
  };
  ws.onerror = () => ws.close();
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    store.update((st) => ({ ...st, connection: "disconnected" }));
    if (store.get().isAuthenticated) reconnectTimer = window.setTimeout(openLive, RECONNECT_MS);
  };
}

export function closeLive(): void {
  window.clearTimeout(reconnectTimer);
  const ws = socket;
  socket = null;
  if (ws) ws.close();
}

// Fills the store from a state document answer, so the views do not wait for the first live
// message (the node sends one only when something changed).
async function seedState(res: Response): Promise<void> {
  try {
    const doc = (await res.json()) as AppState;
    if (doc && typeof doc === "object") store.update((s) => applyStateMessage(s, doc, Date.now()));
  } catch (e) {
    console.warn("the state document did not parse", e);
  }
}

// Reloads the state document after a change made here that the node reports only with its next
// state message (pairing, removing a device), so the views show it at once.
export async function refreshState(): Promise<void> {
  try {
    const res = await api("/api/state");
    if (res.ok) await seedState(res);
  } catch (e) {
    console.warn("loading the state failed", e);
  }
}

export function login(token: string): void {
  save(TOKEN_KEY, token);
  store.update((s) => ({ ...s, token, isAuthenticated: true }));
  openLive();
  api("/api/state")
    .then((res) => (res.ok ? seedState(res) : undefined))
    .catch((e) => console.warn("loading the state failed", e));
}

export function logout(): void {
  save(TOKEN_KEY, null);
  closeLive();
  store.update((s) => ({ ...s, token: "", isAuthenticated: false, connection: "disconnected", logs: [] }));
}

// The start-up token check: 401 logs out; success or a network failure opens the live channel.
export async function checkToken(): Promise<void> {
  try {
    const res = await api("/api/state");
    if (res.status === 401) {
      logout();
      return;
    }
    if (!res.ok) return;
    await seedState(res);
  } catch {
    // The node may be starting; the live channel keeps trying.
  }
  openLive();
}

// The sidebar's poll: the folder list, then the pending offers.
export async function reloadLists(): Promise<void> {
  try {
    const folders = await apiJson<Folder[] | null>("/api/folders/list");
    store.update((s) => applyFolderList(s, folders));
    const pending = await apiJson<PendingShare[] | null>("/api/folders/pending");
    store.update((s) => ({ ...s, pendingShares: pending ?? [] }));
  } catch (e) {
    console.error("reloading folders failed", e);
  }
}

// Copies text to the clipboard; falls back to a hidden text area where the clipboard interface
// is not available (plain http from another machine).
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the copy command
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

// Headless: the page is reached through another host name than the node's own machine.
export function isHeadless(): boolean {
  return location.hostname !== "localhost" && location.hostname !== "127.0.0.1";
}
