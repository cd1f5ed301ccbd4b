// The dashboard in headless Chromium against a real daemon: login, token check, folders,
// settings, log bar, theme, shortcuts, pairing rules, and screenshots of every main view.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { Daemon, launchBrowser, newPage, openDashboard, screenshot, waitFor } from "./harness.mjs";

let daemon;
let browser;

before(async () => {
  daemon = await Daemon.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// Opens the dashboard and logs in with `password` through the login screen.
const loggedIn = (opts = {}, password = "") => openDashboard(browser, daemon.url, opts, password);

describe("login", () => {
  it("a fresh node opens with the empty password from loopback and keeps the token", async () => {
    const page = await loggedIn();
    const token = await page.evaluate(() => localStorage.getItem("lorvane_token"));
    assert.ok(token && token.split(".").length === 3, "a JWT is stored under lorvane_token");
    await page.reload();
    await page.getByText("Online", { exact: true }).waitFor();
    assert.equal(await page.getByPlaceholder("Enter Password").count(), 0);
    await page.getByRole("button", { name: "Log out" }).click();
    await page.getByPlaceholder("Enter Password").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("lorvane_token")), null);
    await page.context().close();
  });

  it("a stored token the node refuses lands on the login screen", async () => {
    const page = await newPage(browser);
    await page.addInitScript(() => localStorage.setItem("lorvane_token", "eyJhbGciOiJIUzI1NiJ9.e30.bad"));
    await page.goto(daemon.url);
    await page.getByPlaceholder("Enter Password").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("lorvane_token")), null);
    await screenshot(page, "login-dark");
    await page.context().close();
  });
});

describe("folders", () => {
  it("adds a folder chosen with the picker and shows it in the sidebar", async () => {
    const root = mkdtempSync(path.join(os.tmpdir(), "lorvane-pick-"));
    mkdirSync(path.join(root, "Photos", "2026"), { recursive: true });
    mkdirSync(path.join(root, ".hidden"));
    const copy = "pic.conflict-Laptop-20260101-120000.jpg";
    writeFileSync(path.join(root, "Photos", copy), "kept aside");
    const page = await loggedIn();
    await page.getByRole("button", { name: "Add folder" }).click();
    const dialog = page.getByRole("dialog", { name: "Add Local Folder" });
    await dialog.getByLabel("Folder Label").fill("Holiday");
    await dialog.getByPlaceholder("Enter path or browse...").fill(root);
    await dialog.getByRole("button", { name: "Browse" }).click();
    await dialog.getByRole("button", { name: "📁 Photos" }).click();
    await dialog.getByRole("button", { name: "📁 2026" }).waitFor();
    assert.equal(await dialog.getByText(".hidden").count(), 0, "hidden folders are not listed");
    await dialog.getByRole("button", { name: "⬆ Up" }).click();
    await dialog.getByRole("button", { name: "📁 Photos" }).click();
    await dialog.getByRole("button", { name: "Select This Folder" }).click();
    assert.equal(await dialog.getByPlaceholder("Enter path or browse...").inputValue(), path.join(root, "Photos"));
    await dialog.getByRole("button", { name: "Add Folder" }).click();
    await dialog.waitFor({ state: "detached" });
    const item = page.getByRole("button", { name: /Holiday/ });
    await item.waitFor();
    const folders = (await daemon.api("GET", "/api/folders/list", undefined, await daemon.login())).json;
    assert.deepEqual(
      folders.map((f) => [f.label, f.localPath]),
      [["Holiday", path.join(root, "Photos")]],
    );
    await item.click();
    await page.getByRole("dialog", { name: "Edit Folder" }).waitFor();
    await screenshot(page, "edit-folder-dark");
    await page.getByRole("button", { name: "Cancel" }).click();

    // The copy in the folder is listed once the scan has indexed it (within the 10 s poll).
    const nav = page.getByRole("navigation", { name: "Views" });
    await nav.getByLabel("1 conflicts").waitFor({ timeout: 20000 });
    await nav.getByRole("button", { name: /^Conflicts/ }).click();
    const row = page.locator("li.conflict", { hasText: copy });
    await row.getByText("pic.jpg", { exact: false }).first().waitFor();
    await row.getByRole("button", { name: `Copy the path of ${copy}` }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), path.join(root, "Photos", copy));
    assert.equal(await row.getByRole("button", { name: "Open folder" }).count(), 1, "on the node's machine");
    await screenshot(page, "conflicts-list-dark");
    await page.context().close();
  });

  it("the picker shows the node's error for a directory it cannot read", async () => {
    const page = await loggedIn();
    await page.getByRole("button", { name: "Add folder" }).click();
    const dialog = page.getByRole("dialog", { name: "Add Local Folder" });
    await dialog.getByPlaceholder("Enter path or browse...").fill("/no/such/dir");
    await dialog.getByRole("button", { name: "Browse" }).click();
    await dialog.getByText("Cannot read directory").waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.context().close();
  });
});

