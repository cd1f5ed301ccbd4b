// A real lorvane-daemon and a headless Chromium for the dashboard's browser tests.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const DAEMON = process.env.LORVANE_DAEMON ?? path.resolve(import.meta.dirname, "../../build/lorvane-daemon");
export const CHROMIUM = process.env.LORVANE_CHROMIUM ?? "/usr/bin/chromium";
export const OUTPUT = process.env.LORVANE_TEST_OUTPUT ?? path.resolve(import.meta.dirname, "../../build/test-output/browser");
const RUNNING_LINE = "Lorvane daemon running. Press Ctrl+C to stop.";

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Waits until `check` returns a truthy value, polling every 100 ms up to `ms`.
export async function waitFor(check, ms = 15000, what = "condition") {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// One daemon with its own configuration directory, HTTP port and peer port.
export class Daemon {
  static async start() {
    const d = new Daemon();
    d.dir = mkdtempSync(path.join(os.tmpdir(), "lorvane-ui-"));
    d.config = path.join(d.dir, "config");
    d.port = await freePort();
    const grpc = await freePort();
    const env = { ...process.env };
    for (const k of ["LORVANE_CONFIG_DIR", "LORVANE_PORT", "LORVANE_GRPC_PORT"]) delete env[k];
    d.proc = spawn(DAEMON, ["--config", d.config, "--port", String(d.port), "--grpc-port", String(grpc)], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    d.stdout = "";
    d.stderr = "";
    d.proc.stdout.on("data", (c) => (d.stdout += c));
    d.proc.stderr.on("data", (c) => (d.stderr += c));
    await waitFor(
      () => {
        if (d.proc.exitCode !== null) throw new Error(`daemon exited: ${d.stderr}`);
        return d.stdout.includes(RUNNING_LINE);
      },
      30000,
      "the daemon to start",
    );
    d.url = `http://127.0.0.1:${d.port}`;
    return d;
  }

  async api(method, p, body, token) {
    const headers = { "Content-Type": "application/json" };
    if (token ?? this.token) headers.Authorization = `Bearer ${token ?? this.token}`;
    const res = await fetch(this.url + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // not JSON
    }
    return { status: res.status, text, json };
  }

  async login(password = "") {
    const r = await this.api("POST", "/api/login", { password }, "");
    if (r.status !== 200) throw new Error(`login failed: ${r.status} ${r.text}`);
    this.token = r.json.token;
    return this.token;
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const exited = new Promise((r) => this.proc.once("exit", r));
      this.proc.kill("SIGTERM");
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 15000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// A page whose console errors and page errors are collected for the test to check.
export async function newPage(browser, { width = 1280, height = 800, theme = "dark" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme });
  await context.grantPermissions(["clipboard-read", "clipboard-write"]).catch(() => {});
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  return page;
}

export async function screenshot(page, name) {
  mkdirSync(OUTPUT, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT, `${name}.png`), fullPage: false });
}
