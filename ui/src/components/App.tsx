import { useEffect, useState } from "preact/hooks";
import { apiJson, checkToken } from "../app";
import { usePoll, useStore } from "../hooks";
import { shortcutFor } from "../keys";
import { applyTheme, initialTheme, type Theme } from "../theme";
import type { ConflictRecord, Folder, PendingShare } from "../types";
import { About } from "./About";
import { ActivityPanel } from "./ActivityPanel";
import { Conflicts } from "./Conflicts";
import { Dashboard } from "./Dashboard";
import { Devices } from "./Devices";
import { AddFolderDialog, EditFolderDialog, OfferReview } from "./FolderDialogs";
import { Icon } from "./icons";
import { Login } from "./Login";
import { LogBar } from "./LogBar";
import { PairingPanel } from "./PairingPanel";
import { Settings } from "./Settings";
import { Sidebar, type View } from "./Sidebar";
import { WindowChrome, windowBridge } from "./WindowChrome";

const CONFLICT_POLL_MS = 10_000;

function Main() {
  const [view, setView] = useState<View>("dashboard");
  const [menuOpen, setMenuOpen] = useState(false);
  const [pairing, setPairing] = useState(false);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<Folder | null>(null);
  const [offer, setOffer] = useState<PendingShare | null>(null);
  const [activity, setActivity] = useState(false);
  const [theme, setTheme] = useState<Theme>(initialTheme);
  const [conflicts, setConflicts] = useState<ConflictRecord[]>([]);

  usePoll(() => {
    apiJson<ConflictRecord[] | null>("/api/conflicts")
      .then((c) => setConflicts(Array.isArray(c) ? c : []))
      .catch(() => setConflicts([]));
  }, CONFLICT_POLL_MS);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = shortcutFor(e, document.activeElement);
      if (!s) return;
      if (s === "escape") {
        setPairing(false);
        setAdding(false);
        return;
      }
      e.preventDefault();
      if (s === "pair") setPairing(true);
      else setView(s);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const go = (v: View) => {
    setView(v);
    setMenuOpen(false);
  };

  return (
    <div class="shell">
      <Sidebar
        view={view}
        open={menuOpen}
        theme={theme}
        conflictCount={conflicts.length}
        onView={go}
        onClose={() => setMenuOpen(false)}
        onAddFolder={() => setAdding(true)}
        onEditFolder={setEditing}
        onToggleTheme={() => {
          const next = theme === "dark" ? "light" : "dark";
          applyTheme(next, true);
          setTheme(next);
        }}
      />
      <div class="main-col">
        <header class="topbar">
          <button class="icon-btn menu-btn" aria-label="Open menu" onClick={() => setMenuOpen(true)}>
            <Icon name="menu" />
          </button>
          <span class="topbar-title">Lorvane</span>
        </header>
        <main class="content" id="main">
          {view === "dashboard" && (
            <Dashboard
              onAccept={setOffer}
              onToggleActivity={() => setActivity(!activity)}
              onAddPeer={() => setPairing(true)}
              activityOpen={activity}
            />
          )}
          {view === "devices" && <Devices />}
          {view === "conflicts" && <Conflicts conflicts={conflicts} />}
          {view === "settings" && <Settings />}
          {view === "about" && <About />}
        </main>
        <LogBar />
      </div>
      {activity && <ActivityPanel onClose={() => setActivity(false)} />}
      {pairing && (
        <div class="float-layer" onClick={(e) => e.target === e.currentTarget && setPairing(false)}>
          <PairingPanel onClose={() => setPairing(false)} />
        </div>
      )}
      {adding && <AddFolderDialog onClose={() => setAdding(false)} />}
      {editing && <EditFolderDialog folder={editing} onClose={() => setEditing(null)} />}
      {offer && <OfferReview offer={offer} onClose={() => setOffer(null)} />}
    </div>
  );
}

export function App() {
  const authenticated = useStore((s) => s.isAuthenticated);
  const bridge = windowBridge();
  useEffect(() => {
    applyTheme(initialTheme(), false);
    if (authenticated) checkToken();
  }, []);
  return (
    <div class={`app ${bridge ? "framed" : ""}`}>
      {bridge && <WindowChrome bridge={bridge} />}
      {authenticated ? <Main /> : <Login />}
    </div>
  );
}
