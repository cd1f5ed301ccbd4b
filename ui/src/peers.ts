// How peers, their transfers and their connections are shown.
import type { Peer, Transfer } from "./types";

export type CardState = "syncing" | "connected" | "offline";
export type DeviceKind = "phone" | "server" | "computer";

// Transfers of a peer: matched by peerId, else by peerName, else (exactly one peer connected)
// every transfer goes to that peer.
export function transfersOf(peer: Peer, peers: Peer[], transfers: Transfer[]): Transfer[] {
  const connected = peers.filter((p) => p.status === "connected");
  return transfers.filter((t) => {
    if (t.peerId) return t.peerId === peer.id;
    if (t.peerName) return t.peerName === peer.name;
    return connected.length === 1 && connected[0].id === peer.id;
  });
}

// The global rates shown on a card: on the peer whose transfers go that way, or on the only
// connected peer.
export function ratesOf(
  peer: Peer,
  peers: Peer[],
  transfers: Transfer[],
  rateUp: number,
  rateDown: number,
): { up: number; down: number } {
  const mine = transfersOf(peer, peers, transfers);
  const connected = peers.filter((p) => p.status === "connected");
  const only = connected.length === 1 && connected[0].id === peer.id;
  const up = mine.some((t) => t.type === "upload") || (only && transfers.length === 0) ? rateUp : 0;
  const down = mine.some((t) => t.type === "download") || (only && transfers.length === 0) ? rateDown : 0;
  return { up, down };
}

export function cardState(peer: Peer, mine: Transfer[], rates: { up: number; down: number }): CardState {
  if (mine.length > 0 || rates.up > 0 || rates.down > 0) return "syncing";
  return peer.status === "connected" ? "connected" : "offline";
}

export function connectionBadge(type: string): string {
  switch (type) {
    case "direct":
      return "DIRECT";
    case "relay":
      return "RELAY";
    case "holepunch":
      return "NAT";
    case "incoming":
      return "INCOMING";
    default:
      return "?";
  }
}

// Badge on a Devices card while connected.
export function deviceBadge(type: string): string {
  switch (type) {
    case "holepunch":
      return "UDP NAT";
    case "direct":
      return "LAN";
    case "relay":
      return "Relay";
    default:
      return type;
  }
}

// "Connection" line of an expanded Devices card.
export function connectionText(peer: Peer): string {
  switch (peer.connectionType) {
    case "direct":
      return "Direct";
    case "holepunch":
      return "UDP Punch";
    case "relay":
      return "Relay";
    case "incoming":
      return "Incoming";
    case "":
    case undefined:
      return peer.status === "connected" ? "Connected" : "Offline";
    default:
      return peer.connectionType;
  }
}

export function deviceKind(name: string): DeviceKind {
  const n = (name || "").toLowerCase();
  if (["phone", "mobile", "android"].some((w) => n.includes(w))) return "phone";
  if (["server", "nuc", "nas"].some((w) => n.includes(w))) return "server";
  return "computer";
}

// Progress text of a transfer row.
export function transferProgress(t: Transfer, size: (n: number) => string): string {
  if (t.status === "verifying") return "VERIFYING";
  if (t.status === "analyzing") return "ANALYZING";
  return `${size(t.transferred)} / ${size(t.totalSize)}`;
}

// Combined percentage of several transfers (the "Total Session" bar).
export function sessionPercent(transfers: Transfer[]): number {
  const total = transfers.reduce((n, t) => n + (t.totalSize || 0), 0);
  const done = transfers.reduce((n, t) => n + Math.min(t.transferred || 0, t.totalSize || 0), 0);
  return total > 0 ? Math.round((done / total) * 100) : 0;
}

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}
