// A service without any product: the fallbacks, the alerts, and the first product.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  api,
  clickAndWait,
  eventually,
  launchBrowser,
  logEntry,
  openAdmin,
  optionValues,
  startService,
} from "./harness.mjs";

describe("admin page without products", () => {
  let svc;
  let browser;
  before(async () => {
    svc = await startService({ APP_PRODUCT: " ", APP_VENDOR: "Leer GmbH" });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await svc?.stop();
  });

  test("asks for the fallback values and shows the whole manifest", async () => {
    const { page, seen, close } = await openAdmin(browser, svc, { storage: { product: "Verschwunden" } });
    try {
      assert.deepEqual(await optionValues(page, "#product"), []);
      assert.equal(await page.evaluate(() => localStorage.getItem("product")), "");
      const asked = seen.requests.filter((r) => r.path.startsWith("/v1/")).map((r) => `${r.path}${r.search}`);
      assert.deepEqual(asked.sort(), ["/v1/manifest", "/v1/products", "/v1/values?product="]);

      const manifest = JSON.parse(await page.textContent("#manifest"));
      assert.deepEqual(manifest.products, {});
      assert.equal(manifest.vendor, "Leer GmbH");
      assert.equal(await page.inputValue("#defBranch"), "");
      assert.equal(await page.inputValue("#defChannel"), "stable");
      assert.equal(await page.inputValue("#vendor"), "Leer GmbH");
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await close();
    }
  });

  const needsProduct = ["publish", "loadLatest", "saveProductCfg", "makeDefault"];
  for (const id of needsProduct) {
    test(`#${id} alerts "Kein Produkt gewählt" and sends nothing`, async () => {
      const { page, seen, close } = await openAdmin(browser, svc);
      try {
        await page.fill("#version", "1.0.0");
        await page.fill("#defBranch", "1.x");
        const before = seen.requests.length;
        await page.click(`#${id}`);
        await eventually(() => assert.deepEqual(seen.dialogs, [{ type: "alert", message: "Kein Produkt gewählt" }]));
        // A request the action sent would have been issued before its alert.
        assert.deepEqual(seen.requests.slice(before), []);
        assert.equal(await page.textContent("#log"), "");
      } finally {
        await close();
      }
    });
  }

  for (const name of ["", "   "]) {
    test(`creating a product named ${JSON.stringify(name)} alerts "Produkt-Name fehlt"`, async () => {
      const { page, seen, close } = await openAdmin(browser, svc);
      try {
        await page.fill("#newProdName", name);
        const before = seen.requests.length;
        await page.click("#createProduct");
        await eventually(() => assert.deepEqual(seen.dialogs, [{ type: "alert", message: "Produkt-Name fehlt" }]));
        assert.deepEqual(seen.requests.slice(before), []);
      } finally {
        await close();
      }
    });
  }

  test("creating a product posts it, chooses it and loads its values", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await page.fill("#newProdName", "  Neu Werk ");
      await page.fill("#newProdBranch", " 1.x ");
      await page.selectOption("#newProdChannel", "beta");
      await clickAndWait(page, "#createProduct", [
        "POST /v1/products",
        "GET /v1/products",
        "GET /v1/values",
        "GET /v1/manifest",
      ]);

      const post = seen.requests.find((r) => r.method === "POST");
      assert.equal(post.path + post.search, "/v1/products");
      assert.equal(post.body, '{"product":"Neu Werk","default_branch":"1.x","default_channel":"beta"}');
      assert.equal(post.headers["content-type"], "application/json");
      assert.equal(post.headers.authorization, undefined);

      await eventually(async () => {
        assert.equal((await logEntry(page)).text, '{"status":"ok"}');
        assert.deepEqual(await optionValues(page, "#product"), ["Neu Werk"]);
        assert.equal(await page.inputValue("#product"), "Neu Werk");
        assert.equal(await page.inputValue("#defBranch"), "1.x");
        assert.equal(await page.inputValue("#branch"), "1.x");
        assert.equal(await page.inputValue("#defChannel"), "beta");
        assert.equal(JSON.parse(await page.textContent("#manifest")).product, "Neu Werk");
      });
      assert.equal(await page.evaluate(() => localStorage.getItem("product")), "Neu Werk");
      const last = seen.requests.filter((r) => r.method === "GET").slice(-2).map((r) => r.path + r.search).sort();
      assert.deepEqual(last, ["/v1/manifest?product=Neu%20Werk", "/v1/values?product=Neu%20Werk"]);

      const products = await api(svc, "GET", "/v1/products");
      assert.deepEqual(products.json, { default: "Neu Werk", products: ["Neu Werk"] });
    } finally {
      await close();
    }
  });

  test("a further product is chosen after creation although it is not the default", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      assert.equal(await page.inputValue("#product"), "Neu Werk");
      await page.fill("#newProdName", "Zweit");
      await clickAndWait(page, "#createProduct", ["POST /v1/products", "GET /v1/products"]);
      await eventually(async () => {
        assert.deepEqual(await optionValues(page, "#product"), ["Neu Werk", "Zweit"]);
        assert.equal(await page.inputValue("#product"), "Zweit");
        assert.equal(JSON.parse(await page.textContent("#manifest")).product, "Zweit");
        assert.equal(await page.inputValue("#defChannel"), "stable");
      });
      assert.equal(await page.evaluate(() => localStorage.getItem("product")), "Zweit");
      assert.ok(seen.requests.some((r) => r.search === "?product=Zweit" && r.path === "/v1/values"));
      assert.equal((await api(svc, "GET", "/v1/products")).json.default, "Neu Werk");
    } finally {
      await close();
    }
  });
});
