// Shared pieces of the admin page tests: the service under test, the browser,
// and small helpers to watch what the page sends and shows.
import { spawn } from "node:child_process";
import { accessSync, constants, readFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import net from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

const STARTUP_ATTEMPTS = 3;
const HEALTH_POLLS = 200;
const POLL_MS = 50;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function agentBinary() {
  const bin = process.env.AGENT_BINARY;
  if (!bin) throw new Error("AGENT_BINARY must name the manifest-agent executable");
  return bin;
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once("exit", () => resolve());
  });
}

async function waitHealthy(child, base) {
  for (let i = 0; i < HEALTH_POLLS; i++) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    try {
      const res = await fetch(`${base}/healthz`);
      if (res.status === 204) return true;
    } catch {
      // not listening yet
    }
    await sleep(POLL_MS);
  }
  throw new Error(`service at ${base} did not become healthy`);
}

// The service's variables, which the service is started without unless env gives them.
const SERVICE_VARIABLES = readFileSync(new URL("../support/service-variables", import.meta.url), "utf8")
  .split("\n")
  .filter((line) => line !== "" && !line.startsWith("#"));

// Starts the service on a free loopback port with its own manifest directory.
// env: extra variables (APP_PRODUCT, APP_VENDOR, API_TOKEN); the caller's own
// values of the service's variables are not passed on.
export async function startService(env = {}) {
  const dir = await mkdtemp(join(tmpdir(), "drovask-admin-"));
  const manifestPath = join(dir, "data", "manifest.json");
  let stderr = "";
  for (let attempt = 1; attempt <= STARTUP_ATTEMPTS; attempt++) {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const childEnv = { ...process.env };
    for (const name of SERVICE_VARIABLES) delete childEnv[name];
    Object.assign(childEnv, env, { HTTP_PUBLIC: `127.0.0.1:${port}`, MANIFEST_PATH: manifestPath });
    const child = spawn(agentBinary(), [], { env: childEnv, stdio: ["ignore", "ignore", "pipe"] });
    stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    child.on("error", (err) => (stderr += String(err)));
    if (await waitHealthy(child, base)) {
      return {
        base,
        dir,
        manifestPath,
        async stop() {
          if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, "SIGKILL");
          await exited(child);
          await rm(dir, { recursive: true, force: true });
        },
      };
    }
    // The port was taken between probing and binding: try another one.
    await exited(child);
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error(`service did not start:\n${stderr}`);
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    const candidate = join(dir, "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // keep looking
    }
  }
  return "/usr/bin/chromium";
}

export async function launchBrowser() {
  const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (asRoot) args.push("--no-sandbox");
  // chromiumSandbox keeps the driver from adding --no-sandbox on its own.
  return chromium.launch({ executablePath: chromiumPath(), headless: true, chromiumSandbox: true, args });
}

// A fresh browser context on the service's page at path (own local storage), with its
// errors, dialogs and requests recorded. storage: local-storage entries set before the page
// runs. Dialogs are dismissed, or accepted while seen.accept is true.
export async function openPage(browser, svc, path, { storage = {}, viewport } = {}) {
  const context = await browser.newContext({
    viewport: viewport || { width: 1280, height: 900 },
    storageState: {
      cookies: [],
      origins: [{ origin: svc.base, localStorage: Object.entries(storage).map(([name, value]) => ({ name, value })) }],
    },
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  const seen = { pageErrors: [], consoleErrors: [], dialogs: [], requests: [], accept: false };
  page.on("pageerror", (err) => seen.pageErrors.push(String(err)));
  page.on("console", (msg) => {
    if (msg.type() === "error") seen.consoleErrors.push(msg.text());
  });
  page.on("dialog", (dialog) => {
    seen.dialogs.push({ type: dialog.type(), message: dialog.message() });
    (seen.accept ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  page.on("request", (req) => {
    const url = new URL(req.url());
    seen.requests.push({
      method: req.method(),
      url: req.url(),
      path: url.pathname,
      search: url.search,
      headers: req.headers(),
      body: req.postData(),
    });
  });
  await page.goto(svc.base + path);
  return { context, page, seen, close: () => context.close() };
}

// The admin page, once its start-up loads are done.
export async function openAdmin(browser, svc, options) {
  const opened = await openPage(browser, svc, "/admin", options);
  await settled(opened.page);
  return opened;
}

// Waits until the start-up loads have filled the value selects and the manifest.
export async function settled(page) {
  await page.waitForFunction(
    () => document.getElementById("manifest").textContent !== "" && document.getElementById("os").options.length > 0,
  );
}

// Retries an assertion until it holds or the time is up; then the last failure is thrown.
export async function eventually(check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await sleep(25);
    }
  }
}

// Clicks and waits until every request named as "METHOD /path" has been answered
// and read by the page.
export async function clickAndWait(page, selector, expected) {
  const waits = expected.map((spec) => {
    const [method, path] = spec.split(" ");
    return page.waitForEvent("requestfinished", {
      predicate: (req) => req.method() === method && new URL(req.url()).pathname === path,
    });
  });
  await page.click(selector);
  await Promise.all(waits);
}

// Holds back the answers of the given paths until each of them has been asked,
// so a page that sends them one after another never gets them. Resolves true
// when all were in flight at once, false when the time ran out.
export async function holdTogether(page, paths, timeoutMs = 15000) {
  const asked = new Set();
  let release;
  const allAsked = new Promise((resolve) => (release = resolve));
  const timer = setTimeout(() => release(false), timeoutMs);
  for (const path of paths) {
    // Each route serves one request and then removes itself.
    await page.route(
      (url) => url.pathname === path,
      async (route) => {
        asked.add(path);
        if (asked.size === paths.length) release(true);
        await allAsked;
        await route.continue();
      },
      { times: 1 },
    );
  }
  return { result: allAsked.finally(() => clearTimeout(timer)) };
}

// Direct calls to the service, for setting up state and reading it back.
export async function api(svc, method, path, body, token) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(svc.base + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json };
}

// The values of the asset rows, one array of four texts per row.
export function assetRows(page) {
  return page.$$eval("#assets .asset-row", (rows) =>
    rows.map((row) => Array.from(row.querySelectorAll("input"), (input) => input.value)),
  );
}

export function optionValues(page, selector) {
  return page.$$eval(`${selector} option`, (options) => options.map((o) => o.value));
}

// The log area: its time stamp line and the text below it.
export async function logEntry(page) {
  const text = await page.textContent("#log");
  const nl = text.indexOf("\n");
  return nl < 0 ? { stamp: "", text } : { stamp: text.slice(0, nl), text: text.slice(nl + 1) };
}