describe("folder holding the configuration directory", () => {
  it("says on the sidebar and in the edit dialog that the directory is not synced", async () => {
    // The daemon's configuration directory is `config` inside its temporary directory.
    const token = await daemon.login();
    const added = await daemon.api("POST", "/api/folders", { label: "Node Home", path: daemon.dir }, token);
    assert.equal(added.status, 201, added.text);
    assert.equal(added.json.containsConfigDir, true);
    const page = await loggedIn();
    const item = page.getByRole("button", { name: /Node Home/ });
    await item.getByText("Configuration directory excluded").waitFor({ timeout: 20000 });
    await item.click();
    const dialog = page.getByRole("dialog", { name: "Edit Folder" });
    const note = dialog.getByRole("note");
    await note.waitFor();
    assert.equal(
      (await note.textContent()).trim(),
      `The configuration directory at ${path.join(daemon.dir, "config")} is excluded from sync.`,
    );
    await screenshot(page, "edit-folder-config-dir-dark");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    // Folders without it carry no note.
    assert.equal(await page.getByText("Configuration directory excluded").count(), 1);
    await page.context().close();
  });
});

describe("settings", () => {
  it("saves the display name and the download limit", async () => {
    const page = await loggedIn();
    await page.keyboard.press("s");
    await page.getByRole("heading", { name: "System Configuration" }).waitFor();
    await page.getByLabel("Display Name").fill("Browser Node");
    await page.getByLabel("Max Concurrent Downloads (Per Peer)").fill("3");
    await page.getByRole("button", { name: "Apply Changes" }).click();
    await page.getByText("Configuration Updated").waitFor();
    const config = (await daemon.api("GET", "/api/config", undefined, await daemon.login())).json;
    assert.equal(config.deviceName, "Browser Node");
    assert.equal(config.maxConcurrentDownloads, 3);
    assert.equal(await page.getByText("Desktop", { exact: true }).count(), 1, "loopback is not headless");
    await page.context().close();
  });
});

describe("log bar, theme and keys", () => {
  it("filters logs, counts them and keeps the filter", async () => {
    const page = await loggedIn();
    // A settings change writes log entries that reach the page over the live channel.
    await daemon.api("POST", "/api/logging/level", { level: "debug" }, await daemon.login());
    await page.getByRole("button", { name: "LOGS" }).click();
    await page.getByRole("button", { name: /^All \(\d+\)$/ }).waitFor();
    await waitFor(async () => (await page.locator(".log-list li.log").count()) > 0, 15000, "a log entry");
    await page.getByRole("button", { name: /^Err \(\d+\)$/ }).click();
    const errors = await page.locator(".log-list li.log").count();
    if (errors === 0) await page.getByText("No error logs to display").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("lorvane_log_filter")), "ERROR");
    await page.reload();
    await page.getByRole("button", { name: "LOGS" }).click();
    assert.equal(await page.getByRole("button", { name: /^Err/ }).getAttribute("aria-pressed"), "true");
    await page.context().close();
  });

  it("switches the theme and keeps it across a reload", async () => {
    const page = await loggedIn({ theme: "dark" });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    await page.getByRole("button", { name: "Switch to light mode" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    await page.reload();
    await page.getByRole("button", { name: "Switch to dark mode" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("lorvane-theme")), "light");
    await page.context().close();
  });

  it("letters switch views outside text fields; Escape closes the pairing panel", async () => {
    const page = await loggedIn();
    const cases = [
      ["s", "System Configuration"],
      ["a", "Keyboard shortcuts"],
      ["d", "Pending Shares"],
    ];
    for (const [key, heading] of cases) {
      await page.keyboard.press(key);
      await page.getByRole("heading", { name: heading }).waitFor();
    }
    await page.keyboard.press("p");
    const panel = page.getByRole("region", { name: "Secure Link" });
    await panel.waitFor();
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    // Typing in a text field is not a shortcut.
    await page.keyboard.press("s");
    await page.getByLabel("Display Name").fill("");
    await page.getByLabel("Display Name").press("a");
    await page.getByRole("heading", { name: "System Configuration" }).waitFor();
    assert.equal(await page.getByLabel("Display Name").inputValue(), "a");
    await page.context().close();
  });
});

