import { useEffect, useState } from "preact/hooks";
import { api, apiJson, copyText, reloadLists } from "../app";
import { useFlash, useStore } from "../hooks";
import type { Folder, Peer, PendingShare } from "../types";
import { FolderPicker } from "./FolderPicker";
import { Icon } from "./icons";
import { Modal } from "./Modal";
import { ConfigDirNote, FolderProgressLine } from "./Sidebar";

function pairedPeers(peers: Peer[]): Peer[] {
  return peers.filter((p) => p.isPaired);
}

function PeerChecks({ peers, checked, onToggle }: { peers: Peer[]; checked: Set<string>; onToggle: (id: string, on: boolean) => void }) {
  if (peers.length === 0) return <p class="muted">No peers available.</p>;
  return (
    <ul class="checks">
      {peers.map((p) => (
        <li key={p.id}>
          <label>
            <input type="checkbox" checked={checked.has(p.id)} onChange={(e) => onToggle(p.id, e.currentTarget.checked)} />
            {p.name || "Unknown Device"}
          </label>
        </li>
      ))}
    </ul>
  );
}

export function AddFolderDialog({ onClose }: { onClose: () => void }) {
  const peers = pairedPeers(useStore((s) => s.peers));
  const [label, setLabel] = useState("");
  const [path, setPath] = useState("");
  const [chosen, setChosen] = useState(new Set<string>());
  const [busy, setBusy] = useState(false);

  async function submit(e: Event) {
    e.preventDefault();
    if (!label || !path) return;
    setBusy(true);
    try {
      const created = await apiJson<{ id: string }>("/api/folders", { method: "POST", json: { label, path } });
      for (const peerId of chosen) {
        await apiJson(`/api/folders/${encodeURIComponent(created.id)}/share`, {
          method: "POST",
          json: { peerIds: [peerId] },
        });
      }
      await reloadLists();
      onClose();
    } catch (err) {
      console.error("adding the folder failed", err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <Modal title="Add Local Folder" onClose={onClose}>
      <form onSubmit={submit}>
        <label for="add-label">Folder Label</label>
        <input id="add-label" type="text" required placeholder="e.g. My Documents" value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
        <label for="add-path">Folder Path</label>
        <FolderPicker id="add-path" value={path} onChange={setPath} />
        <fieldset>
          <legend>Share with Peers (Optional)</legend>
          <PeerChecks
            peers={peers}
            checked={chosen}
            onToggle={(id, on) => {
              const next = new Set(chosen);
              if (on) next.add(id);
              else next.delete(id);
              setChosen(next);
            }}
          />
        </fieldset>
        <div class="row end">
          <button type="button" class="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="btn primary" disabled={busy || !label || !path}>
            {busy ? "Adding..." : "Add Folder"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function EditFolderDialog({ folder, onClose }: { folder: Folder; onClose: () => void }) {
  const peers = pairedPeers(useStore((s) => s.peers));
  // The dialog keeps showing the folder's latest record (its progress moves while it is open).
  const live = useStore((s) => s.folders.find((f) => f.id === folder.id)) ?? folder;
  const [label, setLabel] = useState(folder.label);
  const [shares, setShares] = useState(new Set<string>());
  const [copied, flashCopied] = useFlash();
  const base = `/api/folders/${encodeURIComponent(folder.id)}`;

  async function loadShares() {
    try {
      setShares(new Set((await apiJson<string[] | null>(`${base}/shares`)) ?? []));
    } catch (e) {
      console.error("loading the shares failed", e);
    }
  }
  useEffect(() => {
    loadShares();
  }, [folder.id]);

  async function toggle(peerId: string, on: boolean) {
    try {
      if (on) await apiJson(`${base}/share`, { method: "POST", json: { peerIds: [peerId] } });
      else await apiJson(`${base}/share/${encodeURIComponent(peerId)}`, { method: "DELETE" });
    } catch (e) {
      console.error("changing the share failed", e);
    }
    await loadShares();
  }

  async function save(e: Event) {
    e.preventDefault();
    try {
      await apiJson(base, { method: "PATCH", json: { label } });
    } catch (err) {
      console.error("renaming failed", err);
    }
    await reloadLists();
    onClose();
  }

  async function unlink() {
    if (!window.confirm("Stop syncing this folder? Files remain on disk.")) return;
    try {
      await apiJson(base, { method: "DELETE" });
    } catch (err) {
      console.error("unlinking failed", err);
    }
    await reloadLists();
    onClose();
  }

  return (
    <Modal title="Edit Folder" onClose={onClose}>
      <form onSubmit={save}>
        <label for="edit-label">Folder Label</label>
        <input id="edit-label" type="text" value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
        <label for="edit-path">Folder Path</label>
        <div class="row">
          <input id="edit-path" type="text" readOnly value={folder.localPath} />
          <button
            type="button"
            class="icon-btn"
            aria-label={copied ? "Copied" : "Copy path"}
            onClick={async () => (await copyText(folder.localPath)) && flashCopied()}
          >
            <Icon name={copied ? "check" : "copy"} />
          </button>
        </div>
        <ConfigDirNote folder={live} />
        <FolderProgressLine folder={live} />
        <fieldset>
          <legend>Share with Peers</legend>
          <PeerChecks peers={peers} checked={shares} onToggle={toggle} />
        </fieldset>
        <div class="row end">
          <button type="button" class="btn danger" onClick={unlink}>
            Unlink Folder
          </button>
          <span class="grow" />
          <button type="button" class="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="btn primary">
            Save Changes
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function OfferReview({ offer, onClose }: { offer: PendingShare; onClose: () => void }) {
  const [tab, setTab] = useState<"new" | "link">("new");
  const [path, setPath] = useState("");
  const [existing, setExisting] = useState<Folder[]>([]);
  const [chosen, setChosen] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    apiJson<Folder[] | null>("/api/folders/list")
      .then((l) => setExisting(l ?? []))
      .catch((e) => console.error("loading folders failed", e));
  }, []);

  async function accept() {
    setBusy(true);
    setError("");
    try {
      const res =
        tab === "new"
          ? await api("/api/folders/accept", {
              method: "POST",
              json: {
                remoteFolderId: offer.remoteFolderId,
                peerId: offer.peerId,
                localPath: path || `./${offer.folderLabel}`,
                label: offer.folderLabel,
              },
            })
          : await api("/api/folders/link", {
              method: "POST",
              json: {
                localFolderId: chosen,
                remoteFolderId: offer.remoteFolderId,
                peerId: offer.peerId,
                peerName: offer.peerName,
                remoteFolderLabel: offer.folderLabel,
              },
            });
      if (!res.ok) {
        setError((await res.text()).trim() || "Failed");
        return;
      }
      await reloadLists();
      onClose();
    } catch {
      setError("Connection error");
    } finally {
      setBusy(false);
    }
  }

  return (
    <Modal title="Accept Folder" onClose={onClose}>
      <p>
        Where should we store <strong>{offer.folderLabel}</strong>?
      </p>
      <div class="tabs" role="tablist">
        <button role="tab" aria-selected={tab === "new"} class={tab === "new" ? "active" : ""} onClick={() => setTab("new")}>
          Create New Folder
        </button>
        <button role="tab" aria-selected={tab === "link"} class={tab === "link" ? "active" : ""} onClick={() => setTab("link")}>
          Link to Existing
        </button>
      </div>
      {tab === "new" ? (
        <>
          <label for="offer-path">Folder Path</label>
          <FolderPicker id="offer-path" value={path} onChange={setPath} />
        </>
      ) : (
        <>
          <label for="offer-link">Existing folder</label>
          <select id="offer-link" value={chosen} onChange={(e) => setChosen(e.currentTarget.value)}>
            <option value="">Select a folder...</option>
            {existing.map((f) => (
              <option key={f.id} value={f.id}>
                {f.label} ({f.localPath})
              </option>
            ))}
          </select>
        </>
      )}
      <p class="error" role="alert">
        {error}
      </p>
      <div class="row end">
        <button type="button" class="btn" onClick={onClose}>
          Back
        </button>
        <button type="button" class="btn primary" disabled={busy || (tab === "link" && !chosen)} onClick={accept}>
          {busy ? "Syncing..." : "Sync Now"}
        </button>
      </div>
    </Modal>
  );
}
