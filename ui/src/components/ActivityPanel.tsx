import { useState } from "preact/hooks";
import { apiJson } from "../app";
import { formatAge, formatEventSize } from "../format";
import { usePoll } from "../hooks";
import { fileName } from "../peers";
import type { ActiveTransferRow, SyncEvent } from "../types";
import { Icon, Spinner } from "./icons";

const ACTION_ICONS: Record<string, string> = {
  download: "down",
  upload: "up",
  delete: "trash",
  conflict: "conflict",
};

export function ActivityPanel({ onClose }: { onClose: () => void }) {
  const [events, setEvents] = useState<SyncEvent[] | null>(null);
  const [transfers, setTransfers] = useState<ActiveTransferRow[]>([]);
  usePoll(() => {
    Promise.all([
      apiJson<SyncEvent[] | null>("/api/sync/activity"),
      apiJson<ActiveTransferRow[] | null>("/api/sync/transfers"),
    ])
      .then(([a, t]) => {
        setEvents(a ?? []);
        setTransfers(t ?? []);
      })
      .catch((e) => console.error("loading activity failed", e));
  }, 3000);

  return (
    <aside class="panel activity" aria-label="Activity">
      <header class="panel-head">
        <h2>Activity</h2>
        <button class="icon-btn" aria-label="Close activity" onClick={onClose}>
          <Icon name="close" />
        </button>
      </header>
      {events === null ? (
        <Spinner />
      ) : (
        <>
          <h3>Active Transfers ({transfers.length})</h3>
          <ul class="list">
            {transfers.map((t) => (
              <li key={t.id}>
                <span>{fileName(t.relativePath)}</span>
                <span class="small muted">{Math.round(t.progress * 100)}%</span>
              </li>
            ))}
          </ul>
          <h3>History</h3>
          <ul class="list history">
            {events.slice(0, 50).map((e) => (
              <li key={e.id} class={e.success ? "" : "failed"}>
                <Icon name={ACTION_ICONS[e.action] ?? "about"} size={14} aria-label={e.action} />
                <span class="grow" title={e.relativePath}>
                  {fileName(e.relativePath)}
                </span>
                <span class="small muted">{formatEventSize(e.size)}</span>
                <span class="small muted">{formatAge(e.timestamp)}</span>
                {!e.success && (
                  <span class="badge error" title={e.errorMessage}>
                    failed
                  </span>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </aside>
  );
}