describe("pairing panel", () => {
  it("pasting a PIN with spaces and dashes fills the six fields; Backspace walks back", async () => {
    const page = await loggedIn();
    await page.getByRole("button", { name: "Add Peer" }).click();
    const panel = page.getByRole("region", { name: "Secure Link" });
    const first = panel.getByLabel("PIN digit 1");
    await first.focus();
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text", "12 3-45 6");
      document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    const values = [];
    for (let i = 1; i <= 6; i++) values.push(await panel.getByLabel(`PIN digit ${i}`).inputValue());
    assert.deepEqual(values, ["1", "2", "3", "4", "5", "6"]);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "PIN digit 6");
    assert.equal(await panel.getByRole("button", { name: "Link Device" }).isEnabled(), true);
    // Clear the last two fields with Backspace: a filled field is cleared, an empty one moves back.
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "PIN digit 5");
    assert.equal(await panel.getByRole("button", { name: "Link Device" }).isEnabled(), false);
    await page.keyboard.type("x5");
    assert.equal(await panel.getByLabel("PIN digit 5").inputValue(), "5");
    await screenshot(page, "pairing-dark");
    await page.context().close();
  });

  it("typed digits advance, Enter sends, and the node's refusal is shown", async () => {
    const page = await loggedIn();
    await page.keyboard.press("p");
    const panel = page.getByRole("region", { name: "Secure Link" });
    await panel.getByLabel("PIN digit 1").focus();
    await page.keyboard.type("987654");
    await page.keyboard.press("Enter");
    // This node cannot reach a discovery server (or has no pairing service): an error shows.
    await panel.locator(".pair-side .error").filter({ hasText: /\S/ }).first().waitFor();
    const text = await panel.locator(".pair-side .error").allTextContents();
    assert.ok(text.some((t) => t.length > 0), "an error text is shown");
    await panel.getByRole("button", { name: "Click to Generate" }).click();
    await waitFor(async () => (await panel.locator(".pair-side .error").first().textContent()).length > 0, 20000, "PIN error");
    await page.context().close();
  });
});

describe("views", () => {
  const views = [
    ["dashboard", "d", "Pending Shares"],
    ["devices", null, "Connected Nodes"],
    ["conflicts", null, "Conflicts"],
    ["settings", "s", "System Configuration"],
    ["about", "a", "Keyboard shortcuts"],
  ];
  for (const theme of ["dark", "light"]) {
    for (const [width, label] of [
      [1280, "wide"],
      [360, "narrow"],
    ]) {
      it(`every main view renders in the ${theme} theme at ${width} px`, async () => {
        const page = await loggedIn({ theme, width, height: 760 });
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        for (const [name, key, heading] of views) {
          if (key) await page.keyboard.press(key);
          else {
            if (width < 800) await page.getByRole("button", { name: "Open menu" }).click();
            await page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: new RegExp(`^${name}`, "i") }).click();
          }
          await page.getByRole("heading", { name: heading, exact: false }).first().waitFor();
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `${name} fits ${width} px (overflow ${overflow})`);
          await screenshot(page, `${name}-${theme}-${label}`);
        }
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    }
  }
});

describe("password", () => {
  it("after a password is set the wrong one is refused and the right one logs in", async () => {
    await daemon.api("POST", "/api/settings", { newPassword: "hunter22" }, await daemon.login());
    const page = await newPage(browser);
    await page.goto(daemon.url);
    await page.getByPlaceholder("Enter Password").fill("wrong");
    await page.getByRole("button", { name: "Unlock Node" }).click();
    await page.getByText("Incorrect password").waitFor();
    await page.getByPlaceholder("Enter Password").fill("hunter22");
    await page.getByRole("button", { name: "Unlock Node" }).click();
    await page.getByText("Online", { exact: true }).waitFor();
    await page.context().close();
  });

  it("through a LAN address the page is headless: no startup settings, no directory opening", async () => {
    const lan = Object.values(os.networkInterfaces())
      .flat()
      .find((a) => a && a.family === "IPv4" && !a.internal);
    if (!lan) return; // no LAN address on this host
    const page = await newPage(browser);
    await page.goto(`http://${lan.address}:${daemon.port}/`);
    await page.getByPlaceholder("Enter Password").fill("hunter22");
    await page.getByRole("button", { name: "Unlock Node" }).click();
    await page.getByText("Online", { exact: true }).waitFor();
    await page.keyboard.press("s");
    await page.getByText("Headless", { exact: true }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "Startup & Behavior" }).count(), 0);
    await page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: /^Conflicts/ }).click();
    await page.locator("li.conflict").first().waitFor();
    assert.equal(await page.getByRole("button", { name: "Open folder" }).count(), 0);
    await screenshot(page, "settings-headless-dark");
    await page.context().close();
  });
});
