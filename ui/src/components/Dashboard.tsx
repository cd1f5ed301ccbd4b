import { formatBytes, formatRate, tagLabel } from "../format";
import { useStore } from "../hooks";
import {
  cardState,
  connectionBadge,
  deviceKind,
  fileName,
  ratesOf,
  sessionPercent,
  transferProgress,
  transfersOf,
} from "../peers";
import type { PendingShare, Peer, Transfer } from "../types";
import { Icon } from "./icons";
import { SpeedChart } from "./SpeedChart";

interface Props {
  onAccept: (offer: PendingShare) => void;
  onToggleActivity: () => void;
  onAddPeer: () => void;
  activityOpen: boolean;
}

export function TransferRow({ t }: { t: Transfer }) {
  const pct = t.totalSize > 0 ? Math.round((Math.min(t.transferred, t.totalSize) / t.totalSize) * 100) : 0;
  return (
    <li class="transfer">
      <span class="transfer-name">
        <Icon name={t.type === "upload" ? "up" : "down"} size={14} aria-label={t.type} />
        <span title={t.path}>{fileName(t.path)}</span>
      </span>
      <span class="small muted">{transferProgress(t, formatBytes)}</span>
      <div class="bar" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${pct}%` }} />
      </div>
    </li>
  );
}

function PeerCard({ peer, onAccept }: { peer: Peer; onAccept: (o: PendingShare) => void }) {
  const peers = useStore((s) => s.peers);
  const stats = useStore((s) => s.stats);
  const pending = useStore((s) => s.pendingShares);
  const all = stats.activeTransfers ?? [];
  const mine = transfersOf(peer, peers, all);
  const rates = ratesOf(peer, peers, all, stats.currentRateUp, stats.currentRateDown);
  const state = cardState(peer, mine, rates);
  const offers = pending.filter((o) => o.peerId === peer.id);
  const shared = peer.sharedFolders ?? [];
  return (
    <article class={`card peer-card ${state}`} aria-label={peer.name || peer.id}>
      <header class="peer-head">
        <Icon name={deviceKind(peer.name)} size={28} />
        <div class="grow">
          <h3>{peer.name || "Unknown Device"}</h3>
          <span class={`state ${state}`}>{state.toUpperCase()}</span>
          {peer.status === "connected" && <span class="badge">{connectionBadge(peer.connectionType)}</span>}
        </div>
        <div class="rates small">
          <span>↑ {formatRate(rates.up)}</span>
          <span>↓ {formatRate(rates.down)}</span>
        </div>
      </header>
      {offers.length > 0 && (
        <ul class="offers">
          {offers.map((o) => (
            <li key={o.remoteFolderId} class="offer">
              <span>
                <Icon name="folder" size={14} /> {o.folderLabel}
              </span>
              <button class="btn small primary" onClick={() => onAccept(o)}>
                Accept
              </button>
            </li>
          ))}
        </ul>
      )}
      {mine.length > 0 && (
        <ul class="transfers">
          {mine.map((t) => (
            <TransferRow key={t.id} t={t} />
          ))}
        </ul>
      )}
      {mine.length > 1 && (
        <div class="session">
          <span class="small">Total Session</span>
          <div class="bar" role="progressbar" aria-valuenow={sessionPercent(mine)} aria-valuemin={0} aria-valuemax={100}>
            <span style={{ width: `${sessionPercent(mine)}%` }} />
          </div>
          <span class="small muted">{sessionPercent(mine)}%</span>
        </div>
      )}
      {shared.length > 0 && (
        <div class="tags">
          {shared.slice(0, 3).map((f) => (
            <span class="tag" key={f.folderId} title={f.label}>
              {tagLabel(f.label)}
            </span>
          ))}
          {shared.length > 3 && <span class="tag">+{shared.length - 3}</span>}
        </div>
      )}
    </article>
  );
}

export function PendingList({ onAccept }: { onAccept: (o: PendingShare) => void }) {
  const pending = useStore((s) => s.pendingShares);
  return (
    <section class="card pending" aria-label="Pending Shares">
      <h2>
        Pending Shares <span class="badge">{pending.length}</span>
      </h2>
      {pending.length === 0 ? (
        <p class="muted">No pending invites</p>
      ) : (
        <ul>
          {pending.map((o) => (
            <li key={`${o.peerId}/${o.remoteFolderId}`} class="offer">
              <div>
                <strong>{o.folderLabel}</strong>
                <div class="small muted">
                  from {o.peerName} • {o.fileCount} files • {formatBytes(o.totalSize)}
                </div>
              </div>
              <button class="btn small primary" onClick={() => onAccept(o)}>
                Accept
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function Dashboard(props: Props) {
  const deviceName = useStore((s) => s.deviceName);
  const peers = useStore((s) => s.peers);
  const stats = useStore((s) => s.stats);
  return (
    <div class="view dashboard">
      <section class="card local-node">
        <div class="grow">
          <h2>{deviceName || "This Device"}</h2>
          <span class="badge accent">Local Node</span>
        </div>
        <div class="rates">
          <span>
            <Icon name="up" size={14} /> {formatRate(stats.currentRateUp)}
          </span>
          <span>
            <Icon name="down" size={14} /> {formatRate(stats.currentRateDown)}
          </span>
        </div>
        <SpeedChart history={stats.speedHistory} />
      </section>
      {peers.length === 0 ? (
        <section class="card empty">
          <h2>No Peers Connected</h2>
          <p class="muted">Add a device to start syncing</p>
        </section>
      ) : (
        <div class="peer-grid">
          {peers.map((p) => (
            <PeerCard key={p.id} peer={p} onAccept={props.onAccept} />
          ))}
        </div>
      )}
      <PendingList onAccept={props.onAccept} />
      <div class="fab-row">
        <button class="fab" aria-pressed={props.activityOpen} onClick={props.onToggleActivity}>
          <Icon name="activity" /> Activity
        </button>
        <button class="fab primary" onClick={props.onAddPeer}>
          <Icon name="plus" /> Add Peer
        </button>
      </div>
    </div>
  );
}
