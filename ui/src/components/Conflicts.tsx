import { api, copyText, isHeadless } from "../app";
import { formatAge } from "../format";
import { useFlash } from "../hooks";
import type { ConflictRecord } from "../types";
import { Icon } from "./icons";

function ConflictRow({ c }: { c: ConflictRecord }) {
  const [copied, flashCopied] = useFlash();
  async function openDir() {
    try {
      const res = await api("/api/open-directory", { method: "POST", json: { folderId: c.folderId, path: c.copyRelativePath } });
      if (!res.ok) console.error("opening the directory failed", res.status, await res.text());
    } catch (e) {
      console.error("opening the directory failed", e);
    }
  }
  return (
    <li class="card conflict">
      <div class="grow">
        <strong>{c.path}</strong>
        <div class="small muted">
          {c.folderLabel} • copy <span class="mono">{c.copyName}</span> • {formatAge(c.detectedAt)} • kept the version
          of {c.winnerPeerName}
        </div>
      </div>
      <button class="btn small" aria-label={`Copy the path of ${c.copyName}`} onClick={async () => (await copyText(c.copyPath)) && flashCopied()}>
        <Icon name={copied ? "check" : "copy"} size={14} /> {copied ? "Copied" : "Copy path"}
      </button>
      {!isHeadless() && (
        <button class="btn small" onClick={openDir}>
          <Icon name="open" size={14} /> Open folder
        </button>
      )}
    </li>
  );
}

export function Conflicts({ conflicts }: { conflicts: ConflictRecord[] }) {
  return (
    <div class="view conflicts">
      <h1>Conflicts</h1>
      <p class="muted">
        When two devices change the same file at once, the newer version is kept under the file's name and the other one
        is saved beside it as a conflict copy.
      </p>
      {conflicts.length === 0 ? (
        <section class="card empty">
          <h3>No conflicts</h3>
        </section>
      ) : (
        <ul class="conflict-list">
          {conflicts.map((c) => (
            <ConflictRow key={c.id} c={c} />
          ))}
        </ul>
      )}
    </div>
  );
}
