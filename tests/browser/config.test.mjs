// Product defaults, vendor and default product: saved from the page and shown after a reload.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  api,
  clickAndWait,
  eventually,
  holdTogether,
  launchBrowser,
  logEntry,
  openAdmin,
  optionValues,
  settled,
  startService,
} from "./harness.mjs";

const PRODUCT = "Demo App";

const posts = (seen) => seen.requests.filter((r) => r.method === "POST");

describe("configuration from the admin page", () => {
  let svc;
  let browser;
  before(async () => {
    svc = await startService({ APP_PRODUCT: PRODUCT, APP_VENDOR: "Acme Tools" });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await svc?.stop();
  });

  test("product defaults are saved, reloaded together, and shown after a reload", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await page.fill("#defBranch", " 12.x ");
      await page.selectOption("#defChannel", "rc");
      const held = await holdTogether(page, ["/v1/values", "/v1/manifest"]);
      await clickAndWait(page, "#saveProductCfg", ["POST /v1/config", "GET /v1/values", "GET /v1/manifest"]);
      assert.equal(await held.result, true, "values and manifest reloaded together");

      const [post] = posts(seen);
      assert.equal(post.path + post.search, "/v1/config?product=Demo%20App");
      assert.equal(post.body, '{"default_branch":"12.x","default_channel":"rc"}');
      assert.equal(post.headers["content-type"], "application/json");
      await eventually(async () => {
        assert.equal((await logEntry(page)).text, '{"status":"ok"}');
        assert.equal(JSON.parse(await page.textContent("#manifest")).default_branch, "12.x");
      });

      await page.reload();
      await settled(page);
      assert.equal(await page.inputValue("#defBranch"), "12.x");
      assert.equal(await page.inputValue("#branch"), "12.x");
      assert.equal(await page.inputValue("#defChannel"), "rc");
      assert.equal(await page.inputValue("#channel"), "rc");
      assert.equal(await page.inputValue("#newProdChannel"), "stable");
    } finally {
      await close();
    }
  });

  test("an empty default branch leaves the saved one", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await page.fill("#defBranch", "");
      await clickAndWait(page, "#saveProductCfg", ["POST /v1/config", "GET /v1/values"]);
      assert.equal(posts(seen)[0].body, '{"default_branch":"","default_channel":"rc"}');
      await eventually(async () => assert.equal(await page.inputValue("#defBranch"), "12.x"));
    } finally {
      await close();
    }
  });

  test("the vendor is saved and shown after a reload", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await page.fill("#vendor", "  Neue Firma ");
      await clickAndWait(page, "#saveVendorCfg", ["POST /v1/config"]);
      const [post] = posts(seen);
      assert.equal(post.path + post.search, "/v1/config");
      assert.equal(post.body, '{"Vendor":"Neue Firma"}');
      await eventually(async () => assert.equal((await logEntry(page)).text, '{"status":"ok"}'));

      await page.reload();
      await settled(page);
      assert.equal(await page.inputValue("#vendor"), "Neue Firma");
      const values = await api(svc, "GET", "/v1/values");
      assert.equal(values.json.meta.vendor, "Neue Firma");
    } finally {
      await close();
    }
  });

  test("an empty vendor field leaves the vendor", async () => {
    const { page, close } = await openAdmin(browser, svc);
    try {
      await page.fill("#vendor", "   ");
      await clickAndWait(page, "#saveVendorCfg", ["POST /v1/config"]);
      await eventually(async () => assert.equal((await logEntry(page)).text, '{"status":"ok"}'));
      await page.reload();
      await settled(page);
      assert.equal(await page.inputValue("#vendor"), "Neue Firma");
    } finally {
      await close();
    }
  });

  test("the default product is saved and chosen by a fresh page", async () => {
    const res = await api(svc, "POST", "/v1/products", { product: "Zeta", default_branch: "3.x" });
    assert.equal(res.status, 200, res.text);

    const first = await openAdmin(browser, svc);
    try {
      const { page, seen } = first;
      assert.equal(await page.inputValue("#product"), PRODUCT);
      await page.selectOption("#product", "Zeta");
      await eventually(async () => assert.equal(await page.inputValue("#defBranch"), "3.x"));
      await clickAndWait(page, "#makeDefault", ["POST /v1/config", "GET /v1/products", "GET /v1/values"]);
      const [post] = posts(seen);
      assert.equal(post.path + post.search, "/v1/config");
      assert.equal(post.body, '{"DefaultProduct":"Zeta"}');
      await eventually(async () => assert.equal((await logEntry(page)).text, '{"status":"ok"}'));
    } finally {
      await first.close();
    }

    // A new context has no remembered product, so the page follows the service's default.
    const fresh = await openAdmin(browser, svc);
    try {
      assert.deepEqual(await optionValues(fresh.page, "#product"), [PRODUCT, "Zeta"]);
      assert.equal(await fresh.page.inputValue("#product"), "Zeta");
      assert.equal(await fresh.page.inputValue("#defBranch"), "3.x");
    } finally {
      await fresh.close();
    }
  });
});
