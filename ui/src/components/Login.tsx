import { useState } from "preact/hooks";
import { login } from "../app";
import logo from "../icon.svg";

export function Login() {
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      const res = await fetch("/api/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ password }),
      });
      if (res.ok) {
        const body = await res.json();
        login(body.token);
        return;
      }
      setError("Incorrect password");
    } catch {
      setError("Connection error");
    } finally {
      setBusy(false);
    }
  }

  return (
    <div class="login">
      <form class="login-card" onSubmit={submit}>
        <img src={logo} alt="" width={56} height={56} />
        <h1>Lorvane</h1>
        <p class="muted">Secure P2P Sync Node</p>
        <label class="sr-only" for="login-password">
          Password
        </label>
        <input
          id="login-password"
          type="password"
          placeholder="Enter Password"
          autocomplete="current-password"
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
          autofocus
        />
        <button class="btn primary" type="submit" disabled={busy}>
          Unlock Node
        </button>
        <p class="error" role="alert">
          {error}
        </p>
      </form>
    </div>
  );
}
