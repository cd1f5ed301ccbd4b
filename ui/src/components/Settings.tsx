import { useEffect, useRef, useState } from "preact/hooks";
import { api, isHeadless, VERSION } from "../app";
import { useStore } from "../hooks";
import type { ConfigResponse } from "../types";

// The build's default discovery server (a setting of the build, passed in by CMake).
const DEFAULT_DISCOVERY_HINT: string = import.meta.env.VITE_DEFAULT_DISCOVERY_SERVER || "the built-in server";

function systemName(): string {
  const ua = navigator.userAgent;
  if (/Windows/i.test(ua)) return "Windows";
  if (/Linux/i.test(ua)) return "Linux";
  return "your system";
}

// A text that shows for 3 s after `show` is called.
function useNotice(): [string, (text: string) => void] {
  const [text, setText] = useState("");
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  return [
    text,
    (t: string) => {
      setText(t);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setText(""), 3000);
    },
  ];
}

export function Settings() {
  const deviceId = useStore((s) => s.deviceId);
  const connection = useStore((s) => s.connection);
  const storeName = useStore((s) => s.deviceName);
  const headless = isHeadless();
  const [name, setName] = useState(storeName);
  const [password, setPassword] = useState("");
  const [maxDownloads, setMaxDownloads] = useState("1");
  const [discovery, setDiscovery] = useState("");
  const [startOnBoot, setStartOnBoot] = useState(false);
  const [startMinimized, setStartMinimized] = useState(false);
  const [minimizeToTray, setMinimizeToTray] = useState(true);
  const [notice, showNotice] = useNotice();
  const [startupNotice, showStartupNotice] = useNotice();
  const [error, setError] = useState("");
  // The fields stay read-only until the node's values are in, so that nothing typed is replaced.
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    api("/api/config")
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`GET /api/config: ${r.status}`))))
      .then((c: ConfigResponse) => {
        setName(c.deviceName ?? "");
        setStartOnBoot(!!c.startOnBoot);
        setStartMinimized(!!c.startMinimized);
        setMinimizeToTray(c.minimizeToTray !== false);
        setDiscovery(c.customDiscoveryServer ?? "");
        setMaxDownloads(String(c.maxConcurrentDownloads ?? 1));
      })
      .catch((e) => console.error("loading the configuration failed", e))
      .finally(() => setLoaded(true));
  }, []);

  async function post(body: Record<string, unknown>): Promise<boolean> {
    setError("");
    try {
      const res = await api("/api/settings", { method: "POST", json: body });
      if (res.ok) return true;
      setError((await res.text()).trim() || `Failed (${res.status})`);
    } catch {
      setError("Connection error");
    }
    return false;
  }

  async function applyConfig(e?: Event) {
    e?.preventDefault();
    const parsed = parseInt(maxDownloads, 10);
    const body: Record<string, unknown> = {
      deviceName: name,
      maxConcurrentDownloads: Number.isFinite(parsed) ? parsed : 1,
    };
    if (password) body.newPassword = password;
    if (discovery) body.customDiscoveryServer = discovery;
    if (await post(body)) {
      setPassword("");
      showNotice("Configuration Updated");
    }
  }

  async function saveStartup() {
    if (await post({ startOnBoot, startMinimized, minimizeToTray })) showStartupNotice("Startup settings saved");
  }

  return (
    <div class="view settings">
      <header>
        <h1>System Configuration</h1>
        <p class="muted">Manage node identity and security parameters.</p>
      </header>
      <form class="card" onSubmit={applyConfig} aria-busy={!loaded}>
        <fieldset class="plain" disabled={!loaded}>
        <h2>Node Identity</h2>
        <label for="set-name">Display Name</label>
        <input id="set-name" type="text" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <label for="set-password">Security Token (Password)</label>
        <input
          id="set-password"
          type="password"
          autocomplete="new-password"
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
        <div class="row">
          <button class="btn primary" type="submit">
            Apply Changes
          </button>
          <span class="ok" role="status">
            {notice}
          </span>
        </div>
        <p class="error" role="alert">
          {error}
        </p>
        </fieldset>
      </form>
      {!headless && (
        <section class="card">
          <fieldset class="plain" disabled={!loaded}>
          <h2>Startup &amp; Behavior</h2>
          <label class="check">
            <input type="checkbox" checked={startOnBoot} onChange={(e) => setStartOnBoot(e.currentTarget.checked)} />
            <span>
              Start Lorvane when {systemName()} starts
              <span class="hint">Runs the node in the background after you sign in.</span>
            </span>
          </label>
          <label class="check">
            <input type="checkbox" checked={startMinimized} onChange={(e) => setStartMinimized(e.currentTarget.checked)} />
            <span>
              Start minimized to tray
              <span class="hint">Opens without showing the window.</span>
            </span>
          </label>
          <label class="check">
            <input type="checkbox" checked={minimizeToTray} onChange={(e) => setMinimizeToTray(e.currentTarget.checked)} />
            <span>
              Minimize to tray on close
              <span class="hint">Closing the window keeps the node running.</span>
            </span>
          </label>
          <div class="row">
            <button class="btn primary" onClick={saveStartup}>
              Save Startup Settings
            </button>
            <span class="ok" role="status">
              {startupNotice}
            </span>
          </div>
          </fieldset>
        </section>
      )}
      <section class="card">
        <h2>Diagnostics</h2>
        <dl class="diag">
          <dt>Node ID</dt>
          <dd class="mono">{deviceId}</dd>
          <dt>Version</dt>
          <dd>{VERSION}</dd>
          <dt>Mode</dt>
          <dd>{headless ? "Headless" : "Desktop"}</dd>
          <dt>Connection</dt>
          <dd>{connection}</dd>
        </dl>
      </section>
      <form class="card advanced" onSubmit={applyConfig} aria-busy={!loaded}>
        <fieldset class="plain" disabled={!loaded}>
        <h2>⚠ Advanced Configuration</h2>
        <label for="set-downloads">Max Concurrent Downloads (Per Peer)</label>
        <input
          id="set-downloads"
          type="number"
          min={1}
          max={10}
          value={maxDownloads}
          onInput={(e) => setMaxDownloads(e.currentTarget.value)}
        />
        <label for="set-discovery">Custom Beacon (Discovery Server)</label>
        <input
          id="set-discovery"
          type="text"
          value={discovery}
          aria-describedby="set-discovery-hint"
          onInput={(e) => setDiscovery(e.currentTarget.value)}
        />
        <span id="set-discovery-hint" class="hint">
          Empty uses the default server ({DEFAULT_DISCOVERY_HINT}).
        </span>
        <button class="btn warn" type="submit">
          EXECUTE CONFIG UPDATE
        </button>
        </fieldset>
      </form>
    </div>
  );
}
