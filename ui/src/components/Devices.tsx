import { useState } from "preact/hooks";
import { api, refreshState } from "../app";
import { formatBytes } from "../format";
import { useStore } from "../hooks";
import { connectionText, deviceBadge, deviceKind } from "../peers";
import type { Peer } from "../types";
import { Icon } from "./icons";
import { PairingPanel } from "./PairingPanel";

function DeviceCard({ peer }: { peer: Peer }) {
  const [open, setOpen] = useState(false);
  const folders = useStore((s) => s.folders);
  const shared = peer.sharedFolders ?? [];
  const sizeOf = (id: string) => folders.find((f) => f.id === id)?.totalSize ?? 0;
  const connected = peer.status === "connected";

  async function remove() {
    if (!window.confirm("Terminate connection with this node?")) return;
    try {
      const res = await api(`/api/devices/${encodeURIComponent(peer.id)}`, { method: "DELETE" });
      if (!res.ok) console.error("removing the device failed", res.status, await res.text());
      else await refreshState();
    } catch (e) {
      console.error("removing the device failed", e);
    }
  }

  return (
    <article class="card device-card" aria-label={peer.name || peer.id}>
      <button class="device-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name={deviceKind(peer.name)} size={24} />
        <span class="grow">
          <strong>{peer.name || "Unknown Device"}</strong>
          <span class="small muted mono">{peer.id.slice(0, 16)}...</span>
        </span>
        {connected && <span class="badge">{deviceBadge(peer.connectionType)}</span>}
        <span class={`state ${connected ? "connected" : "offline"}`}>{connected ? "Online" : "Offline"}</span>
      </button>
      {open && (
        <dl class="device-details">
          <dt>Connection</dt>
          <dd>{connectionText(peer)}</dd>
          <dt>Address</dt>
          <dd class="mono">{peer.addresses?.[0] ?? "—"}</dd>
          <dt>Shared</dt>
          <dd>
            {shared.length} {shared.length === 1 ? "folder" : "folders"}
            <div class="tags">
              {shared.map((f) => (
                <span class="tag" key={f.folderId}>
                  {f.label} · {formatBytes(sizeOf(f.folderId))}
                </span>
              ))}
            </div>
          </dd>
          <dd class="end">
            <button class="btn danger" onClick={remove}>
              <Icon name="trash" size={14} /> Remove Device
            </button>
          </dd>
        </dl>
      )}
    </article>
  );
}

export function Devices() {
  const peers = useStore((s) => s.peers).filter((p) => p.isPaired);
  return (
    <div class="view devices">
      <PairingPanel />
      <h2>
        Connected Nodes <span class="badge">{peers.length} devices</span>
      </h2>
      {peers.length === 0 ? (
        <section class="card empty">
          <h3>No paired devices yet</h3>
          <p class="muted">Generate a signal above or enter a peer's code to connect</p>
        </section>
      ) : (
        <div class="device-list">
          {peers.map((p) => (
            <DeviceCard key={p.id} peer={p} />
          ))}
        </div>
      )}
    </div>
  );
}
