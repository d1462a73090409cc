// Velmora's public web search: reads one request line on standard input,
//   {"query": text, "count": n, "position": {"first": n, "row_offset": n}}
// opens that Bing result page in a headless Chromium of the system (driven by playwright-core,
// with a fresh profile that is thrown away afterwards), and prints one answer document:
//   {"status": "available" | "needs_configuration" | "unavailable",
//    "reason": null | "invalid_pagination" | "query_rejected",
//    "results": [{"title", "url", "snippet"}...], "truncated": bool, "next": position | null}
// It always exits with code 0 after printing; troubles are told by the status.
"use strict";

const fs = require("fs");
const path = require("path");

const SEARCH_ADDRESS = "https://www.bing.com/search";
const BROWSER_CANDIDATES = ["/usr/bin/chromium", "/usr/bin/chromium-browser"];
const NAVIGATION_TIMEOUT_MS = 30000;
const MAX_COUNT = 24;
const MAX_POSITION = 2 ** 53;

// The address of the result page that starts at `first` (Bing counts from 1).
function searchUrl(query, first) {
  const url = new URL(SEARCH_ADDRESS);
  url.searchParams.set("q", query);
  if (first > 1) url.searchParams.set("first", String(first));
  return url.href;
}

// Bing wraps result links in a redirect whose "u" parameter holds "a1" and the target address in
// base64url; other links are kept as they are.
function decodeResultLink(href) {
  let url;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  const host = url.hostname.toLowerCase();
  if ((host === "bing.com" || host.endsWith(".bing.com")) && url.pathname === "/ck/a") {
    const u = url.searchParams.get("u");
    if (!u || !u.startsWith("a1")) return null;
    const target = Buffer.from(u.slice(2), "base64url").toString("utf8");
    return /^https?:\/\//i.test(target) ? target : null;
  }
  return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
}

// Runs inside the page: what the result list shows. `rows` are the organic results in order;
// `skipped` counts result blocks without a usable title or link; `nextFirst` is the "first" of
// the next-page link, when there is one.
function readResultList() {
  const text = (node) => (node ? node.textContent.replace(/\s+/g, " ").trim() : "");
  const list = document.querySelector("#b_results");
  if (!list) return { found: false, rows: [], skipped: 0, nextFirst: null };
  const rows = [];
  let skipped = 0;
  for (const item of list.querySelectorAll(":scope > li.b_algo")) {
    const anchor = item.querySelector("h2 a[href]");
    const title = text(anchor);
    if (!anchor || !title) {
      skipped += 1;
      continue;
    }
    const snippet = text(item.querySelector(".b_caption p") || item.querySelector("p"));
    rows.push({ title, href: anchor.getAttribute("href"), snippet });
  }
  let nextFirst = null;
  const next = document.querySelector("a.sb_pagN[href]");
  if (next) {
    const value = new URL(next.getAttribute("href"), location.href).searchParams.get("first");
    if (value !== null && /^[0-9]+$/.test(value)) nextFirst = Number(value);
  }
  return { found: true, rows, skipped, nextFirst };
}

// The answer for what the page showed, read at `position`, keeping at most `count` rows.
function answerFor(list, position, count) {
  if (!list.found) return unavailable(null);
  // Blocks without a title or link are told with the first read of their page.
  let truncated = position.row_offset === 0 && list.skipped > 0;
  const results = [];
  let consumed = position.row_offset;
  for (const row of list.rows.slice(position.row_offset)) {
    if (results.length === count) break;
    consumed += 1;
    const url = decodeResultLink(row.href);
    if (url === null) {
      truncated = true;
      continue;
    }
    results.push({ title: row.title, url, snippet: row.snippet });
  }
  let next = null;
  let reason = null;
  if (consumed < list.rows.length) {
    next = { first: position.first, row_offset: consumed };
  } else if (list.nextFirst !== null) {
    if (list.nextFirst > position.first && list.nextFirst < MAX_POSITION) {
      next = { first: list.nextFirst, row_offset: 0 };
    } else {
      reason = "invalid_pagination";
    }
  }
  return { status: "available", reason, results, truncated, next };
}

function unavailable(reason) {
  return { status: "unavailable", reason, results: [], truncated: false, next: null };
}

function needsConfiguration() {
  return { status: "needs_configuration", reason: null, results: [], truncated: false, next: null };
}

function findBrowser() {
  return BROWSER_CANDIDATES.find((candidate) => {
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// A headless browser with a fresh profile; null when the browser or playwright-core is missing.
async function launchBrowser() {
  let playwright;
  try {
    // Beside the script once installed ("bin/node_modules"), one folder up in the source tree.
    playwright = require("playwright-core");
  } catch {
    return null;
  }
  const executablePath = findBrowser();
  if (!executablePath) return null;
  // Chromium refuses its sandbox to the root user.
  const args = typeof process.getuid === "function" && process.getuid() === 0 ? ["--no-sandbox"] : [];
  return playwright.chromium.launch({ executablePath, headless: true, args });
}

function readRequest(line) {
  const request = JSON.parse(line);
  const { query, count, position } = request;
  const whole = (n) => Number.isSafeInteger(n) && n >= 0;
  if (
    typeof query !== "string" ||
    !whole(count) ||
    count < 1 ||
    !position ||
    !whole(position.first) ||
    position.first < 1 ||
    !whole(position.row_offset)
  ) {
    throw new Error("bad request");
  }
  return { query, count: Math.min(count, MAX_COUNT), position };
}

// One result page in a fresh context of the browser. `prepareContext` may set the context up
// further before the page opens (the tests serve saved pages through it).
async function readSearchPage(browser, request, prepareContext) {
  const context = await browser.newContext({ locale: "en-US" });
  try {
    if (prepareContext) await prepareContext(context);
    const page = await context.newPage();
    // The status of the result page itself; the browser may fail the navigation of an error
    // answer without a body, and the status still tells why.
    let status = null;
    page.on("response", (response) => {
      if (response.request().isNavigationRequest() && response.frame() === page.mainFrame()) status = response.status();
    });
    let navigated = true;
    try {
      await page.goto(searchUrl(request.query, request.position.first), {
        waitUntil: "domcontentloaded",
        timeout: NAVIGATION_TIMEOUT_MS,
      });
    } catch {
      navigated = false;
    }
    // Bing answers an over-long search address this way; the query is not shortened here.
    if (status === 414 || status === 400) return unavailable("query_rejected");
    if (!navigated || status !== 200) return unavailable(null);
    const list = await page.evaluate(readResultList);
    return answerFor(list, request.position, request.count);
  } finally {
    await context.close();
  }
}

async function search(request) {
  const browser = await launchBrowser();
  if (!browser) return needsConfiguration();
  try {
    return await readSearchPage(browser, request);
  } finally {
    await browser.close();
  }
}

function readStandardInput() {
  return new Promise((resolve, reject) => {
    let input = "";
    process.stdin.setEncoding("utf8");
    process.stdin.on("data", (chunk) => {
      input += chunk;
    });
    process.stdin.on("end", () => resolve(input));
    process.stdin.on("error", reject);
  });
}

async function main() {
  let answer;
  try {
    const input = await readStandardInput();
    const newline = input.indexOf("\n");
    const request = readRequest(newline >= 0 ? input.slice(0, newline) : input);
    answer = await search(request);
  } catch {
    answer = unavailable(null);
  }
  process.stdout.write(JSON.stringify(answer), () => process.exit(0));
}

if (require.main === module) main();

module.exports = { searchUrl, decodeResultLink, answerFor, launchBrowser, readRequest, readSearchPage };
