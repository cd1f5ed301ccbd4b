import { logout, reloadLists, VERSION } from "../app";
import { formatBytes, formatDuration } from "../format";
import { usePoll, useStore } from "../hooks";
import { configDirLocation, estimateLeft, folderProgress } from "../progress";
import type { Folder } from "../types";
import logo from "../icon.svg";
import { Icon, Spinner } from "./icons";

export type View = "dashboard" | "devices" | "conflicts" | "settings" | "about";

const NAV: { view: View; label: string; icon: string }[] = [
  { view: "dashboard", label: "Dashboard", icon: "dashboard" },
  { view: "devices", label: "Devices", icon: "devices" },
  { view: "conflicts", label: "Conflicts", icon: "conflicts" },
  { view: "settings", label: "Settings", icon: "settings" },
  { view: "about", label: "About", icon: "about" },
];

export const POLL_MS = 10_000;

interface Props {
  view: View;
  open: boolean;
  theme: "dark" | "light";
  conflictCount: number;
  onView: (v: View) => void;
  onClose: () => void;
  onAddFolder: () => void;
  onEditFolder: (f: Folder) => void;
  onToggleTheme: () => void;
}

export function FolderProgressLine({ folder }: { folder: Folder }) {
  const transfers = useStore((s) => s.stats.activeTransfers ?? []);
  const p = folderProgress(folder, transfers);
  if (!p) return null;
  const left = estimateLeft(folder.id, p, Date.now());
  const pct = Math.round((p.done / p.total) * 100);
  return (
    <div class="folder-progress">
      <div class="bar" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${pct}%` }} />
      </div>
      <span class="small muted">
        {formatBytes(p.done)} / {formatBytes(p.total)}
        {left !== null ? ` • ${formatDuration(left)} left` : ""}
      </span>
    </div>
  );
}

// The note on a folder that holds the node's configuration directory, which is never synced:
// short on the sidebar item, with the whole sentence in the edit dialog.
export function ConfigDirNote({ folder, short = false }: { folder: Folder; short?: boolean }) {
  const where = configDirLocation(folder);
  if (where === null) return null;
  const sentence = `The configuration directory at ${where} is excluded from sync.`;
  if (short) {
    return (
      <span class="config-note small" title={sentence}>
        <Icon name="conflict" size={12} /> Configuration directory excluded
      </span>
    );
  }
  return (
    <p class="config-note" role="note">
      <Icon name="conflict" size={14} />
      <span>
        The configuration directory at <code>{where}</code> is excluded from sync.
      </span>
    </p>
  );
}

export function Sidebar(props: Props) {
  const folders = useStore((s) => s.folders);
  const everShared = useStore((s) => s.everShared);
  const transfers = useStore((s) => s.stats.activeTransfers ?? []);
  const connection = useStore((s) => s.connection);
  const connectedPeers = useStore((s) => s.peers.filter((p) => p.status === "connected").length);
  usePoll(reloadLists, POLL_MS);

  const syncingLabels = new Set(transfers.map((t) => t.folderLabel));
  return (
    <>
      <div class={`overlay ${props.open ? "show" : ""}`} onClick={props.onClose} aria-hidden="true" />
      <aside class={`sidebar ${props.open ? "open" : ""}`} aria-label="Sidebar">
        <div class="brand">
          <img src={logo} alt="" width={32} height={32} />
          <span>Lorvane</span>
        </div>
        <nav aria-label="Views">
          {NAV.map((n) => (
            <button
              key={n.view}
              class={`nav-item ${props.view === n.view ? "active" : ""}`}
              aria-current={props.view === n.view ? "page" : undefined}
              onClick={() => props.onView(n.view)}
            >
              <Icon name={n.icon} />
              <span>{n.label}</span>
              {n.view === "conflicts" && props.conflictCount > 0 && (
                <span class="badge warn" aria-label={`${props.conflictCount} conflicts`}>
                  {props.conflictCount}
                </span>
              )}
            </button>
          ))}
        </nav>
        <div class="folders-head">
          <span>Folders</span>
          <button class="icon-btn" title="Add folder" aria-label="Add folder" onClick={props.onAddFolder}>
            <Icon name="plus" />
          </button>
        </div>
        <ul class="folder-list">
          {folders.map((f) => {
            const syncing = syncingLabels.has(f.label);
            return (
              <li key={f.id}>
                <button class="folder-item" onClick={() => props.onEditFolder(f)}>
                  <span class="folder-top">
                    <Icon name="folder" size={16} />
                    <span class="folder-label">{f.label}</span>
                    {syncing ? (
                      <span class="mark syncing">Syncing...</span>
                    ) : everShared[f.id] ? (
                      <span class="mark synced">Synced</span>
                    ) : null}
                  </span>
                  <span class="small muted">
                    {f.fileCount} files • {formatBytes(f.totalSize)}
                  </span>
                  <ConfigDirNote folder={f} short />
                  <FolderProgressLine folder={f} />
                </button>
              </li>
            );
          })}
        </ul>
        <footer class="sidebar-footer">
          <div class="row">
            <span class={`dot ${connection === "connected" ? "ok" : "bad"}`} />
            <span>{connection === "connected" ? "Online" : "Offline"}</span>
            <span class="muted small">{connectedPeers} peers connected</span>
            <button
              class="icon-btn theme-switch"
              title={`Switch to ${props.theme === "dark" ? "light" : "dark"} mode`}
              aria-label={`Switch to ${props.theme === "dark" ? "light" : "dark"} mode`}
              onClick={props.onToggleTheme}
            >
              <Icon name={props.theme === "dark" ? "sun" : "moon"} />
            </button>
          </div>
          <div class="row small muted">
            {transfers.length > 0 ? (
              <>
                <Spinner /> <span>{transfers.length} active</span>
              </>
            ) : (
              <span>System Idle</span>
            )}
            <button class="link-btn small" onClick={logout}>
              Log out
            </button>
            <span class="version">{VERSION}</span>
          </div>
        </footer>
      </aside>
    </>
  );
}
