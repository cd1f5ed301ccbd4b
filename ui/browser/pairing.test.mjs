// Two real daemons and a real discovery server on 127.0.0.1: one dashboard issues a PIN, the
// other types it in, both Devices views list the other; removing the device on one dashboard
// removes it on both.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Daemon, Discovery, launchBrowser, openDashboard, screenshot, waitFor } from "./harness.mjs";

// Pairing, removal and unpair notices each reach the other dashboard with a state message
// (every 5 s when something changed).
const SPREAD_MS = 30_000;

describe("pairing two nodes by PIN", { skip: !Discovery.available() && "no lorvane-discovery built" }, () => {
  let discovery;
  let alpha;
  let beta;
  let browser;

  before(async () => {
    discovery = await Discovery.start();
    [alpha, beta] = await Promise.all([
      Daemon.start({ discovery: discovery.url, name: "Alpha Desk" }),
      Daemon.start({ discovery: discovery.url, name: "Beta Laptop" }),
    ]);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await Promise.all([alpha?.stop(), beta?.stop()]);
    await discovery?.stop();
  });

  async function devicesView(daemon) {
    const page = await openDashboard(browser, daemon.url);
    await page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: /^Devices/ }).click();
    await page.getByRole("heading", { name: /Connected Nodes/ }).waitFor();
    return page;
  }

  const deviceCard = (page, name) => page.locator("article.device-card", { hasText: name });

  it("a PIN from one dashboard typed into the other pairs them; removal unpairs both", async () => {
    const [pageA, pageB] = await Promise.all([devicesView(alpha), devicesView(beta)]);
    for (const page of [pageA, pageB]) await page.getByText("No paired devices yet").waitFor();

    // Alpha broadcasts: the PIN shows digit by digit, is on the clipboard and counts down.
    const panelA = pageA.getByRole("region", { name: "Secure Link" });
    await panelA.getByRole("button", { name: "Click to Generate" }).click();
    const digits = panelA.locator(".pin-digits");
    await digits.waitFor();
    const pin = (await digits.getAttribute("aria-label")).replace(/\D/g, "");
    assert.match(pin, /^\d{6}$/);
    assert.equal(await pageA.evaluate(() => navigator.clipboard.readText()), pin);
    assert.match(await panelA.locator(".countdown").textContent(), /^[45]:\d\d$/);
    await screenshot(pageA, "pairing-pin-dark");

    // Beta types it in and links.
    const panelB = pageB.getByRole("region", { name: "Secure Link" });
    await panelB.getByLabel("PIN digit 1").focus();
    await pageB.keyboard.type(pin);
    await panelB.getByRole("button", { name: "Link Device" }).click();
    await panelB.getByText("Connected!").waitFor();
    assert.equal(await panelB.getByLabel("PIN digit 1").inputValue(), "", "the fields are cleared");
    await screenshot(pageB, "pairing-connected-dark");

    // Each Devices view lists the other node.
    for (const [page, other] of [
      [pageA, beta],
      [pageB, alpha],
    ]) {
      const card = deviceCard(page, other === beta ? "Beta Laptop" : "Alpha Desk");
      await card.waitFor({ timeout: SPREAD_MS });
      assert.ok((await card.textContent()).includes(`${other.deviceId.slice(0, 16)}...`));
      await page.getByText("1 devices", { exact: true }).waitFor();
    }
    await deviceCard(pageA, "Beta Laptop").getByRole("button", { expanded: false }).click();
    await deviceCard(pageA, "Beta Laptop").getByText("Remove Device").waitFor();
    await screenshot(pageA, "devices-paired-dark");

    // Beta removes Alpha after confirming; Alpha learns of it through the discovery server.
    const cardB = deviceCard(pageB, "Alpha Desk");
    await cardB.getByRole("button", { expanded: false }).click();
    let question = "";
    pageB.once("dialog", (d) => {
      question = d.message();
      d.accept();
    });
    await cardB.getByRole("button", { name: "Remove Device" }).click();
    await cardB.waitFor({ state: "detached", timeout: SPREAD_MS });
    assert.equal(question, "Terminate connection with this node?");
    await deviceCard(pageA, "Beta Laptop").waitFor({ state: "detached", timeout: SPREAD_MS });
    for (const page of [pageA, pageB]) await page.getByText("No paired devices yet").waitFor();
    await screenshot(pageA, "devices-removed-dark");
    for (const daemon of [alpha, beta]) {
      const listed = await daemon.api("GET", "/api/devices", undefined, await daemon.login());
      assert.deepEqual(listed.json, []);
    }
    assert.deepEqual([...pageA.errors, ...pageB.errors], []);
  });
});
