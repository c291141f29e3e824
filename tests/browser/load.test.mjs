// Loading the page: what it asks for, what it shows, which product it chooses.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  api,
  assetRows,
  eventually,
  holdTogether,
  launchBrowser,
  openAdmin,
  optionValues,
  startService,
} from "./harness.mjs";

const PRODUCT = "Demo & App";

describe("admin page load", () => {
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

  test("shows products, value selects and the manifest without script errors", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      assert.equal(await page.title(), "Drovask Admin");
      assert.equal(await page.textContent("h1"), "Drovask Admin");
      assert.equal(await page.getAttribute("html", "lang"), "de");
      assert.deepEqual(
        await page.$$eval("h2", (hs) => hs.map((h) => h.textContent)),
        ["Produkt-Konfiguration", "Pflege: Latest setzen", "Manifest (Produkt-spezifisch)", "Neues Produkt anlegen"],
      );

      assert.deepEqual(await optionValues(page, "#product"), [PRODUCT]);
      assert.deepEqual(await optionValues(page, "#arch"), ["386", "amd64", "arm64", "armv7", "ppc64le"]);
      assert.deepEqual(await optionValues(page, "#bit"), ["32", "64"]);
      assert.deepEqual(await optionValues(page, "#os"), ["freebsd", "linux", "macos", "windows"]);
      for (const id of ["#channel", "#defChannel", "#newProdChannel"]) {
        assert.deepEqual(await optionValues(page, id), ["beta", "nightly", "rc", "stable"]);
        assert.equal(await page.inputValue(id), "stable", id);
      }
      assert.equal(await page.inputValue("#vendor"), "Acme Tools");
      assert.equal(await page.inputValue("#defBranch"), "");
      assert.deepEqual(await assetRows(page), [["", "", "", ""]]);
      assert.equal(await page.evaluate(() => localStorage.getItem("product")), PRODUCT);

      const served = await api(svc, "GET", `/v1/manifest?product=${encodeURIComponent(PRODUCT)}`);
      assert.equal(await page.textContent("#manifest"), JSON.stringify(served.json, null, 2));

      const gets = seen.requests.filter((r) => r.path.startsWith("/v1/")).map((r) => `${r.method} ${r.path}${r.search}`);
      assert.deepEqual(gets.sort(), [
        "GET /v1/manifest?product=Demo%20%26%20App",
        "GET /v1/products",
        "GET /v1/values?product=Demo%20%26%20App",
      ]);
      assert.ok(
        seen.requests.every((r) => r.url.startsWith(`${svc.base}/`)),
        "the page fetches nothing from elsewhere",
      );
      assert.ok(seen.requests.every((r) => !("authorization" in r.headers)));
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(seen.consoleErrors, []);
      assert.deepEqual(seen.dialogs, []);
    } finally {
      await close();
    }
  });

  test("labels, placeholders and notes of the controls", async () => {
    const { page, close } = await openAdmin(browser, svc);
    try {
      const fields = [
        ["token", "API Token (für POST)", "Bearer Token"],
        ["product", "Produkt", null],
        ["defBranch", "Default Branch", "z.B. 12.x"],
        ["defChannel", "Default Channel", null],
        ["vendor", "Vendor (optional global)", "Vendor-Name"],
        ["branch", "Branch", "z.B. 12.x"],
        ["channel", "Channel", null],
        ["arch", "Arch", null],
        ["bit", "Bit", null],
        ["os", "OS", null],
        ["version", "Version", "12.3.1"],
        ["build", "Build", "optional"],
        ["releasedAt", "Released At (RFC3339)", "2025-10-15T12:34:56Z"],
        ["notesUrl", "Notes URL", /^https:\/\/\S+$/],
        ["newProdName", "Produkt-Name", /^z\.B\. \S/],
        ["newProdBranch", "Default Branch", "z.B. 1.x"],
        ["newProdChannel", "Default Channel", null],
      ];
      for (const [id, label, placeholder] of fields) {
        assert.equal(await page.textContent(`label[for="${id}"]`), label, id);
        const actual = await page.getAttribute(`#${id}`, "placeholder");
        if (placeholder instanceof RegExp) assert.match(actual, placeholder, id);
        else assert.equal(actual, placeholder, id);
      }
      const buttons = [
        ["makeDefault", "Als Default"],
        ["saveProductCfg", "Produkt-Defaults speichern"],
        ["saveVendorCfg", "Vendor speichern"],
        ["addAsset", "Asset hinzufügen"],
        ["publish", "Publish"],
        ["loadLatest", "Aktuelles Latest laden"],
        ["createProduct", "Produkt anlegen/aktualisieren"],
      ];
      for (const [id, text] of buttons) assert.equal((await page.textContent(`#${id}`)).trim(), text, id);
      assert.equal(await page.getAttribute("#makeDefault", "title"), "Als Default-Produkt setzen");
      assert.deepEqual(
        await page.$$eval(".btn", (bs) => bs.map((b) => b.id).sort()),
        ["publish", "saveProductCfg"],
      );

      const notes = await page.$$eval(".muted", (ns) => ns.map((n) => n.textContent.replace(/\s+/g, " ").trim()));
      for (const note of [
        "Pflege mehrerer Produkte pro Vendor",
        "lokal gespeichert",
        "wird in localStorage gemerkt",
        "GET /v1/manifest?product=...",
      ]) {
        assert.ok(notes.includes(note), note);
      }
      assert.ok(await page.$('.muted code:text-is("localStorage")'));
      assert.ok(await page.$('.muted code:text-is("/v1/manifest?product=...")'));
      assert.equal(await page.textContent("h3"), "Assets");

      await page.click("#addAsset");
      const placeholders = await page.$$eval("#assets .asset-row", (rows) =>
        rows.map((row) => Array.from(row.querySelectorAll("input"), (i) => i.placeholder)),
      );
      assert.deepEqual(placeholders, [
        ["URL", "SHA256", "Size (bytes)", "Signature URL"],
        ["URL", "SHA256", "Size (bytes)", "Signature URL"],
      ]);
    } finally {
      await close();
    }
  });

  test("values and manifest are loaded together", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    try {
      const held = await holdTogether(page, ["/v1/values", "/v1/manifest"]);
      await page.goto(`${svc.base}/admin`);
      assert.equal(await held.result, true, "both requests in flight at once");
    } finally {
      await context.close();
    }
  });

  describe("with a second product", () => {
    before(async () => {
      const res = await api(svc, "POST", "/v1/products", {
        product: "Zeta",
        default_branch: "3.x",
        default_channel: "beta",
      });
      assert.equal(res.status, 200, res.text);
    });

    const choices = [
      { stored: undefined, chosen: PRODUCT, why: "nothing stored: the default product" },
      { stored: "Zeta", chosen: "Zeta", why: "a listed product that was stored" },
      { stored: "Gone", chosen: PRODUCT, why: "an unlisted product gives way to the default" },
    ];
    for (const { stored, chosen, why } of choices) {
      test(`chooses the product: ${why}`, async () => {
        const storage = stored === undefined ? {} : { product: stored };
        const { page, close } = await openAdmin(browser, svc, { storage });
        try {
          assert.deepEqual(await optionValues(page, "#product"), [PRODUCT, "Zeta"]);
          assert.equal(await page.inputValue("#product"), chosen);
          assert.equal(await page.evaluate(() => localStorage.getItem("product")), chosen);
        } finally {
          await close();
        }
      });
    }

    test("changing the product stores it and reloads its values, manifest and asset rows", async () => {
      const { page, seen, close } = await openAdmin(browser, svc);
      try {
        await page.click("#addAsset");
        await page.fill("#assets .asset-row:first-child input >> nth=0", "https://example.invalid/x");
        await page.fill("#branch", "typed");

        const held = await holdTogether(page, ["/v1/values", "/v1/manifest"]);
        const before = seen.requests.length;
        await page.selectOption("#product", "Zeta");
        assert.equal(await held.result, true, "both requests in flight at once");

        await eventually(async () => {
          assert.equal(await page.inputValue("#defBranch"), "3.x");
          assert.equal(await page.inputValue("#branch"), "3.x");
          assert.equal(await page.inputValue("#defChannel"), "beta");
          assert.equal(await page.inputValue("#channel"), "beta");
          assert.deepEqual(await assetRows(page), [["", "", "", ""]]);
          assert.equal(JSON.parse(await page.textContent("#manifest")).product, "Zeta");
        });
        assert.equal(await page.evaluate(() => localStorage.getItem("product")), "Zeta");
        const asked = seen.requests.slice(before).map((r) => `${r.path}${r.search}`).sort();
        assert.deepEqual(asked, ["/v1/manifest?product=Zeta", "/v1/values?product=Zeta"]);
      } finally {
        await close();
      }
    });

    test("a load that fails or answers no JSON leaves the page as it was", async () => {
      const { page, seen, close } = await openAdmin(browser, svc);
      try {
        const manifest = await page.textContent("#manifest");
        await page.fill("#defBranch", "kept");
        await page.route((url) => url.pathname === "/v1/values", (route) =>
          route.fulfill({ status: 200, contentType: "text/plain", body: "kein JSON" }),
        );
        await page.route((url) => url.pathname === "/v1/manifest", (route) => route.abort());
        const answered = Promise.all([
          page.waitForEvent("requestfinished", { predicate: (r) => new URL(r.url()).pathname === "/v1/values" }),
          page.waitForEvent("requestfailed", { predicate: (r) => new URL(r.url()).pathname === "/v1/manifest" }),
        ]);
        await page.selectOption("#product", "Zeta");
        await answered;
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
        assert.equal(await page.inputValue("#defBranch"), "kept");
        assert.equal(await page.textContent("#manifest"), manifest);
        assert.equal(await page.textContent("#log"), "");
        assert.deepEqual(seen.pageErrors, []);
      } finally {
        await close();
      }
    });

    test("a write that fails in the network logs nothing", async () => {
      const { page, seen, close } = await openAdmin(browser, svc);
      try {
        await page.route((url) => url.pathname === "/v1/config", (route) => route.abort());
        const failed = page.waitForEvent("requestfailed");
        await page.click("#saveVendorCfg");
        assert.equal((await failed).method(), "POST");
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
        assert.equal(await page.textContent("#log"), "");
        assert.deepEqual(seen.pageErrors, []);
      } finally {
        await close();
      }
    });
  });
});
