// Scoped tokens: the page works with any token that holds the rights for the action, and
// shows the service's refusal of one that does not.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { api, clickAndWait, eventually, launchBrowser, logEntry, openAdmin, startService } from "./harness.mjs";

const PRODUCT = "Demo App";
const BETA = "beta-pipeline-secret";
const ALL = "operator-secret";
const sha256 = (s) => createHash("sha256").update(s).digest("hex");

describe("admin page with scoped tokens", () => {
  let svc;
  let browser;
  let dir;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), "drovask-tokens-"));
    const tokens = {
      tokens: [
        { id: "beta-ci", sha256: sha256(BETA), products: [PRODUCT], channels: ["beta"], actions: ["publish"] },
        { id: "operator", sha256: sha256(ALL) },
      ],
    };
    await writeFile(join(dir, "tokens.json"), JSON.stringify(tokens));
    svc = await startService({ APP_PRODUCT: PRODUCT, APP_VENDOR: "Acme Tools", TOKENS_FILE: join(dir, "tokens.json") });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await svc?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  async function publish(page, channel) {
    await page.fill("#branch", "1.x");
    await page.selectOption("#channel", channel);
    await page.fill("#version", "1.0.0");
    await page.fill("#releasedAt", "2025-10-15T12:34:56Z");
    const inputs = page.locator("#assets .asset-row").nth(0).locator("input");
    await inputs.nth(0).fill("https://example.com/a.zip");
    await inputs.nth(1).fill(sha256("a"));
    await inputs.nth(2).fill("1");
    await clickAndWait(page, "#publish", ["POST /v1/publish"]);
  }

  // What each token's click is answered, as the page's log shows it.
  const cases = [
    { token: BETA, action: "publish to beta", run: (p) => publish(p, "beta"), log: '{"status":"ok"}' },
    {
      token: BETA,
      action: "publish to stable",
      run: (p) => publish(p, "stable"),
      log: `token beta-ci may not publish ${PRODUCT}/stable\n`,
    },
    {
      token: BETA,
      action: "set the vendor",
      run: async (p) => {
        await p.fill("#vendor", "Beta Vendor");
        await clickAndWait(p, "#saveVendorCfg", ["POST /v1/config"]);
      },
      log: "token beta-ci may not config *\n",
    },
    {
      token: BETA,
      action: "create a product",
      run: async (p) => {
        await p.fill("#newProdName", "Other");
        await clickAndWait(p, "#createProduct", ["POST /v1/products"]);
      },
      log: "token beta-ci may not catalogue Other\n",
    },
    {
      token: ALL,
      action: "set the vendor",
      run: async (p) => {
        await p.fill("#vendor", "Operator Vendor");
        await clickAndWait(p, "#saveVendorCfg", ["POST /v1/config"]);
      },
      log: '{"status":"ok"}',
    },
  ];
  for (const { token, action, run, log } of cases) {
    test(`${token === BETA ? "the beta pipeline's" : "the operator's"} token: ${action}`, async () => {
      const { page, seen, close } = await openAdmin(browser, svc, { storage: { apiToken: token } });
      try {
        await run(page);
        assert.equal(seen.requests.find((r) => r.method === "POST").headers.authorization, `Bearer ${token}`);
        await eventually(async () => assert.equal((await logEntry(page)).text, log));
        assert.deepEqual(seen.pageErrors, []);
      } finally {
        await close();
      }
    });
  }

  test("the refusals changed nothing", async () => {
    const products = await api(svc, "GET", "/v1/products");
    assert.deepEqual(products.json.products, [PRODUCT]);
    const values = await api(svc, "GET", "/v1/values");
    assert.equal(values.json.meta.vendor, "Operator Vendor");
    const manifest = await api(svc, "GET", "/v1/manifest");
    assert.deepEqual(Object.keys(manifest.json.releases["1.x"]), ["beta"]);
  });
});
