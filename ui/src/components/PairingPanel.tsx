import { useEffect, useRef, useState } from "preact/hooks";
import { api, copyText, errorText, refreshState } from "../app";
import { formatCountdown } from "../format";
import { useFlash } from "../hooks";
import { backspace, emptyPin, isComplete, pasteDigits, PIN_LENGTH, typeDigit } from "../pin";
import { Icon } from "./icons";

const PIN_LIFE_S = 300;

function Broadcast() {
  const [pin, setPin] = useState("");
  const [expiresAt, setExpiresAt] = useState(0);
  const [now, setNow] = useState(Date.now() / 1000);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [copied, flashCopied] = useFlash();

  useEffect(() => {
    if (!pin) return;
    const t = window.setInterval(() => setNow(Date.now() / 1000), 1000);
    return () => window.clearInterval(t);
  }, [pin]);
  const left = Math.max(0, Math.floor(expiresAt - now));
  useEffect(() => {
    if (pin && left <= 0) setPin("");
  }, [pin, left]);

  async function generate() {
    setBusy(true);
    setError("");
    try {
      const res = await api("/api/devices/generate-pin", { method: "POST" });
      if (!res.ok) {
        setError((await errorText(res)) ?? "Failed to generate PIN");
        return;
      }
      const body = await res.json().catch(() => null);
      if (!body || typeof body.pin !== "string" || !body.pin) {
        setError("Invalid response");
        return;
      }
      setNow(Date.now() / 1000);
      setExpiresAt(Number(body.expiresAt) || Date.now() / 1000 + PIN_LIFE_S);
      setPin(body.pin);
      if (await copyText(body.pin)) flashCopied();
    } catch {
      setError("Connection error");
    } finally {
      setBusy(false);
    }
  }

  return (
    <div class="pair-side">
      <h3>Broadcast</h3>
      <p class="small muted">This Device</p>
      {pin ? (
        <>
          <div class="pin-digits" aria-label={`PIN ${pin.split("").join(" ")}`}>
            {pin.split("").map((d, i) => (
              <span key={i}>{d}</span>
            ))}
          </div>
          <div class="countdown small">{formatCountdown(left)}</div>
          <div class="bar">
            <span style={{ width: `${Math.min(100, (left / PIN_LIFE_S) * 100)}%` }} />
          </div>
          <button class="btn small" onClick={async () => (await copyText(pin)) && flashCopied()}>
            <Icon name={copied ? "check" : "copy"} size={14} /> Copy PIN
          </button>
        </>
      ) : (
        <button class="btn primary" disabled={busy} onClick={generate}>
          Click to Generate
        </button>
      )}
      <p class="error" role="alert">
        {error}
      </p>
    </div>
  );
}

function Connect({ onPaired }: { onPaired?: () => void }) {
  const [digits, setDigits] = useState(emptyPin());
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [error, setError] = useState("");
  const refs = useRef<(HTMLInputElement | null)[]>([]);
  const closeTimer = useRef<number>();
  useEffect(() => () => window.clearTimeout(closeTimer.current), []);

  function apply(edit: { digits: string[]; focus: number }) {
    setDigits(edit.digits);
    refs.current[edit.focus]?.focus();
  }

  async function send(current = digits) {
    if (!isComplete(current) || busy) return;
    setBusy(true);
    setError("");
    setMessage("");
    try {
      const res = await api("/api/devices/pair", { method: "POST", json: { pin: current.join("") } });
      if (!res.ok) {
        setError((await errorText(res)) ?? "Failed");
        return;
      }
      setMessage("Connected!");
      setDigits(emptyPin());
      void refreshState();
      if (onPaired) closeTimer.current = window.setTimeout(onPaired, 2000);
    } catch {
      setError("Network Error");
    } finally {
      setBusy(false);
    }
  }

  return (
    <div class="pair-side">
      <h3>Connect</h3>
      <p class="small muted">Remote Device</p>
      <div class="pin-inputs" role="group" aria-label="PIN from the other device">
        {digits.map((d, i) => (
          <input
            key={i}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="text"
            inputMode="numeric"
            autocomplete="one-time-code"
            maxLength={PIN_LENGTH}
            aria-label={`PIN digit ${i + 1}`}
            value={d}
            onInput={(e) => {
              const typed = e.currentTarget.value;
              e.currentTarget.value = digits[i];
              apply(typeDigit(digits, i, typed.startsWith(digits[i]) && typed.length > 1 ? typed.slice(digits[i].length) : typed));
            }}
            onKeyDown={(e) => {
              if (e.key === "Backspace" && digits[i] === "") {
                e.preventDefault();
                apply(backspace(digits, i));
              } else if (e.key === "Enter") {
                e.preventDefault();
                send();
              }
            }}
            onPaste={(e) => {
              e.preventDefault();
              apply(pasteDigits(digits, e.clipboardData?.getData("text") ?? "", i));
            }}
          />
        ))}
      </div>
      <button class="btn primary" disabled={!isComplete(digits) || busy} onClick={() => send()}>
        {busy ? "Handshaking..." : "Link Device"}
      </button>
      <p class="ok" role="status">
        {message}
      </p>
      <p class="error" role="alert">
        {error}
      </p>
    </div>
  );
}

// "Secure Link": PIN generation on this device and PIN entry of another one's PIN. Floating
// (with a close button) over the dashboard, or embedded in the Devices view.
export function PairingPanel({ onClose }: { onClose?: () => void }) {
  return (
    <section class={`card pairing ${onClose ? "floating" : ""}`} aria-label="Secure Link">
      <header class="panel-head">
        <div>
          <h2>Secure Link</h2>
          <p class="small muted">Connect devices securely via one-time PIN</p>
        </div>
        {onClose && (
          <button class="icon-btn" aria-label="Close pairing" onClick={onClose}>
            <Icon name="close" />
          </button>
        )}
      </header>
      <div class="pair-grid">
        <Broadcast />
        <Connect onPaired={onClose} />
      </div>
    </section>
  );
}
