// The browser search script's page reading: saved result pages (tests/fixtures/web_search/pages)
// are served in place of the search site to a real headless Chromium, and the script's answer for
// each is checked. Nothing leaves the machine: every other request is refused.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { test, before, after } = require("node:test");

const root = path.join(__dirname, "..", "..", "..");
const script = require(path.join(root, "runtime", "web-search", "bin", "bing-search.cjs"));
const pages = path.join(root, "tests", "fixtures", "web_search", "pages");

let browser;

before(async () => {
  browser = await script.launchBrowser();
  assert.ok(browser, "playwright-core and the system's chromium are needed (scripts/setup installs both)");
});

after(async () => {
  if (browser) await browser.close();
});

// Serves `page` (or an empty answer with `status`) for the search address; records what was asked.
function serve(page, status = 200) {
  const seen = [];
  const prepare = async (context) => {
    await context.route("**/*", async (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== "https://www.bing.com" || url.pathname !== "/search") return route.abort();
      seen.push(url);
      const body = page ? fs.readFileSync(path.join(pages, page), "utf8") : "";
      return route.fulfill({ status, contentType: "text/html; charset=utf-8", body });
    });
  };
  return { prepare, seen };
}

const request = (first, rowOffset, count = 24, query = "mystery quest mods") => ({
  query,
  count,
  position: { first, row_offset: rowOffset },
});

test("a first result page gives its results in order, unwrapped, with the next page", async () => {
  const site = serve("first-page.html");
  const answer = await script.readSearchPage(browser, request(1, 0), site.prepare);
  assert.equal(site.seen.length, 1);
  assert.equal(site.seen[0].searchParams.get("q"), "mystery quest mods");
  assert.equal(site.seen[0].searchParams.get("first"), null);
  assert.deepEqual(answer, {
    status: "available",
    reason: null,
    results: [
      {
        title: "Mystery Quest Mods & Tools",
        url: "https://www.example.org/mystery-quest/mods",
        snippet: "Browse the best Mystery Quest mods.",
      },
      {
        title: "HD Textures for Mystery Quest",
        url: "https://mods.example.net/mystery-quest/hd-textures",
        snippet: "Sharper textures for every region.",
      },
      {
        title: "Save editor thread",
        url: "https://forum.example.com/t/mystery-quest-save-editor",
        snippet: "Forum post without a caption block.",
      },
    ],
    // One block had no title and one link was not a web address.
    truncated: true,
    next: { first: 11, row_offset: 0 },
  });
});

test("a smaller count stops inside the page and points at the rows left", async () => {
  const site = serve("first-page.html");
  const answer = await script.readSearchPage(browser, request(1, 0, 1), site.prepare);
  assert.deepEqual(
    answer.results.map((hit) => hit.title),
    ["Mystery Quest Mods & Tools"],
  );
  assert.deepEqual(answer.next, { first: 1, row_offset: 1 });
  // The page's block without a title is told with its first read.
  assert.equal(answer.truncated, true);

  const rest = await script.readSearchPage(browser, request(1, 1, 24), site.prepare);
  assert.deepEqual(
    rest.results.map((hit) => hit.title),
    ["HD Textures for Mystery Quest", "Save editor thread"],
  );
  assert.deepEqual(rest.next, { first: 11, row_offset: 0 });
  // The script link among the rows read now.
  assert.equal(rest.truncated, true);
});

test("a later page is asked for by its first result", async () => {
  const site = serve("next-points-back.html");
  const answer = await script.readSearchPage(browser, request(11, 0), site.prepare);
  assert.equal(site.seen[0].searchParams.get("first"), "11");
  assert.deepEqual(
    answer.results.map((hit) => hit.url),
    ["https://www.example.org/page-two"],
  );
  // Its next link points back to the first page.
  assert.equal(answer.reason, "invalid_pagination");
  assert.equal(answer.next, null);
});

test("a page without results is available and ends the search", async () => {
  const answer = await script.readSearchPage(browser, request(1, 0), serve("no-results.html").prepare);
  assert.deepEqual(answer, { status: "available", reason: null, results: [], truncated: false, next: null });
});

test("a challenge page is unavailable", async () => {
  const answer = await script.readSearchPage(browser, request(1, 0), serve("challenge.html").prepare);
  assert.deepEqual(answer, { status: "unavailable", reason: null, results: [], truncated: false, next: null });
});

test("an over-long search address refused by the site is query_rejected", async () => {
  const answer = await script.readSearchPage(browser, request(1, 0), serve(null, 414).prepare);
  assert.equal(answer.status, "unavailable");
  assert.equal(answer.reason, "query_rejected");
});

test("request lines are read strictly and the count capped at 24", () => {
  assert.deepEqual(script.readRequest('{"query":"q","count":99,"position":{"first":1,"row_offset":0}}'), {
    query: "q",
    count: 24,
    position: { first: 1, row_offset: 0 },
  });
  for (const bad of [
    '{"query":"q","count":0,"position":{"first":1,"row_offset":0}}',
    '{"query":"q","count":5,"position":{"first":0,"row_offset":0}}',
    '{"query":1,"count":5,"position":{"first":1,"row_offset":0}}',
    '{"query":"q","count":5,"position":{"first":1,"row_offset":-1}}',
  ]) {
    assert.throws(() => script.readRequest(bad), undefined, bad);
  }
});

test("result links are unwrapped only from the site's own redirect", () => {
  const wrapped = (target) => `https://www.bing.com/ck/a?!&&p=1&u=a1${Buffer.from(target).toString("base64url")}&ntb=1`;
  assert.equal(script.decodeResultLink(wrapped("https://example.org/a?b=1")), "https://example.org/a?b=1");
  assert.equal(script.decodeResultLink(wrapped("file:///etc/passwd")), null);
  assert.equal(script.decodeResultLink("https://evil.example/ck/a?u=a1aHR0cHM6Ly94Lnk"), "https://evil.example/ck/a?u=a1aHR0cHM6Ly94Lnk");
  assert.equal(script.decodeResultLink("ftp://example.org/file"), null);
  assert.equal(script.decodeResultLink("not a link"), null);
});
