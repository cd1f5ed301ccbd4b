import { useState } from "preact/hooks";
import { copyText, store } from "../app";
import { useFlash, useStore } from "../hooks";
import { countLevel, emptyText, filterLogs, isLogFilter, logLine, logTime, preview, type LogFilter } from "../logs";
import { load, LOG_FILTER_KEY, save } from "../storage";

const LABELS: Record<LogFilter, string> = { ALL: "All", ERROR: "Err", WARN: "Warn", INFO: "Info", DEBUG: "Debug" };

export function LogBar() {
  const logs = useStore((s) => s.logs);
  const [open, setOpen] = useState(false);
  const stored = load(LOG_FILTER_KEY);
  const [filter, setFilterState] = useState<LogFilter>(isLogFilter(stored) ? stored : "ALL");
  const [copied, flashCopied] = useFlash();
  const shown = filterLogs(logs, filter);
  const errors = countLevel(logs, "ERROR");
  const warnings = countLevel(logs, "WARN");

  function setFilter(f: LogFilter) {
    setFilterState(f);
    save(LOG_FILTER_KEY, f);
  }

  return (
    <section class={`logbar ${open ? "open" : ""}`} aria-label="Logs">
      <div class="logbar-head">
        <button class="logbar-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          <strong>LOGS</strong>
        </button>
        <span class="badge error">{errors} errors</span>
        <span class="badge warn">{warnings} warnings</span>
        {!open && <span class="log-preview small muted">{preview(shown[0])}</span>}
        {open && (
          <div class="log-tools">
            {(Object.keys(LABELS) as LogFilter[]).map((f) => (
              <button
                key={f}
                class={`chip ${filter === f ? "active" : ""}`}
                aria-pressed={filter === f}
                onClick={() => setFilter(f)}
              >
                {LABELS[f]}
                {f === "ALL" ? ` (${logs.length})` : f === "ERROR" ? ` (${errors})` : f === "WARN" ? ` (${warnings})` : ""}
              </button>
            ))}
            <button class="chip" onClick={async () => (await copyText(shown.map(logLine).join("\n"))) && flashCopied()}>
              {copied ? "Copied" : "Copy"}
            </button>
            <button class="chip" onClick={() => store.update((s) => ({ ...s, logs: [] }))}>
              Clear
            </button>
          </div>
        )}
      </div>
      {open && (
        <ol class="log-list" aria-live="polite">
          {shown.length === 0 ? (
            <li class="muted">{emptyText(filter)}</li>
          ) : (
            shown.map((l, i) => (
              <li key={`${l.timestamp}-${i}`} class={`log ${l.level.toLowerCase()}`}>
                <span class="mono muted">{logTime(l)}</span> <span class="level">{l.level}</span>{" "}
                <span class="category">{l.category}</span> <span>{l.message}</span>
              </li>
            ))
          )}
        </ol>
      )}
    </section>
  );
}
