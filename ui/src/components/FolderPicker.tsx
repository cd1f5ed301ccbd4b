import { useState } from "preact/hooks";
import { api, errorText } from "../app";
import { parentPath } from "../progress";

interface Props {
  id: string;
  value: string;
  onChange: (path: string) => void;
}

// A path field with a "Browse" panel over the node's own directories.
export function FolderPicker({ id, value, onChange }: Props) {
  const [browsing, setBrowsing] = useState(false);
  const [path, setPath] = useState("");
  const [folders, setFolders] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");

  async function load(target: string) {
    setLoading(true);
    setError("");
    try {
      const res = await api("/api/folders/browse", { method: "POST", json: { path: target } });
      if (!res.ok) {
        setError((await errorText(res)) ?? "Cannot read directory");
        return;
      }
      const body = await res.json();
      setPath(body.path);
      setFolders(body.folders ?? []);
    } catch {
      setError("Connection error");
    } finally {
      setLoading(false);
    }
  }

  function open() {
    setBrowsing(true);
    setFolders([]);
    load(value);
  }

  return (
    <div class="picker">
      <div class="row">
        <input
          id={id}
          type="text"
          placeholder="Enter path or browse..."
          value={value}
          onInput={(e) => onChange(e.currentTarget.value)}
        />
        <button type="button" class="btn" onClick={open}>
          Browse
        </button>
      </div>
      {browsing && (
        <div class="browser" role="group" aria-label="Browse folders">
          <div class="row">
            <code class="current-path">{path}</code>
            <button type="button" class="btn small" disabled={path === "/"} onClick={() => load(parentPath(path))}>
              ⬆ Up
            </button>
          </div>
          <ul class="subfolders">
            {loading ? (
              <li class="muted">Loading...</li>
            ) : error ? (
              <li class="error">{error}</li>
            ) : folders.length === 0 ? (
              <li class="muted">No subfolders</li>
            ) : (
              folders.map((f) => (
                <li key={f}>
                  <button type="button" class="link-btn" onClick={() => load(`${path.replace(/\/$/, "")}/${f}`)}>
                    📁 {f}
                  </button>
                </li>
              ))
            )}
          </ul>
          <div class="row end">
            <button type="button" class="btn" onClick={() => setBrowsing(false)}>
              Cancel
            </button>
            <button
              type="button"
              class="btn primary"
              disabled={!path}
              onClick={() => {
                onChange(path);
                setBrowsing(false);
              }}
            >
              Select This Folder
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
