// Markup in the service's data is shown as text and never runs.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  api,
  assetRows,
  clickAndWait,
  eventually,
  launchBrowser,
  logEntry,
  openAdmin,
  optionValues,
  startService,
} from "./harness.mjs";

const MARKUP = "<img src=x onerror=alert(1)>";
const PRODUCT = "Demo App";

describe("markup from the service", () => {
  let svc;
  let browser;
  before(async () => {
    svc = await startService({ APP_PRODUCT: PRODUCT, APP_VENDOR: MARKUP });
    browser = await launchBrowser();
    const published = await api(svc, "POST", `/v1/publish?product=${encodeURIComponent(PRODUCT)}`, {
      branch: "1.x",
      channel: "stable",
      arch: "amd64",
      bit: "64",
      os: "linux",
      release: {
        version: MARKUP,
        build: MARKUP,
        released_at: "2025-10-15T12:34:56Z",
        notes_url: MARKUP,
        assets: [{ url: MARKUP, sha256: MARKUP, size_bytes: 3, signature_url: MARKUP }],
      },
    });
    assert.equal(published.status, 200, published.text);
    const created = await api(svc, "POST", "/v1/products", { product: MARKUP });
    assert.equal(created.status, 200, created.text);
  });
  after(async () => {
    await browser?.close();
    await svc?.stop();
  });

  const imgCount = (page) => page.evaluate(() => document.getElementsByTagName("img").length);

  test("release, vendor, product names and messages show as text", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      assert.deepEqual(await optionValues(page, "#product"), [PRODUCT, MARKUP].sort());
      assert.ok((await page.$$eval("#product option", (os) => os.map((o) => o.textContent))).includes(MARKUP));
      assert.equal(await page.inputValue("#vendor"), MARKUP);
      assert.ok((await page.textContent("#manifest")).includes(`"version": "${MARKUP}"`));

      await page.fill("#branch", "1.x");
      await page.selectOption("#os", "linux");
      await page.selectOption("#arch", "amd64");
      await page.selectOption("#bit", "64");
      await clickAndWait(page, "#loadLatest", ["GET /v1/latest"]);
      await eventually(async () => {
        for (const id of ["#version", "#build", "#notesUrl"]) assert.equal(await page.inputValue(id), MARKUP, id);
        assert.deepEqual(await assetRows(page), [[MARKUP, MARKUP, "3", MARKUP]]);
      });

      // A value that the server echoes in its refusal reaches the log as text.
      await page.$eval("#channel", (select, value) => {
        select.options[select.selectedIndex].value = value;
      }, MARKUP);
      await page.fill("#releasedAt", "2025-10-15T12:34:56Z");
      // The page reloads the manifest after any publish answer; wait for that load too, or its
      // answer for the earlier product can land after the product chosen below.
      await clickAndWait(page, "#publish", ["POST /v1/publish", "GET /v1/manifest"]);
      await eventually(async () => assert.equal((await logEntry(page)).text, `invalid channel: ${MARKUP}\n`));

      // A product whose name is markup can be chosen like any other.
      await page.selectOption("#product", MARKUP);
      await eventually(async () => assert.equal(JSON.parse(await page.textContent("#manifest")).product, MARKUP));

      assert.equal(await imgCount(page), 0);
      assert.deepEqual(seen.dialogs, []);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await close();
    }
  });
});
