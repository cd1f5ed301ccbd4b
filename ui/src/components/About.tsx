import { Fragment } from "preact";
import { api } from "../app";
import logo from "../icon.svg";

const LINKS = [
  { label: "Website", url: "https://lorvane.net" },
  { label: "Documentation", url: "https://lorvane.net/docs" },
  { label: "Support", url: "https://lorvane.net/support" },
];

// The keys the page handles (outside text fields; Escape anywhere).
const SHORTCUTS: [string, string][] = [
  ["D", "Dashboard"],
  ["S", "Settings"],
  ["A", "About"],
  ["P", "Pairing panel"],
  ["Esc", "Close the pairing panel or the add-folder dialog"],
];

async function openLink(url: string) {
  try {
    const res = await api("/api/open-url", { method: "POST", json: { url } });
    if (res.ok) return;
  } catch {
    // fall back to a browser tab below
  }
  window.open(url, "_blank", "noopener");
}

export function About() {
  return (
    <div class="view about">
      <section class="card">
        <div class="row">
          <img src={logo} alt="" width={48} height={48} />
          <div>
            <h1>Lorvane</h1>
            <span class="muted">v1.0.0</span>
          </div>
        </div>
        <p>
          Lorvane keeps folders in step between your own devices, peer to peer. Files travel directly between
          paired devices over mutually authenticated TLS; no server ever holds a copy.
        </p>
        <h2>Features</h2>
        <ul>
          <li>Pairing by one-time six-digit PIN</li>
          <li>Direct, hole-punched or relayed connections</li>
          <li>Live change detection and block-level transfers</li>
          <li>Conflict copies instead of lost edits</li>
          <li>Ignore rules per folder</li>
        </ul>
        <h2>Keyboard shortcuts</h2>
        <dl class="shortcuts">
          {SHORTCUTS.map(([key, what]) => (
            <Fragment key={key}>
              <dt>
                <kbd>{key}</kbd>
              </dt>
              <dd>{what}</dd>
            </Fragment>
          ))}
        </dl>
      </section>
      <section class="card">
        <h2>Ignore file: .lorvaneignore</h2>
        <p>
          Put a <code>.lorvaneignore</code> file at the top of a synced folder. One pattern per line; lines starting
          with <code>#</code> are comments. Patterns use glob syntax: <code>*</code> matches within a name,{" "}
          <code>**</code> across folders, <code>?</code> one character; a trailing <code>/</code> matches folders only.
        </p>
        <pre>{`# build output
build/
*.log
**/node_modules/
~*.tmp`}</pre>
        <p class="hint">
          Always ignored: <code>.git</code>, <code>.svn</code>, <code>.DS_Store</code>, <code>Thumbs.db</code>,{" "}
          <code>*.tmp</code> and <code>~$*</code>.
        </p>
      </section>
      <section class="card">
        <div class="row wrap">
          {LINKS.map((l) => (
            <button key={l.url} class="btn" onClick={() => openLink(l.url)}>
              {l.label}
            </button>
          ))}
        </div>
        <p class="small muted">© Lorvane. Free software, provided without warranty.</p>
      </section>
    </div>
  );
}
