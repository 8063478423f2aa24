// The browser of the browser tests: Debian's Chromium driven by playwright-core, started once
// and shared by every case. Reads one request a line on stdin,
//   {"scenario": "<name>", "base": "http://127.0.0.1:<port>", "args": {...}}
// runs the scenario in a fresh browser context (its own cookies) and answers one line,
//   {"ok": true|false, "error": "...", "values": {...}, "problems": ["..."]}
// where problems are the console errors, page errors, failed requests and answers of 400 or
// more that the pages of the scenario met.
"use strict";
const path = require("path");
const readline = require("readline");
const { chromium } = require(path.join(process.env.QD_NODE_MODULES, "playwright-core"));
// The scenarios of every page group, by name.
const scenarios = Object.assign({}, require("./browser_scenarios.js"), require("./item_views_scenarios.js"),
                                require("./load_scenarios.js"));

// One context and one page serve every scenario (a new one costs a renderer start); the
// cookies are cleared before each.
let context, page, problems;

function watch(p) {
  p.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  p.on("pageerror", (e) => problems.push("page error: " + e.message));
  p.on("requestfailed", (r) => {
    // A load cancelled because its page was replaced (a refresh, a script's redirect) is no
    // failure; a missing file answers with a status and is caught below.
    if (r.failure() && r.failure().errorText === "net::ERR_ABORTED") return;
    problems.push("request failed: " + r.url() + " " + (r.failure() ? r.failure().errorText : ""));
  });
  p.on("response", (r) => { if (r.status() >= 400) problems.push("status " + r.status() + ": " + r.url()); });
}

async function run(browser, request) {
  if (!context) {
    context = await browser.newContext();
    context.setDefaultTimeout(60000);  // a loaded machine only makes pages slower
    context.on("page", watch);
    page = await context.newPage();
  }
  await context.clearCookies();
  await page.goto("about:blank");
  problems = [];
  const values = {};
  const base = request.base;
  // Paths of the scenarios are below the server's address.
  const at = (p) => (p.startsWith("/") ? base + p : p);
  try {
    const fn = scenarios[request.scenario];
    if (!fn) throw new Error("no scenario " + request.scenario);
    await fn({ page, context, base, at, args: request.args || {}, values });
    return { ok: true, values, problems };
  } catch (e) {
    return { ok: false, error: String(e && e.stack || e), values, problems };
  } finally {
    for (const other of context.pages()) if (other !== page) await other.close();
  }
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.QD_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  process.stdout.write(JSON.stringify({ ready: true, version: browser.version() }) + "\n");
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let answer;
    try {
      answer = await run(browser, JSON.parse(line));
    } catch (e) {
      answer = { ok: false, error: String(e), values: {}, problems: [] };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
  await browser.close();
})().catch((e) => {
  process.stdout.write(JSON.stringify({ ready: false, error: String(e && e.stack || e) }) + "\n");
  process.exit(1);
});
