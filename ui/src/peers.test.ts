import { describe, expect, it } from "vitest";
import { shortcutFor } from "./keys";
import { cardState, connectionBadge, connectionText, deviceBadge, deviceKind, ratesOf, sessionPercent, transfersOf } from "./peers";
import type { Peer, Transfer } from "./types";

const peer = (id: string, status = "connected", extra: Partial<Peer> = {}): Peer => ({
  id,
  name: `name-${id}`,
  addresses: ["10.0.0.2:50051"],
  status,
  connectionType: "direct",
  lastSeen: "",
  isPaired: true,
  sharedFolders: [],
  ...extra,
});
const transfer = (extra: Partial<Transfer>): Transfer => ({
  id: "t",
  type: "download",
  path: "a/b.txt",
  folderLabel: "Docs",
  folderId: "f",
  peerId: "",
  peerName: "",
  totalSize: 100,
  transferred: 50,
  status: "active",
  startTime: "",
  ...extra,
});

describe("transfers on peer cards", () => {
  const a = peer("a");
  const b = peer("b");
  it.each([
    ["by peer id", [a, b], transfer({ peerId: "b" }), "b"],
    ["by peer name", [a, b], transfer({ peerName: "name-a" }), "a"],
    ["to the only connected peer", [a, peer("b", "offline")], transfer({}), "a"],
    ["to nobody with two connected peers", [a, b], transfer({}), null],
  ])("matched %s", (_n, peers, t, want) => {
    const owners = peers.filter((p) => transfersOf(p, peers, [t]).length > 0).map((p) => p.id);
    expect(owners).toEqual(want ? [want] : []);
  });

  it("shows the global rates on the peer whose transfers go that way", () => {
    const peers = [a, b];
    const ts = [transfer({ peerId: "a", type: "upload" })];
    expect(ratesOf(a, peers, ts, 10, 20)).toEqual({ up: 10, down: 0 });
    expect(ratesOf(b, peers, ts, 10, 20)).toEqual({ up: 0, down: 0 });
  });

  it.each([
    ["with transfers", peer("a"), [transfer({})], { up: 0, down: 0 }, "syncing"],
    ["with a rate", peer("a"), [], { up: 1, down: 0 }, "syncing"],
    ["connected", peer("a"), [], { up: 0, down: 0 }, "connected"],
    ["offline", peer("a", "offline"), [], { up: 0, down: 0 }, "offline"],
  ])("card state %s", (_n, p, ts, rates, want) => expect(cardState(p, ts, rates)).toBe(want));

  it("combines several transfers into the session percentage", () => {
    expect(sessionPercent([transfer({}), transfer({ totalSize: 300, transferred: 300 })])).toBe(88);
    expect(sessionPercent([])).toBe(0);
  });
});

describe("connection texts", () => {
  it.each([
    ["direct", "DIRECT", "LAN", "Direct"],
    ["relay", "RELAY", "Relay", "Relay"],
    ["holepunch", "NAT", "UDP NAT", "UDP Punch"],
    ["incoming", "INCOMING", "incoming", "Incoming"],
    ["quic", "?", "quic", "quic"],
  ])("%s", (type, card, badge, text) => {
    expect([connectionBadge(type), deviceBadge(type), connectionText(peer("a", "connected", { connectionType: type }))]).toEqual([card, badge, text]);
  });

  it.each([
    ["connected", "Connected"],
    ["offline", "Offline"],
  ])("no type while %s", (status, want) => expect(connectionText(peer("a", status, { connectionType: "" }))).toBe(want));

  it.each([
    ["Pixel Phone", "phone"],
    ["my-android", "phone"],
    ["Mobile 2", "phone"],
    ["home NAS", "server"],
    ["intel-nuc", "server"],
    ["Build Server", "server"],
    ["Laptop", "computer"],
    ["", "computer"],
  ])("device %s is a %s", (name, want) => expect(deviceKind(name)).toBe(want));
});

describe("keyboard shortcuts", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
  });
  const el = (tagName: string, type = "") => ({ tagName, type }) as unknown as Element;
  it.each([
    ["d on the page", key("d"), null, "dashboard"],
    ["S on the page", key("S"), null, "settings"],
    ["a on a button", key("a"), el("BUTTON"), "about"],
    ["p on a check box", key("p"), el("INPUT", "checkbox"), "pair"],
    ["d in a text field", key("d"), el("INPUT", "text"), null],
    ["d in a password field", key("d"), el("INPUT", "password"), null],
    ["Ctrl+d", key("d", { ctrlKey: true }), null, null],
    ["x", key("x"), null, null],
    ["Escape in a text field", key("Escape"), el("INPUT", "text"), "escape"],
  ])("%s", (_n, e, focused, want) => expect(shortcutFor(e, focused)).toBe(want));
});
