// A real lorvane-daemon and a headless Chromium for the dashboard's browser tests.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const DAEMON = process.env.LORVANE_DAEMON ?? path.resolve(import.meta.dirname, "../../build/lorvane-daemon");
export const DISCOVERY =
  process.env.LORVANE_DISCOVERY ?? path.resolve(import.meta.dirname, "../../build/lorvane-discovery");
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

// Collects a child's output and waits for lines in it.
function captureOutput(child, owner) {
  owner.stdout = "";
  owner.stderr = "";
  child.stdout.on("data", (c) => (owner.stdout += c));
  child.stderr.on("data", (c) => (owner.stderr += c));
}

async function stopProcess(proc) {
  if (proc && proc.exitCode === null && proc.signalCode === null) {
    const exited = new Promise((r) => proc.once("exit", r));
    proc.kill("SIGTERM");
    const timer = setTimeout(() => proc.kill("SIGKILL"), 15000);
    await exited;
    clearTimeout(timer);
  }
}

// A lorvane-discovery on a free port of 127.0.0.1 with its embedded store.
export class Discovery {
  static available() {
    return existsSync(DISCOVERY);
  }

  static async start() {
    const s = new Discovery();
    s.proc = spawn(DISCOVERY, ["-host", "127.0.0.1", "-port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
    captureOutput(s.proc, s);
    const port = await waitFor(
      () => {
        if (s.proc.exitCode !== null) throw new Error(`discovery server exited: ${s.stderr}${s.stdout}`);
        return (s.stdout + s.stderr).match(/Discovery server listening on port (\d+)/)?.[1];
      },
      30000,
      "the discovery server to listen",
    );
    s.url = `ws://127.0.0.1:${port}/ws`;
    return s;
  }

  async stop() {
    await stopProcess(this.proc);
  }
}

// One daemon with its own configuration directory, HTTP port and peer port. With `discovery`
// (a WebSocket URL) the node starts with that discovery server and the given device name and
// waits until it has registered there.
export class Daemon {
  static async start({ discovery, name } = {}) {
    const d = new Daemon();
    d.dir = mkdtempSync(path.join(os.tmpdir(), "lorvane-ui-"));
    d.config = path.join(d.dir, "config");
    if (discovery) {
      // The node completes the rest of the file (keys, certificate, secret) on start.
      mkdirSync(d.config, { mode: 0o700 });
      const cfg = { deviceID: randomUUID(), deviceName: name ?? "Browser Test Node", discoveryServer: discovery, customDiscoveryServer: discovery };
      writeFileSync(path.join(d.config, "config.json"), JSON.stringify(cfg, null, 2), { mode: 0o600 });
      d.deviceId = cfg.deviceID;
    }
    d.port = await freePort();
    const grpc = await freePort();
    const env = { ...process.env };
    for (const k of ["LORVANE_CONFIG_DIR", "LORVANE_PORT", "LORVANE_GRPC_PORT"]) delete env[k];
    d.proc = spawn(DAEMON, ["--config", d.config, "--port", String(d.port), "--grpc-port", String(grpc)], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    captureOutput(d.proc, d);
    const logged = (line, what) =>
      waitFor(
        () => {
          if (d.proc.exitCode !== null) throw new Error(`daemon exited: ${d.stderr}`);
          return d.stdout.includes(line);
        },
        30000,
        what,
      );
    await logged(RUNNING_LINE, "the daemon to start");
    if (discovery) await logged("Registered with discovery server", "the daemon to register with discovery");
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
    await stopProcess(this.proc);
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

// Opens the dashboard at `url` in a new page and logs in with `password` through the login
// screen; returns once the live channel is up.
export async function openDashboard(browser, url, opts = {}, password = "") {
  const page = await newPage(browser, opts);
  await page.goto(url);
  await page.getByPlaceholder("Enter Password").fill(password);
  await page.getByRole("button", { name: "Unlock Node" }).click();
  await page.getByRole("navigation", { name: "Views" }).waitFor();
  await page.getByText("Online", { exact: true }).waitFor();
  return page;
}

export async function screenshot(page, name) {
  mkdirSync(OUTPUT, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT, `${name}.png`), fullPage: false });
}
