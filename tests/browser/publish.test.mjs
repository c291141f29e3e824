// Publishing from the form and loading a slot's current release back into it.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import {
  api,
  assetRows,
  clickAndWait,
  eventually,
  launchBrowser,
  logEntry,
  openAdmin,
  settled,
  startService,
} from "./harness.mjs";

const PRODUCT = "Demo App";
const ARTIFACTS = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
const SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

async function fillTuple(page, { branch, channel, arch, bit, os }) {
  await page.fill("#branch", branch);
  await page.selectOption("#channel", channel);
  await page.selectOption("#arch", arch);
  await page.selectOption("#bit", bit);
  await page.selectOption("#os", os);
}

// Fills the asset rows, adding rows as needed; each row is [url, sha256, size, signature].
async function fillAssets(page, rows) {
  for (let i = 0; i < rows.length; i++) {
    if (i > 0) await page.click("#addAsset");
    const inputs = page.locator("#assets .asset-row").nth(i).locator("input");
    for (let j = 0; j < 4; j++) await inputs.nth(j).fill(rows[i][j]);
  }
}

const lastPost = (seen) => seen.requests.filter((r) => r.method === "POST").at(-1);

describe("publishing from the admin page", () => {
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

  const tuple = { branch: " 12.x ", channel: "beta", arch: "arm64", bit: "64", os: "linux" };

  test("publishes the form and reads the release back", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await fillTuple(page, tuple);
      await page.fill("#version", " 12.3.1 ");
      await page.fill("#build", "b7");
      await page.fill("#releasedAt", "2025-10-15T12:34:56Z");
      await page.fill("#notesUrl", "https://example.invalid/notes/12.3.1");
      await fillAssets(page, [
        [" https://example.invalid/app-12.3.1.tar.gz ", ` ${SHA} `, " 12abc ", " https://example.invalid/app.sig "],
        ["https://example.invalid/unsigned.tar.gz", "  ", "99", ""],
      ]);
      await clickAndWait(page, "#publish", ["POST /v1/publish", "GET /v1/manifest"]);

      const post = lastPost(seen);
      assert.equal(post.path + post.search, "/v1/publish?product=Demo%20App");
      assert.equal(post.headers["content-type"], "application/json");
      assert.equal(post.headers.authorization, undefined);
      assert.equal(
        post.body,
        JSON.stringify({
          branch: "12.x",
          channel: "beta",
          arch: "arm64",
          bit: "64",
          os: "linux",
          release: {
            version: "12.3.1",
            build: "b7",
            released_at: "2025-10-15T12:34:56Z",
            notes_url: "https://example.invalid/notes/12.3.1",
            assets: [
              {
                url: "https://example.invalid/app-12.3.1.tar.gz",
                sha256: SHA,
                size_bytes: 12,
                signature_url: "https://example.invalid/app.sig",
              },
            ],
          },
        }),
      );
      await eventually(async () => {
        const entry = await logEntry(page);
        assert.match(entry.stamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
        assert.equal(entry.text, '{"status":"ok"}');
        const shown = JSON.parse(await page.textContent("#manifest"));
        assert.equal(shown.releases["12.x"].beta.arm64["64"].linux.version, "12.3.1");
      });

      // A fresh page, then the slot's release is loaded into the emptied form.
      await page.reload();
      await settled(page);
      await fillTuple(page, { ...tuple, branch: "12.x" });
      await clickAndWait(page, "#loadLatest", ["GET /v1/latest"]);
      const get = seen.requests.filter((r) => r.path === "/v1/latest").at(-1);
      assert.equal(get.search, "?product=Demo+App&branch=12.x&channel=beta&arch=arm64&bit=64&os=linux");
      await eventually(async () => {
        assert.equal(await page.inputValue("#version"), "12.3.1");
        assert.equal(await page.inputValue("#build"), "b7");
        assert.equal(await page.inputValue("#releasedAt"), "2025-10-15T12:34:56Z");
        assert.equal(await page.inputValue("#notesUrl"), "https://example.invalid/notes/12.3.1");
        assert.deepEqual(await assetRows(page), [
          ["https://example.invalid/app-12.3.1.tar.gz", SHA, "12", "https://example.invalid/app.sig"],
        ]);
      });

      await mkdir(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, "admin-published.png"), fullPage: true });
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(seen.consoleErrors, []);
    } finally {
      await close();
    }
  });

  test("a size text becomes its leading number, null, or no member", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await fillTuple(page, { branch: "13.x", channel: "stable", arch: "amd64", bit: "64", os: "windows" });
      await page.fill("#version", "13.0.0");
      await page.fill("#releasedAt", "2025-11-01T08:00:00+01:00");
      const cases = [
        ["", undefined],
        ["abc", null],
        ["-7kb", -7],
        ["+5", 5],
        ["2048", 2048],
      ];
      await fillAssets(
        page,
        cases.map(([size], i) => [`https://example.invalid/f${i}`, `sha-${i}`, size, ""]),
      );
      await clickAndWait(page, "#publish", ["POST /v1/publish"]);
      const sent = JSON.parse(lastPost(seen).body).release;
      assert.deepEqual(Object.keys(sent), ["version", "build", "released_at", "notes_url", "assets"]);
      assert.equal(sent.build, "");
      assert.equal(sent.notes_url, "");
      cases.forEach(([size, expected], i) => {
        const asset = sent.assets[i];
        if (expected === undefined) assert.ok(!("size_bytes" in asset), `size ${JSON.stringify(size)}`);
        else assert.equal(asset.size_bytes, expected, `size ${JSON.stringify(size)}`);
        assert.ok(!("signature_url" in asset));
      });
      await eventually(async () => assert.equal((await logEntry(page)).text, '{"status":"ok"}'));

      // Zero and missing sizes come back as empty fields.
      await clickAndWait(page, "#loadLatest", ["GET /v1/latest"]);
      await eventually(async () =>
        assert.deepEqual(
          (await assetRows(page)).map((row) => row[2]),
          ["", "", "-7", "5", "2048"],
        ),
      );
    } finally {
      await close();
    }
  });

  test("an empty branch falls back to the default branch", async () => {
    const res = await api(svc, "POST", `/v1/config?product=${encodeURIComponent(PRODUCT)}`, {
      default_branch: "14.x",
    });
    assert.equal(res.status, 200, res.text);
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      assert.equal(await page.inputValue("#branch"), "14.x");
      await page.fill("#branch", "   ");
      await page.fill("#version", "14.0.0");
      await page.fill("#releasedAt", "2025-12-01T00:00:00Z");
      await fillAssets(page, [["https://example.invalid/14", "sha-14", "", ""]]);
      await clickAndWait(page, "#publish", ["POST /v1/publish"]);
      assert.equal(JSON.parse(lastPost(seen).body).branch, "14.x");

      await clickAndWait(page, "#loadLatest", ["GET /v1/latest"]);
      const get = seen.requests.filter((r) => r.path === "/v1/latest").at(-1);
      assert.match(get.search, /^\?product=Demo\+App&branch=14\.x&/);
      await eventually(async () => assert.equal(await page.inputValue("#version"), "14.0.0"));
    } finally {
      await close();
    }
  });

  test("the server's refusal shows in the log when every row is dropped", async () => {
    const { page, seen, close } = await openAdmin(browser, svc);
    try {
      await fillTuple(page, tuple);
      await page.fill("#version", "12.9.9");
      await page.fill("#releasedAt", "2025-10-16T00:00:00Z");
      await fillAssets(page, [
        ["", SHA, "1", ""],
        ["https://example.invalid/x", "", "2", ""],
      ]);
      await clickAndWait(page, "#publish", ["POST /v1/publish"]);
      assert.deepEqual(JSON.parse(lastPost(seen).body).release.assets, []);
      await eventually(async () => assert.equal((await logEntry(page)).text, "release.assets must not be empty\n"));

      const latest = await api(
        svc,
        "GET",
        `/v1/latest?product=${encodeURIComponent(PRODUCT)}&branch=12.x&channel=beta&arch=arm64&bit=64&os=linux`,
      );
      assert.equal(latest.json.release.version, "12.3.1", "the slot keeps its release");
    } finally {
      await close();
    }
  });

  test("an empty slot logs not found and leaves the form as it was", async () => {
    const { page, close } = await openAdmin(browser, svc);
    try {
      await fillTuple(page, { ...tuple, os: "freebsd" });
      await page.fill("#version", "typed");
      await fillAssets(page, [["u", "s", "", ""]]);
      await clickAndWait(page, "#loadLatest", ["GET /v1/latest"]);
      await eventually(async () => assert.equal((await logEntry(page)).text, "not found"));
      assert.equal(await page.inputValue("#version"), "typed");
      assert.deepEqual(await assetRows(page), [["u", "s", "", ""]]);
    } finally {
      await close();
    }
  });
});
