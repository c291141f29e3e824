// The history view of /admin/history: a slot's entries, and "roll back to this" after a
// confirmation.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { api, eventually, launchBrowser, openPage, startService } from "./harness.mjs";

const PRODUCT = "Demo App";
const TOKEN = "history-secret";
const MARKUP = "<img src=x onerror=alert(1)>";
const SLOT = { branch: "1.x", channel: "stable", arch: "amd64", bit: "64", os: "linux" };
const SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const query = `?product=${encodeURIComponent(PRODUCT)}`;

function release(version) {
  return { version, released_at: "2025-10-15T12:34:56Z", assets: [{ url: "https://example.com/a", sha256: SHA }] };
}

// The rows of the history table: seq, version column, whether it offers a roll back.
function historyRows(page) {
  return page.$$eval("#history tr", (rows) =>
    rows.map((row) => ({
      seq: row.dataset.seq,
      action: row.children[3].textContent,
      change: row.children[5].textContent,
      rollback: row.querySelector("button[name=rollback]") !== null,
    })),
  );
}

describe("history view", () => {
  let svc;
  let browser;
  before(async () => {
    svc = await startService({ APP_PRODUCT: PRODUCT, API_TOKEN: TOKEN, HISTORY: "1" });
    browser = await launchBrowser();
    for (const version of ["1.0", MARKUP, "1.2"]) {
      const r = await api(svc, "POST", `/v1/publish${query}`, { ...SLOT, release: release(version) }, TOKEN);
      assert.equal(r.status, 200, r.text);
    }
  });
  after(async () => {
    await browser?.close();
    await svc?.stop();
  });

  test("lists the entries as text and rolls back only once confirmed", async () => {
    const { page, seen, close } = await openPage(browser, svc, "/admin/history", { storage: { apiToken: TOKEN } });
    try {
      await page.waitForSelector("body[data-loaded]");
      assert.equal(await page.isVisible("#historySection"), true);
      // Without rollouts the section stays hidden.
      assert.equal(await page.isVisible("#rolloutsSection"), false);
      assert.deepEqual(await historyRows(page), [
        { seq: "3", action: "publish", change: `${MARKUP} → 1.2`, rollback: true },
        { seq: "2", action: "publish", change: `1.0 → ${MARKUP}`, rollback: true },
        { seq: "1", action: "publish", change: "– → 1.0", rollback: true },
      ]);

      const rollbacks = () => seen.requests.filter((r) => r.method === "POST" && r.path === "/v1/rollback");
      const first = 'tr[data-seq="1"] button[name=rollback]';
      await page.click(first);
      await eventually(() => assert.equal(seen.dialogs.length, 1));
      assert.equal(seen.dialogs[0].type, "confirm");
      assert.match(seen.dialogs[0].message, /Demo App\/1\.x\/stable\/amd64\/64\/linux auf 1\.0 \(Eintrag 1\)/);
      assert.deepEqual(rollbacks(), [], "dismissed: nothing sent");

      seen.accept = true;
      await page.click(first);
      await eventually(async () => assert.equal((await historyRows(page))[0]?.action, "rollback"));
      const [sent] = rollbacks();
      assert.equal(sent.headers.authorization, `Bearer ${TOKEN}`);
      assert.deepEqual(JSON.parse(sent.body), { product: PRODUCT, ...SLOT, to: 1 });
      assert.equal((await historyRows(page))[0].change, "1.2 → 1.0");
      const latest = await api(svc, "GET", `/v1/latest${query}&${new URLSearchParams(SLOT)}`);
      assert.equal(latest.json.release.version, "1.0");

      // A filter that matches nothing empties the table.
      await page.selectOption("#histOs", "windows");
      await page.click("#loadHistory");
      await eventually(async () => assert.deepEqual(await historyRows(page), []));

      assert.equal(await page.evaluate(() => document.getElementsByTagName("img").length), 0);
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(seen.consoleErrors, []);
    } finally {
      await close();
    }
  });

  test("without the token the view says why it is empty", async () => {
    const { page, seen, close } = await openPage(browser, svc, "/admin/history");
    try {
      await page.waitForSelector("body[data-loaded]");
      assert.equal(await page.isVisible("#historySection"), true);
      assert.equal(await page.locator("#history tr").count(), 0);
      assert.match(await page.textContent("#log"), /\n401 unauthorized\n$/);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await close();
    }
  });

  test("the page is not served without the history", async () => {
    const plain = await startService({ APP_PRODUCT: PRODUCT });
    try {
      const res = await fetch(`${plain.base}/admin/history`, { redirect: "manual" });
      assert.equal(res.status, 303);
    } finally {
      await plain.stop();
    }
  });
});
