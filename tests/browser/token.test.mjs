// A service that demands a bearer token: the page's writes with and without it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  api,
  clickAndWait,
  eventually,
  launchBrowser,
  logEntry,
  openAdmin,
  settled,
  startService,
} from "./harness.mjs";

const PRODUCT = "Demo App";
const TOKEN = "s3cret-Token";

describe("admin page with a token", () => {
  let svc;
  let browser;
  before(async () => {
    svc = await startService({ APP_PRODUCT: PRODUCT, APP_VENDOR: "Acme Tools", API_TOKEN: TOKEN });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await svc?.stop();
  });

  // Each write action, with what it needs filled in, and the request it sends.
  const writes = [
    { button: "saveVendorCfg", request: "POST /v1/config", fill: { "#vendor": "Ohne Token" } },
    { button: "saveProductCfg", request: "POST /v1/config", fill: { "#defBranch": "9.x" } },
    { button: "makeDefault", request: "POST /v1/config", fill: {} },
    { button: "createProduct", request: "POST /v1/products", fill: { "#newProdName": "Ohne" } },
    {
      button: "publish",
      request: "POST /v1/publish",
      fill: { "#branch": "1.x", "#version": "1.0.0", "#releasedAt": "2025-10-15T12:34:56Z" },
    },
  ];
  for (const { button, request, fill } of writes) {
    test(`#${button} without the token logs "unauthorized" and changes nothing`, async () => {
      const { page, seen, close } = await openAdmin(browser, svc);
      try {
        for (const [selector, value] of Object.entries(fill)) await page.fill(selector, value);
        await clickAndWait(page, `#${button}`, [request]);
        const post = seen.requests.find((r) => r.method === "POST");
        assert.equal(post.headers.authorization, undefined);
        await eventually(async () => assert.equal((await logEntry(page)).text, "unauthorized\n"));
      } finally {
        await close();
      }
    });
  }

  test("a refused product creation still chooses the new name", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await page.fill("#newProdName", "Abgelehnt");
      await clickAndWait(page, "#createProduct", ["POST /v1/products", "GET /v1/products"]);
      await eventually(async () => {
        assert.equal(await page.evaluate(() => localStorage.getItem("product")), "Abgelehnt");
        assert.equal(await page.$eval("#product", (s) => s.selectedIndex), -1);
        const last = seen.requests.slice(-2).map((r) => r.path + r.search).sort();
        assert.deepEqual(last, ["/v1/manifest", "/v1/values?product="]);
      });
      assert.equal((await logEntry(page)).text, "unauthorized\n");
    } finally {
      await close();
    }
  });

  test("the refused writes left the manifest as it was", async () => {
    const products = await api(svc, "GET", "/v1/products");
    assert.deepEqual(products.json, { default: PRODUCT, products: [PRODUCT] });
    const values = await api(svc, "GET", "/v1/values");
    assert.equal(values.json.meta.vendor, "Acme Tools");
    assert.equal(values.json.defaults.branch, "");
  });

  test("a token typed with blanks is stored as typed and sent trimmed", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await page.fill("#token", `  ${TOKEN}  `);
      assert.equal(await page.evaluate(() => localStorage.getItem("apiToken")), `  ${TOKEN}  `);
      await page.fill("#vendor", "Mit Token");
      await clickAndWait(page, "#saveVendorCfg", ["POST /v1/config"]);
      const post = seen.requests.find((r) => r.method === "POST");
      assert.equal(post.headers.authorization, `Bearer ${TOKEN}`);
      await eventually(async () => assert.equal((await logEntry(page)).text, '{"status":"ok"}'));

      // The field is filled from storage on the next load; reading requests carry no token.
      const before = seen.requests.length;
      await page.reload();
      await settled(page);
      assert.equal(await page.inputValue("#token"), `  ${TOKEN}  `);
      assert.equal(await page.inputValue("#vendor"), "Mit Token");
      const reads = seen.requests.slice(before).filter((r) => r.path.startsWith("/v1/"));
      assert.ok(reads.length >= 3);
      assert.ok(reads.every((r) => r.method === "GET" && !("authorization" in r.headers)));
    } finally {
      await close();
    }
  });

  test("a wrong token is refused", async () => {
    const { page, seen, close } = await openAdmin(browser, svc, { storage: { apiToken: "falsch" } });
    try {
      assert.equal(await page.inputValue("#token"), "falsch");
      await clickAndWait(page, "#saveVendorCfg", ["POST /v1/config"]);
      assert.equal(seen.requests.find((r) => r.method === "POST").headers.authorization, "Bearer falsch");
      await eventually(async () => assert.equal((await logEntry(page)).text, "unauthorized\n"));
    } finally {
      await close();
    }
  });
});
