// Drives the dashboard of one node through a user's steps; run by the multi-node tests inside
// that node's network namespace. Usage: node drive.mjs STEP URL ARGS...
//   share URL LABEL PATH PEER_NAME     add a folder and share it with the paired device
//   accept URL LABEL PATH               accept the device's offer into a new folder at PATH
//   conflicts URL COPY_NAME COPY_PATH   the conflict list shows the copy; its path is copied
// Exits 0 when the step succeeded; a screenshot of the end state goes to the test output.
import assert from "node:assert/strict";
import { launchBrowser, openDashboard, screenshot } from "./harness.mjs";

const WAIT_MS = 90_000;

const steps = {
  async share(page, label, path, peerName) {
    await page.getByRole("button", { name: "Add folder" }).click();
    const dialog = page.getByRole("dialog", { name: "Add Local Folder" });
    await dialog.getByLabel("Folder Label").fill(label);
    await dialog.getByPlaceholder("Enter path or browse...").fill(path);
    const peer = dialog.getByRole("checkbox", { name: peerName });
    await peer.waitFor({ timeout: WAIT_MS });
    await peer.check();
    await dialog.getByRole("button", { name: "Add Folder" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: new RegExp(label) }).waitFor();
    return "share";
  },

  async accept(page, label, path) {
    // The offer reaches the sidebar's 10 s poll of pending offers.
    const offer = page.getByRole("region", { name: "Pending Shares" }).locator("li", { hasText: label });
    await offer.getByRole("button", { name: "Accept" }).click({ timeout: WAIT_MS });
    const dialog = page.getByRole("dialog", { name: "Accept Folder" });
    await dialog.getByText(`Where should we store ${label}?`).waitFor();
    await dialog.getByPlaceholder("Enter path or browse...").fill(path);
    await dialog.getByRole("button", { name: "Sync Now" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: new RegExp(label) }).waitFor();
    return "accept";
  },

  async conflicts(page, copyName, copyPath) {
    const nav = page.getByRole("navigation", { name: "Views" });
    await nav.getByLabel(/\d+ conflicts/).waitFor({ timeout: WAIT_MS });
    await nav.getByRole("button", { name: /^Conflicts/ }).click();
    const row = page.locator("li.conflict", { hasText: copyName });
    await row.waitFor();
    await row.getByRole("button", { name: `Copy the path of ${copyName}` }).click();
    await row.getByText("Copied").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), copyPath);
    return "conflicts";
  },
};

const [step, url, ...args] = process.argv.slice(2);
if (!steps[step] || !url) {
  console.error("usage: node drive.mjs share|accept|conflicts URL ARGS...");
  process.exit(2);
}
const browser = await launchBrowser();
let page;
try {
  page = await openDashboard(browser, url);
  const name = await steps[step](page, ...args);
  await screenshot(page, `two-nodes-${name}`);
  console.log(`${step}: ok`);
} catch (e) {
  if (page) await screenshot(page, `two-nodes-${step}-failed`).catch(() => {});
  console.error(`${step} failed: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
