// The page of rollouts: every rollout listed as text, and each of its changes sent only once
// confirmed, against a service with ROLLOUTS=1.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { api, eventually, launchBrowser, openPage, startService } from "./harness.mjs";

const PRODUCT = "Demo App";
const TOKEN = "rollout-secret";
const MARKUP = "<img src=x onerror=alert(1)>";
const LINUX = { branch: "1.x", channel: "stable", arch: "amd64", bit: "64", os: "linux" };
const WINDOWS = { ...LINUX, os: "windows" };
const SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const query = `?product=${encodeURIComponent(PRODUCT)}`;
const rowOf = (slot) => `tr[data-slot="${[PRODUCT, slot.branch, slot.channel, slot.arch, slot.bit, slot.os].join("/")}"]`;

function release(version) {
  return { version, released_at: "2025-10-15T12:34:56Z", assets: [{ url: "https://example.com/a", sha256: SHA }] };
}

async function publish(slot, version, rollout) {
  const body = { ...slot, release: release(version) };
  if (rollout) body.rollout = rollout;
  const r = await api(svc, "POST", `/v1/publish${query}`, body, TOKEN);
  assert.equal(r.status, 200, r.text);
}

// What a row shows: candidate, percentage, steps, state, and which buttons are enabled.
function shown(page, slot) {
  return page.$eval(rowOf(slot), (row) => ({
    candidate: row.querySelector(".candidate").textContent,
    percent: row.querySelector(".percent").textContent,
    steps: Array.from(row.querySelectorAll(".steps div"), (d) => d.textContent),
    state: row.querySelector(".state").textContent,
    enabled: Array.from(row.querySelectorAll("button"), (b) => b.name).filter(
      (name) => !row.querySelector(`button[name=${name}]`).disabled,
    ),
  }));
}

let svc;

describe("rollouts page", () => {
  let browser;
  before(async () => {
    svc = await startService({ APP_PRODUCT: PRODUCT, API_TOKEN: TOKEN, ROLLOUTS: "1" });
    browser = await launchBrowser();
    await publish(LINUX, "1.0");
    await publish(LINUX, "2.0", { percent: 10 });
    await publish(WINDOWS, MARKUP, { steps: [{ at: "2999-01-01T00:00:00Z", percent: 5 }] });
    const halted = await api(svc, "POST", `/v1/rollout${query}`, { ...WINDOWS, halt: MARKUP }, TOKEN);
    assert.equal(halted.status, 200, halted.text);
  });
  after(async () => {
    await browser?.close();
    await svc?.stop();
  });

  test("lists every rollout, markup as text", async () => {
    const { page, seen, close } = await openPage(browser, svc, "/admin/rollouts");
    try {
      await page.waitForSelector("body[data-loaded]");
      assert.equal(await page.isVisible("#historySection"), false, "no history without HISTORY=1");
      assert.equal(await page.locator("#rollouts tr").count(), 2);
      assert.deepEqual(await shown(page, LINUX), {
        candidate: "2.0",
        percent: "10 %",
        steps: [],
        state: "aktiv",
        enabled: ["percent", "halt", "promote", "cancel"],
      });
      assert.deepEqual(await shown(page, WINDOWS), {
        candidate: MARKUP,
        percent: "0 %",
        steps: ["2999-01-01T00:00:00Z → 5 %"],
        state: `angehalten: ${MARKUP}`,
        enabled: ["percent", "resume", "promote", "cancel"],
      });
      assert.equal(await page.evaluate(() => document.getElementsByTagName("img").length), 0);
      assert.deepEqual(seen.dialogs, []);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await close();
    }
  });

  test("percentage, halt, resume, promote and cancel, each once confirmed", async () => {
    const { page, seen, close } = await openPage(browser, svc, "/admin/rollouts", { storage: { apiToken: TOKEN } });
    try {
      await page.waitForSelector("body[data-loaded]");
      const posts = () => seen.requests.filter((r) => r.method === "POST" && r.path === "/v1/rollout");
      const row = rowOf(LINUX);
      const press = async (name) => {
        const before = seen.dialogs.length;
        await page.click(`${row} button[name=${name}]`);
        await eventually(() => assert.equal(seen.dialogs.length, before + 1));
        return seen.dialogs.at(-1);
      };

      // Refused on the page: no dialog but the hint, nothing sent.
      await page.fill(`${row} .percent-input`, "100.5");
      assert.equal((await press("percent")).type, "alert");
      assert.equal((await press("halt")).message, "Grund fehlt");

      // Dismissed: nothing sent.
      await page.fill(`${row} .percent-input`, "25.5");
      const asked = await press("percent");
      assert.equal(asked.type, "confirm");
      assert.match(asked.message, /25\.5 %/);
      assert.deepEqual(posts(), []);

      seen.accept = true;
      await press("percent");
      await eventually(async () => assert.equal((await shown(page, LINUX)).percent, "25.5 %"));
      assert.deepEqual(JSON.parse(posts()[0].body), { product: PRODUCT, ...LINUX, percent: 25.5 });
      assert.equal(posts()[0].headers.authorization, `Bearer ${TOKEN}`);

      await page.fill(`${row} .reason`, "crash on start");
      await press("halt");
      await eventually(async () => assert.equal((await shown(page, LINUX)).state, "angehalten: crash on start"));
      assert.deepEqual((await shown(page, LINUX)).enabled, ["percent", "resume", "promote", "cancel"]);
      await press("resume");
      await eventually(async () => assert.equal((await shown(page, LINUX)).state, "aktiv"));

      await press("promote");
      await eventually(async () => assert.equal(await page.locator(row).count(), 0));
      const latest = await api(svc, "GET", `/v1/latest${query}&${new URLSearchParams(LINUX)}`);
      assert.equal(latest.json.release.version, "2.0");

      await page.click(`${rowOf(WINDOWS)} button[name=cancel]`);
      await eventually(async () => assert.equal(await page.isVisible("#noRollouts"), true));
      assert.deepEqual(
        posts().map((p) => Object.keys(JSON.parse(p.body)).at(-1)),
        ["percent", "halt", "resume", "promote", "cancel"],
      );
      const windows = await api(svc, "GET", `/v1/latest${query}&${new URLSearchParams(WINDOWS)}`);
      assert.equal(windows.status, 404, "cancel leaves the slot without a release, as before");
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await close();
    }
  });

  test("with the history on too, the page shows both", async () => {
    const both = await startService({ APP_PRODUCT: PRODUCT, ROLLOUTS: "1", HISTORY: "1" });
    const { page, close } = await openPage(browser, both, "/admin/rollouts");
    try {
      await page.waitForSelector("body[data-loaded]");
      assert.equal(await page.isVisible("#rolloutsSection"), true);
      assert.equal(await page.isVisible("#historySection"), true);
    } finally {
      await close();
      await both.stop();
    }
  });

  test("the page is not served without rollouts", async () => {
    const plain = await startService({ APP_PRODUCT: PRODUCT, HISTORY: "1" });
    try {
      const res = await fetch(`${plain.base}/admin/rollouts`, { redirect: "manual" });
      assert.equal(res.status, 303);
    } finally {
      await plain.stop();
    }
  });
});
