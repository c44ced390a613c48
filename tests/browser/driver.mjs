// Drives the qob serve page in Debian's headless chromium for the web
// tests. One browser for the whole run; each request gets a fresh browser
// context (no cookies shared). Protocol: after launch it prints {"ready":
// true}; then it reads one JSON request per line on standard input,
// {"id": n, "case": name, "limit": ms, ...arguments}, and answers one JSON
// line, {"id": n, "ok": true, "result": ...} or {"id": n, "ok": false,
// "error": the stack}, within the limit. A case that pauses prints {"id":
// n, "paused": true} and goes on at the line {"go": n}. Every result
// carries the page errors, console errors and dialogs seen during the
// case. The driver ends when the browser has gone or will not close a
// context.
import { chromium } from "playwright-core";
import { createRequire } from "node:module";
import readline from "node:readline";

const browser = await chromium.launch({
  executablePath: process.env.QOB_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run"],
});

// Every Playwright wait and action gives up after STEP_TIMEOUT, and a whole
// case after its request's "limit" (milliseconds, STEP_TIMEOUT when
// absent), so a case always answers before the test stops waiting.
const STEP_TIMEOUT = 60000;
const WAIT = { timeout: STEP_TIMEOUT };

// A fresh context and page that record what went wrong in the page.
async function open(req, options) {
  // Reduced motion turns the style sheet's smooth scrolling off, so a
  // scroll to an anchor has ended when the click that asked for it has.
  const context = await browser.newContext(Object.assign({
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
  }, options));
  if (req.theme || req.palette) {
    const url = new URL(req.base);
    const cookies = [];
    if (req.theme) cookies.push({ name: "tq_theme", value: req.theme, url: url.origin });
    if (req.palette) cookies.push({ name: "tq_palette", value: req.palette, url: url.origin });
    await context.addCookies(cookies);
  }
  context.setDefaultTimeout(STEP_TIMEOUT);
  context.setDefaultNavigationTimeout(STEP_TIMEOUT);
  const page = await context.newPage();
  const seen = { pageErrors: [], consoleErrors: [], dialogs: [] };
  page.on("pageerror", (e) => seen.pageErrors.push(String(e)));
  page.on("console", (m) => {
    // Failed requests are answers the page handles; anything else counts.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) {
      seen.consoleErrors.push(m.text());
    }
  });
  page.on("dialog", async (d) => {
    seen.dialogs.push(d.type() + ": " + d.message());
    await d.dismiss();
  });
  return { context, page, seen };
}

// Waits until the current view has drawn: a heading or the login form is
// there and no loading text is left.
async function settled(page) {
  await page.waitForFunction(() => {
    const app = document.getElementById("app");
    if (!app || !app.querySelector("h1")) return false;
    const dialog = document.getElementById("overlay");
    const busy = /(Loading|Checking|Running the checks|Planning|Searching|Starting)[^\n]*…/;
    if (busy.test(app.innerText)) return false;
    return dialog.hidden || !busy.test(dialog.innerText);
  }, null, WAIT);
}

async function loginWithLink(page, req, fragment) {
  await page.goto(req.base + "#token=" + encodeURIComponent(req.token));
  await page.waitForFunction(() => !document.getElementById("nav").hidden, null, WAIT);
  if (fragment) await go(page, fragment);
  else await settled(page);
}

async function go(page, fragment) {
  await page.evaluate((f) => { location.hash = f; }, fragment);
  await settled(page);
}

const heading = (page) => page.locator("#app h1").first().innerText();

// Records in the page the address of every fetch it starts
// (window.__fetches) and how many have not been answered yet
// (window.__pending).
async function countFetches(page) {
  await page.addInitScript(() => {
    window.__fetches = [];
    window.__pending = 0;
    const fetch = window.fetch;
    window.fetch = (url, init) => {
      window.__fetches.push(String(url));
      window.__pending += 1;
      return fetch(url, init).finally(() => { window.__pending -= 1; });
    };
  });
}

// Measures that audits take in the page, added to it as window.qobMeasure
// before its own script runs. Colours are laid over each other as the
// browser paints them, on the white of an empty canvas.
function measureTools() {
  const rgba = (text) => {
    const m = text.match(/[\d.]+/g) || [0, 0, 0, 0];
    return [+m[0], +m[1], +m[2], m.length > 3 ? +m[3] : 1];
  };
  const over = (top, below) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat([1]);
  };
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (x, y) => {
    const [a, b] = [luminance(x), luminance(y)];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  // The colour an element paints: its background and its ancestors' laid
  // over each other.
  const painted = (el) => {
    const layers = [];
    for (let at = el; at; at = at.parentElement) layers.push(rgba(getComputedStyle(at).backgroundColor));
    let bg = [255, 255, 255, 1];
    for (const layer of layers.reverse()) bg = over(layer, bg);
    return bg;
  };
  const label = (el) => el.tagName.toLowerCase() + " " +
    JSON.stringify((el.innerText || el.value || el.getAttribute("aria-label") || "").trim().slice(0, 30));
  const shownNow = (el) => !el.disabled && el.getClientRects().length > 0 &&
    el.checkVisibility({ visibilityProperty: true });

  window.qobMeasure = {
    // The enabled, visible buttons whose text has a contrast below 4.5:1
    // with what is behind it, each as "label ratio".
    lowContrastButtons() {
      const low = [];
      for (const btn of document.querySelectorAll("button")) {
        if (!shownNow(btn) || !btn.innerText.trim()) continue;
        const bg = painted(btn);
        const ratio = contrast(over(rgba(getComputedStyle(btn).color), bg), bg);
        if (ratio < 4.5) low.push(label(btn) + " " + ratio.toFixed(2));
      }
      return low;
    },

    // The keyboard focus ring of every control that the Tab key reaches
    // (those in the dialog while it is open): each is focused as the
    // keyboard focuses it, and its ring's colour is measured against what
    // is painted where the ring is drawn (beside the control, or on it for
    // a ring drawn inside). Returns the lowest ratio and the controls with
    // no solid ring of 2 px or a ratio below 3:1.
    focusRings() {
      const overlay = document.getElementById("overlay");
      const scope = overlay && !overlay.hidden ? document.getElementById("dialog") : document;
      const controls = [...scope.querySelectorAll(
        "a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex='-1'])")]
        .filter(shownNow);
      const before = document.activeElement;
      const scroll = [window.scrollX, window.scrollY];
      let min = Infinity;
      const weak = [];
      for (const el of controls) {
        el.focus({ focusVisible: true });
        if (document.activeElement !== el) continue;
        const style = getComputedStyle(el);
        // Without a solid outline, a box shadow is the ring (Bootstrap's
        // halo): its colour is measured beside the control as well.
        const halo = style.outlineStyle === "none" && style.boxShadow !== "none";
        const width = halo ? 2 : parseFloat(style.outlineWidth);
        if (!el.matches(":focus-visible") || (style.outlineStyle === "none" && !halo) || width < 2) {
          weak.push(label(el) + " none");
          min = 1;
          continue;
        }
        const offset = halo ? 0 : parseFloat(style.outlineOffset);
        let ground = el;
        if (offset >= 0) {
          // The middle of the ring's left side, or of its right side at
          // the window's edge.
          const r = el.getBoundingClientRect();
          const x = r.left - offset - width / 2 >= 0 ? r.left - offset - width / 2
            : r.right + offset + width / 2;
          const y = r.top + r.height / 2;
          ground = document.elementsFromPoint(x, y).find((at) => !el.contains(at)) || document.body;
        }
        const bg = painted(ground);
        const ring = halo ? style.boxShadow.match(/rgba?\([^)]*\)/)[0] : style.outlineColor;
        const ratio = contrast(over(rgba(ring), bg), bg);
        min = Math.min(min, ratio);
        if (ratio < 3) weak.push(label(el) + (halo ? " halo " : " ") + ratio.toFixed(2));
      }
      if (before && before !== document.body) before.focus();
      else document.activeElement.blur();
      window.scrollTo(scroll[0], scroll[1]);
      return { min: min === Infinity ? null : min, weak, controls: controls.length };
    },
  };
}

// The six appearances: both modes of each palette.
const LOOKS = [["dark", "default"], ["light", "default"], ["dark", "graphite"],
  ["light", "graphite"], ["dark", "contrast"], ["light", "contrast"]];

// axe-core, from the lock file; the rules an audit runs: all of WCAG 2.1 A
// and AA and the best practices, or only those that colours decide.
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const AXE_ALL = { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] };
const AXE_COLOUR = { type: "rule", values: ["color-contrast", "link-in-text-block"] };

// The violations axe-core finds in the page, each with its rule, impact,
// help text and the first few elements it names.
function axeViolations(page, runOnly) {
  return page.evaluate(async (only) => {
    const result = await axe.run(document, { runOnly: only, resultTypes: ["violations"],
      iframes: false, preload: false, performanceTimer: false });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.slice(0, 3).map((n) => n.target.join(" ") + " — " +
        (n.failureSummary || "").replace(/\s+/g, " ").slice(0, 240)) }));
  }, runOnly);
}

// A value the script failed to turn into text ("null", "undefined", "NaN",
// "[object …]"), outside the manual's own words and logs, which may say
// anything; "" when there is none. Runs in the page.
function strayText() {
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement.closest(".markdown, pre.log")) continue;
    const m = n.textContent.match(/\b(null|undefined|NaN)\b|\[object \w+\]/);
    if (m) return m[0];
  }
  return "";
}

// A job record as the server lists it.
function jobRecord(id, state, summary, extra) {
  return Object.assign({ id, request: { kind: "upgrade", name: summary }, summary: "upgrade " + summary,
    reviewed_fingerprint: "0123456789abcdef01234567", idempotency_key: "k-" + id, state,
    created_at: "2026-01-01T10:00:00Z", cancellable: state === "queued" }, extra);
}

// The jobs an audit shows, in each state the job views draw: running with
// its log, succeeded with its plan, failed because its plan changed, and
// queued (req.ids holds three ids, newest first).
function auditJobs(req) {
  const plan = { request: { kind: "upgrade", name: req.review }, fingerprint: "0123456789abcdef01234567",
    changes: [{ action: "upgrade", package: req.review, from: "1.0.0", to: "2.0.0",
      reference: req.host + "/" + req.review + ":2.0.0" }] };
  const times = { started_at: "2026-01-01T10:00:05Z", finished_at: "2026-01-01T10:00:09Z" };
  return [
    jobRecord(req.ids[0], "running", req.review, { started_at: times.started_at, plan }),
    jobRecord(req.ids[1], "succeeded", "hello", Object.assign({ result: { upgraded: 1 }, plan }, times)),
    jobRecord(req.ids[2], "failed", "late/a", Object.assign({ error_kind: "plan_changed", plan,
      error: "The situation changed since the plan was reviewed; nothing was done." }, times)),
    jobRecord("20260101T095900-00000009", "queued", "tools"),
  ];
}

const cases = {
  // The token link logs in; the address bar and history keep "#/updates"
  // without the token; a reload stays logged in through the session.
  async tokenLink(req, { page }) {
    await loginWithLink(page, req);
    const historyLength = await page.evaluate(() => history.length);
    const url = page.url();
    const scope = await page.locator("#scope").innerText();
    await page.reload();
    await settled(page);
    const afterReload = { url: page.url(), heading: await heading(page) };
    await page.goBack();
    return { url, historyLength, scope, afterReload, backUrl: page.url() };
  },

  // A wrong token from the link shows the login form with the server's
  // message; the right token typed into the form then logs in.
  async wrongToken(req, { page }) {
    await page.goto(req.base + "#token=wrong-token");
    await page.locator(".login .errorbox").waitFor(WAIT);
    const error = await page.locator(".login .errorbox").innerText();
    const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
    const chromeHidden = await page.evaluate(() => document.getElementById("nav").hidden &&
      document.getElementById("logout").hidden);
    await page.fill("#token", req.token);
    await page.click(".login button[type=submit]");
    await page.waitForFunction(() => !document.getElementById("nav").hidden, null, WAIT);
    await settled(page);
    return { error, url: page.url(), focused, chromeHidden, heading: await heading(page) };
  },

  // An upgrade reviewed in the updates view, run with a double click, its
  // log followed to the end.
  async upgrade(req, { page }) {
    await countFetches(page);
    await loginWithLink(page, req, "#/updates");
    const row = page.locator("#app .kvrow", { hasText: req.name });
    await row.getByRole("button", { name: "Review upgrade" }).click();
    const run = page.locator("#dialog button.run");
    await run.waitFor(WAIT);
    const title = await page.locator("#dialog-title").innerText();
    const runLabel = await run.innerText();
    const jobCount = () => page.evaluate(async () => (await (await fetch("api/jobs", {
      headers: { "X-Qob-Session": localStorage.getItem("qob_serve_session:" + location.pathname) },
    })).json()).length);
    const before = await jobCount();
    await run.dblclick();
    await page.waitForURL(/#\/jobs\/\d{8}T\d{6}-[0-9a-f]{8}$/, WAIT);
    await page.locator(".job-header .badge", { hasText: /^(succeeded|failed|interrupted|cancelled)$/ })
      .waitFor(WAIT);
    const state = await page.locator(".job-header .badge").first().innerText();
    const done = await page.locator(".job-header .done").innerText().catch(() => "");
    await page.waitForFunction(() => document.querySelector("#app pre.log").textContent.includes("== "),
      null, WAIT);
    const log = await page.locator("#app pre.log").innerText();
    const started = (await jobCount()) - before;
    if (req.dir) await page.screenshot({ path: req.dir + "/job.png" });
    // The job this page ran changed the store: the page checks the updates
    // again (a second refreshed check) and no longer offers this upgrade.
    await page.waitForFunction(() => window.__pending === 0 &&
      window.__fetches.filter((u) => u.includes("updates?refresh=1")).length >= 2, null, WAIT);
    await go(page, "#/updates");
    const stillOffered = await page.locator("#app .kvrow", { hasText: req.name })
      .getByRole("button", { name: "Review upgrade" }).count();
    await go(page, "#/packages");
    const packageRow = await page.locator("#app .kvrow.package", { hasText: req.name }).innerText();
    return { title, runLabel, state, done, log, started, url: page.url(), stillOffered,
      packageRow };
  },

  // An upgrade reviewed, then made on the host before it runs: the job
  // fails as plan_changed and the review of the new plan has nothing to
  // change; the updates view, whose check is older than that, still lists
  // the other package, whose review has nothing to change either. The case
  // pauses once the first review is shown (the caller upgrades both).
  async nothingToChange(req, { page }) {
    await loginWithLink(page, req, "#/updates");
    const review = async (name) => {
      await page.locator("#app .kvrow", { hasText: name })
        .getByRole("button", { name: "Review upgrade" }).click();
      await page.locator("#dialog button.run").waitFor(WAIT);
    };
    const reviewed = async (shot) => {
      const run = page.locator("#dialog button.run");
      const seen = {
        title: await page.locator("#dialog-title").innerText(),
        changes: await page.locator("#dialog .dialog-body").innerText(),
        label: await run.innerText(),
        disabled: await run.isDisabled(),
      };
      if (req.dir) await page.screenshot({ path: req.dir + "/" + shot + ".png" });
      return seen;
    };
    await review(req.running);
    await pause();
    await page.locator("#dialog button.run").click();
    await page.locator(".job-header .badge", { hasText: /^failed$/ }).waitFor(WAIT);
    await page.getByRole("button", { name: "Review the new plan" }).click();
    await page.locator("#dialog button.run").waitFor(WAIT);
    const newPlan = await reviewed("review-new-plan");
    await page.keyboard.press("Escape");
    await go(page, "#/updates");
    await review(req.other);
    const upToDate = await reviewed("review-up-to-date");
    return { newPlan, upToDate };
  },

  // The page's own drawing of answers the server may give: lists that are
  // null or missing, an update check that could check nothing, a cancelled
  // job (answers made up in the browser).
  async pageAnswers(req, { page }) {
    const snapshots = [
      { updates: { packages: null, unchecked: ["hello", "tools"] }, checked_at: new Date().toISOString(),
        stale: false },
      { updates: { packages: [{ name: "made-up", installed: "1.0.0", latest: "2.0.0" }],
        deployments: [], unchecked: [] }, checked_at: new Date().toISOString(), stale: false },
    ];
    let shown = 0;
    await page.route((url) => url.pathname.endsWith("/api/updates"), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify(snapshots[shown]) }));
    await page.route((url) => url.pathname.endsWith("/api/plan"), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({
        request: { kind: "upgrade", name: "made-up" }, changes: null,
        fingerprint: "0123456789abcdef01234567" }) }));
    const job = "20260101T000000-0000abcd";
    await page.route((url) => url.pathname.endsWith("/api/jobs/" + job), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({
        id: job, request: { kind: "upgrade", name: "made-up" }, summary: "upgrade made-up",
        state: "cancelled", created_at: new Date().toISOString(), finished_at: new Date().toISOString(),
        error: "Cancelled before it started; nothing was changed.", error_kind: "cancelled",
        cancellable: false }) }));
    await page.route((url) => url.pathname.endsWith("/api/jobs/" + job + "/log"), (route) =>
      route.fulfill({ contentType: "application/json", body: '{"text":"","offset":0}' }));
    await loginWithLink(page, req, "#/updates");
    const unchecked = await page.locator("#app .updates").innerText();
    if (req.dir) await page.screenshot({ path: req.dir + "/updates-unchecked.png" });
    shown = 1;
    await page.getByRole("button", { name: "Check for updates" }).click();
    await settled(page);
    await page.locator("#app .kvrow", { hasText: "made-up" })
      .getByRole("button", { name: "Review upgrade" }).click();
    const run = page.locator("#dialog button.run");
    await run.waitFor(WAIT);
    const plan = { body: await page.locator("#dialog .dialog-body").innerText(),
      label: await run.innerText(), disabled: await run.isDisabled() };
    await page.keyboard.press("Escape");
    await go(page, "#/jobs/" + job);
    await page.locator(".job-header .badge", { hasText: "cancelled" }).waitFor(WAIT);
    const notice = await page.locator(".job-header .alert").evaluate((el) =>
      ({ classes: el.className, text: el.innerText }));
    if (req.dir) await page.screenshot({ path: req.dir + "/job-cancelled.png" });
    return { unchecked, plan, notice };
  },

  // Text from outside that would reorder or overdraw the page: direction
  // overrides and stacked combining marks in a package, catalog names that
  // are no repository path segment in browse (answers made up in the
  // browser).
  async outsideText(req, { page }) {
    const name = "\u202Egnp.exe";
    // A running job whose summary holds the name and markup.
    const job = jobRecord(req.ids[0], "running", name, { summary: name + " <img src=x onerror=alert(1)>" });
    await page.route((url) => url.pathname.endsWith("/api/jobs/" + job.id), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify(job) }));
    await page.route((url) => url.pathname.endsWith("/api/jobs/" + job.id + "/log"), (route) =>
      route.fulfill({ contentType: "application/json", body: '{"text":"","offset":0}' }));
    const version = "1.0.0" + "\u0301".repeat(12);
    await page.route((url) => url.pathname.endsWith("/api/packages"), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify([
        { name, type: "generic", active: version, versions: null },
        { name: "below", type: "generic", active: "2.0.0", versions: [] }]) }));
    await page.route((url) => url.pathname.endsWith("/api/browse"), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({
        path: req.host, root: req.host, tags: null, entries: [
          { name: "ok-name", repository: true }, { name: "UPPER", repository: true },
          { name: "..", children: true }, { name: "a/b", repository: true },
          { name: "x\u202E", repository: true }] }) }));
    await loginWithLink(page, req, "#/packages");
    const rows = page.locator("#app .kvrow.package");
    const first = await rows.first().evaluate((row) => {
      const b = row.querySelector("b");
      const version = row.querySelector("span");
      return {
        text: row.innerText,
        bidi: getComputedStyle(b).unicodeBidi,
        overflow: getComputedStyle(row).overflowY,
        marks: (version.textContent.match(/\p{M}/gu) || []).length,
      };
    });
    if (req.dir) await page.screenshot({ path: req.dir + "/outside-text.png" });
    await go(page, "#/browse/" + encodeURIComponent(req.host));
    const entries = await page.locator("#app .kvrow b").allInnerTexts();
    // The job's summary names the page and is news in the status region.
    await go(page, "#/jobs/" + job.id);
    await page.waitForFunction(() => document.getElementById("status").textContent.endsWith(": running"),
      null, WAIT);
    const jobNews = await page.evaluate(() => ({ title: document.title,
      status: document.getElementById("status").textContent,
      elements: document.querySelectorAll("#status *, title *").length }));
    return { first, entries, jobNews };
  },

  // The plan dialog on a narrow screen: it opens at its title with the run
  // button focused, and Tab and Shift+Tab stay inside it (a plan of many
  // changes, made up in the browser, so that it scrolls).
  async dialogKeys(req, { page }) {
    const changes = [];
    for (let i = 0; i < 30; i++) changes.push({ action: "upgrade", package: "p" + i, from: "1", to: "2" });
    await page.route((url) => url.pathname.endsWith("/api/plan"), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({
        request: { kind: "upgrade", name: req.name }, changes,
        fingerprint: "0123456789abcdef01234567" }) }));
    await loginWithLink(page, req, "#/updates");
    await page.locator("#app .kvrow", { hasText: req.name })
      .getByRole("button", { name: "Review upgrade" }).click();
    await page.locator("#dialog button.run").waitFor(WAIT);
    const opened = await page.evaluate(() => {
      const dialog = document.getElementById("dialog");
      const title = document.getElementById("dialog-title").getBoundingClientRect();
      return {
        scrollTop: dialog.scrollTop,
        scrolls: dialog.scrollHeight > dialog.clientHeight,
        titleShown: title.top >= dialog.getBoundingClientRect().top,
        focused: document.activeElement.className,
      };
    });
    if (req.dir) await page.screenshot({ path: req.dir + "/dialog-narrow.png" });
    const outside = [];
    for (const key of [...Array(12).fill("Tab"), ...Array(12).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      const where = await page.evaluate(() => document.getElementById("dialog")
        .contains(document.activeElement) ? "" : document.activeElement.outerHTML.slice(0, 80));
      if (where) outside.push(key + ": " + where);
    }
    return { opened, outside };
  },

  // The grant & apply review of a blocked install operation stays disabled
  // until the consent box is ticked.
  async setupConsent(req, { page }) {
    await loginWithLink(page, req, "#/setup");
    const row = page.locator("#app .kvrow", { hasText: req.name });
    await row.getByRole("button", { name: "Review grant & apply" }).click();
    const run = page.locator("#dialog button.run");
    await run.waitFor(WAIT);
    const before = { label: await run.innerText(), disabled: await run.isDisabled() };
    const grants = await page.locator("#dialog .grants").innerText();
    await page.check("#consent");
    const afterTick = await run.isDisabled();
    await page.uncheck("#consent");
    const afterUntick = await run.isDisabled();
    return { title: await page.locator("#dialog-title").innerText(), before, grants, afterTick,
      afterUntick };
  },

  // Ticking the trust option of an install review plans again: the new
  // review's request has trust and its own fingerprint.
  async installTrust(req, { page }) {
    await loginWithLink(page, req, "#/repo/" + req.repo.split("/").map(encodeURIComponent).join("/"));
    await page.locator("#app .kvrow.tag", { hasText: req.tag })
      .getByRole("button", { name: "Review install" }).click();
    const review = async () => {
      await page.locator("#dialog button.run").waitFor(WAIT);
      return {
        title: await page.locator("#dialog-title").innerText(),
        request: JSON.parse(await page.locator("#dialog details pre.log").textContent()),
        fingerprint: await page.locator("#dialog details code").textContent(),
      };
    };
    const before = await review();
    await page.check("#plan-trust");
    await page.waitForFunction((fp) => {
      const code = document.querySelector("#dialog details code");
      return code && code.textContent !== fp;
    }, before.fingerprint, WAIT);
    const after = await review();
    return { before, after, trustTicked: await page.isChecked("#plan-trust") };
  },

  // A plan that changes between review and run: the job fails with
  // plan_changed, and its error box offers the review of the new plan.
  // The case prints {"paused": true} once the review is shown and goes on
  // at the next input line (the caller changes the registry meanwhile).
  async planChanged(req, { page }) {
    await loginWithLink(page, req, "#/updates");
    await page.locator("#app .kvrow", { hasText: req.name })
      .getByRole("button", { name: "Review upgrade" }).click();
    const run = page.locator("#dialog button.run");
    await run.waitFor(WAIT);
    await pause();
    await run.click();
    await page.locator(".job-header .badge", { hasText: /^failed$/ }).waitFor(WAIT);
    const error = await page.locator(".job-header .errorbox").innerText();
    const newPlanOpen = await page.locator(".job-header details[open] summary").innerText();
    await page.getByRole("button", { name: "Review the new plan" }).click();
    await run.waitFor(WAIT);
    return { error, newPlanOpen, reviewTitle: await page.locator("#dialog-title").innerText(),
      changes: await page.locator("#dialog .kvrow.change").allInnerTexts() };
  },

  // A description holding markup shows as text in the repository view and
  // in browse; no element is made from it.
  async hostile(req, { page }) {
    await page.addInitScript(() => { window.__ran = 0; });
    await loginWithLink(page, req, "#/repo/" + req.repo.split("/").map(encodeURIComponent).join("/"));
    const repoText = await page.locator("#app .description").innerText();
    const repoImages = await page.locator("#app img").count();
    await go(page, "#/browse/" + encodeURIComponent(req.host));
    const slot = page.locator("#app .kvrow", { hasText: req.name }).locator(".description");
    await page.waitForFunction((el) => el.textContent !== "", await slot.elementHandle(), WAIT);
    const browseText = await slot.innerText();
    const browseImages = await page.locator("#app img").count();
    const ran = await page.evaluate(() => window.__ran);
    return { repoText, repoImages, browseText, browseImages, ran };
  },

  // The appearance menu from the keyboard on "#/jobs": choosing a mode
  // changes the page in place (no reload, the focus back on the menu's
  // button, which names the new mode); when the page cannot send the
  // choice itself (its request refused), the form is sent the usual way
  // and the server's redirect comes back to the same view. A reload keeps
  // both choices.
  async appearance(req, { page }) {
    await loginWithLink(page, req, "#/jobs");
    await page.evaluate(() => { window.__samePage = true; });
    const menu = () => page.evaluate(() => {
      const details = document.querySelector("details.tq-appearance");
      return {
        samePage: window.__samePage === true,
        url: location.href,
        theme: document.documentElement.dataset.theme,
        palette: document.documentElement.dataset.palette || "",
        focused: document.activeElement.tagName,
        summary: details.querySelector("summary").textContent.trim(),
        open: details.open,
        pressed: [...details.querySelectorAll("button[aria-pressed=true]")].map((b) => b.value),
      };
    });
    // Tab from the menu's button reaches System, Light, Dark, then the
    // palettes Zorvik, Graphite and High contrast.
    const choose = async (tabs) => {
      await page.locator(".tq-appearance > summary").focus();
      await page.keyboard.press("Enter");
      for (let i = 0; i < tabs; i += 1) await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
    };
    await choose(2);
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light", null, WAIT);
    const inPlace = await menu();
    let refused = 0;
    await page.route((url) => url.pathname.endsWith("/appearance"), (route) => {
      if (route.request().resourceType() === "document") return route.continue();
      refused += 1;
      return route.abort();
    });
    await Promise.all([page.waitForNavigation(WAIT), choose(6)]);
    await settled(page);
    const sentByForm = Object.assign(await menu(), { refused, heading: await heading(page) });
    await page.reload();
    await settled(page);
    return { inPlace, sentByForm, reloaded: await menu() };
  },

  // The owner, logged in, goes to a page that another local user serves
  // on another loopback port (req.thief); that page's image request
  // carries whatever cookies the browser sends to that port, which the
  // caller's server records. The case pauses there, so that the caller
  // tries what it got against qob serve, then goes back to the page.
  async cookieTheft(req, { page }) {
    await loginWithLink(page, req, "#/packages");
    if (req.dir) await page.screenshot({ path: req.dir + "/theft-before.png" });
    await page.goto(req.thief);
    await page.waitForFunction(() => document.querySelector("img").complete, null, WAIT);
    if (req.dir) await page.screenshot({ path: req.dir + "/theft-page.png" });
    await pause();
    await page.goBack();
    await settled(page);
    return { heading: await heading(page), loggedIn: await page.evaluate(() =>
      !document.getElementById("nav").hidden) };
  },

  // A page of another loopback port (req.planter) sets a cookie of the
  // session's name for the API's path, which the browser then sends before
  // the session's own. The owner, logged in, visits it, comes back and
  // reloads; then logs out and in again and opens another view.
  async plantedCookie(req, { context, page }) {
    await loginWithLink(page, req, "#/packages");
    await page.goto(req.planter);
    await page.goBack();
    await page.reload();
    await settled(page);
    const state = async () => ({ heading: await heading(page), loggedIn: await page.evaluate(() =>
      !document.getElementById("nav").hidden) });
    const back = await state();
    if (req.dir) await page.screenshot({ path: req.dir + "/planted-cookie.png" });
    await page.click("#logout");
    await page.locator("#token").waitFor(WAIT);
    // The token link is read when the page loads.
    await page.goto("about:blank");
    await loginWithLink(page, req, "#/jobs");
    return { back, again: await state(), cookies: (await context.cookies())
      .map((c) => c.name + "=" + (c.value === "evil" ? "evil" : "…") + "; Path=" + c.path).sort() };
  },

  // Two tabs of one browser: the second opens logged in and can review a
  // plan; a reload keeps the first logged in; a logout in the second ends
  // the session, which the first shows at its next call.
  async twoTabs(req, { context, page }) {
    await loginWithLink(page, req, "#/updates");
    const second = await context.newPage();
    await second.goto(req.base + "#/updates");
    await settled(second);
    const row = second.locator("#app .kvrow", { hasText: req.name });
    await row.getByRole("button", { name: "Review upgrade" }).click();
    await second.locator("#dialog button.run").waitFor(WAIT);
    const reviewed = await second.locator("#dialog-title").innerText();
    if (req.dir) await second.screenshot({ path: req.dir + "/second-tab.png" });
    await second.keyboard.press("Escape");
    await page.reload();
    await settled(page);
    const afterReload = { heading: await heading(page), loggedIn: await page.evaluate(() =>
      !document.getElementById("nav").hidden) };
    await second.click("#logout");
    await second.locator("#token").waitFor(WAIT);
    await go(page, "#/packages");
    await page.locator("#token").waitFor(WAIT);
    const firstAfterLogout = await page.locator(".login").innerText();
    if (req.dir) await page.screenshot({ path: req.dir + "/first-tab-after-logout.png" });
    return { reviewed, afterReload, firstAfterLogout };
  },

  // Two servers on two ports in one browser: logged in to both, each
  // stays logged in after the other's login and across reloads.
  async twoServers(req, { context, page }) {
    await loginWithLink(page, req, "#/packages");
    const other = await context.newPage();
    await loginWithLink(other, { base: req.otherBase, token: req.otherToken }, "#/packages");
    const state = async (p) => {
      await p.reload();
      await settled(p);
      return { heading: await heading(p), loggedIn: await p.evaluate(() =>
        !document.getElementById("nav").hidden) };
    };
    return { first: await state(page), second: await state(other), cookies:
      (await context.cookies()).map((c) => c.name).sort() };
  },

  // A finished job's view asks for the job once and sets no timer, also
  // when the job ends while it is shown, though the page's other timers
  // go on: an install of a version that is already installed (blocked, so
  // nothing changes) is submitted, viewed at once and, once ended, viewed
  // again; after each view the clock runs 10 s ahead.
  async finishedJob(req, { page }) {
    await page.clock.install();
    await countFetches(page);
    await loginWithLink(page, req, "#/jobs");
    const id = await page.evaluate(async (reference) => {
      const secret = localStorage.getItem("qob_serve_session:" + location.pathname);
      const session = await (await fetch("api/session", { headers: { "X-Qob-Session": secret } }))
        .json();
      const post = async (route, body, headers) => (await fetch("api/" + route, {
        method: "POST", body: JSON.stringify(body),
        headers: Object.assign({ "Content-Type": "application/json", "X-Qob-Session": secret,
          "X-Qob-CSRF": session.csrf }, headers),
      })).json();
      const plan = await post("plan", { kind: "install", reference });
      const submitted = await post("jobs", { request: plan.request, fingerprint: plan.fingerprint },
        { "Idempotency-Key": crypto.randomUUID() });
      return submitted.job.id;
    }, req.reference);
    const asked = () => page.evaluate((id) => ({
      job: window.__fetches.filter((u) => u.endsWith("api/jobs/" + id)).length,
      list: window.__fetches.filter((u) => u.endsWith("api/jobs")).length,
    }), id);
    const view = async () => {
      await page.evaluate(() => { window.__fetches = []; });
      await go(page, "#/jobs/" + id);
      await page.locator(".job-header .badge", { hasText: /^(succeeded|failed|interrupted|cancelled)$/ })
        .waitFor(WAIT);
      const ended = await asked();
      await page.clock.runFor(10000);
      return { ended, later: await asked() };
    };
    const whileRunning = await view();
    await go(page, "#/jobs");
    const finished = await view();
    return { state: await page.locator(".job-header .badge").first().innerText(), whileRunning,
      finished };
  },

  // The page's own timers mark their calls for the server
  // (X-Qob-Background: 1), the user's calls are unmarked, and a poll that
  // finds the session ended shows the login form. Every fetch is recorded
  // with its header and whether a timer made it (the fake clock runs the
  // timers ahead). The session ends behind the page's back, as the idle
  // limit would end it.
  async backgroundPoll(req, { page }) {
    await page.clock.install();
    await page.addInitScript(() => {
      window.__calls = [];
      let inTimer = false;
      const setInterval = window.setInterval;
      window.setInterval = (fn, ms, ...rest) => setInterval(function tick(...args) {
        inTimer = true;
        try {
          return fn.apply(this, args);
        } finally {
          inTimer = false;
        }
      }, ms, ...rest);
      const fetch = window.fetch;
      window.__unrecordedFetch = fetch;
      window.__pending = 0;
      window.fetch = (url, init) => {
        const headers = (init && init.headers) || {};
        window.__calls.push({ route: String(url), timer: inTimer,
          background: headers["X-Qob-Background"] || "" });
        window.__pending += 1;
        return fetch(url, init).finally(() => { window.__pending -= 1; });
      };
    });
    const take = () => page.evaluate(() => window.__calls.splice(0));
    await loginWithLink(page, req, "#/packages");
    await go(page, "#/jobs");
    const before = await take();
    await page.clock.runFor(30000);
    const polled = await take();
    // The polls of those thirty seconds are answered before the session
    // ends, so the one that meets its end is among the calls recorded
    // from here on, which are only the page's own.
    await page.waitForFunction(() => window.__pending === 0, null, WAIT);
    await page.evaluate(async () => {
      const fetch = window.__unrecordedFetch;
      const secret = localStorage.getItem("qob_serve_session:" + location.pathname);
      const session = await (await fetch("api/session", { headers: { "X-Qob-Session": secret } }))
        .json();
      await fetch("api/logout", { method: "POST", body: "{}", headers: {
        "Content-Type": "application/json", "X-Qob-Session": secret, "X-Qob-CSRF": session.csrf } });
    });
    await page.clock.runFor(3000);
    await page.locator("#token").waitFor(WAIT);
    const ended = {
      calls: await take(),
      text: await page.locator(".login").innerText(),
      chromeHidden: await page.evaluate(() => document.getElementById("nav").hidden),
    };
    if (req.dir) await page.screenshot({ path: req.dir + "/session-ended.png" });
    return { before, polled, ended };
  },

  // Leaving the browse view stops its description lookups, and coming back
  // asks only for the descriptions not found yet. The lookups of the first
  // visit are held until the view is left.
  async browseLeaves(req, { page }) {
    await countFetches(page);
    const held = [];
    let holding = true;
    let heldAll;
    const allHeld = new Promise((resolve) => { heldAll = resolve; });
    await page.route((url) => url.pathname.endsWith("/api/repository"), (route) => {
      if (!holding) return route.continue();
      held.push(route);
      if (held.length === req.workers) heldAll();
    });
    const asked = () => page.evaluate(() => window.__fetches
      .filter((u) => u.includes("api/repository?"))
      .map((u) => new URL(u, location.href).searchParams.get("repo")));
    const fragment = "#/browse/" + req.path.split("/").map(encodeURIComponent).join("/");
    await loginWithLink(page, req, fragment);
    await allHeld;
    const first = await asked();
    await go(page, "#/jobs");
    holding = false;
    await Promise.all(held.map((route) => route.continue()));
    await page.waitForFunction(() => window.__pending === 0, null, WAIT);
    const away = (await asked()).length - first.length;
    const before = (await asked()).length;
    await go(page, fragment);
    await page.waitForFunction((n) => {
      const slots = [...document.querySelectorAll("#app .description")];
      return slots.length === n && slots.every((s) => s.textContent !== "");
    }, req.repositories, WAIT);
    const back = (await asked()).slice(before);
    const descriptions = await page.locator("#app .description").allInnerTexts();
    if (req.dir) await page.screenshot({ path: req.dir + "/browse-descriptions.png" });
    return { first, away, back, descriptions };
  },

  // Links in a manual topic, with the topic's Markdown replaced by
  // req.markdown: each of req.links ({text, wait: "route", "alert" or
  // "none", anchor}) is clicked in a fresh view of the topic req.slug; the
  // route, the active topic, where the anchor's heading is and the alerts
  // are noted once the click's outcome shows.
  async manualLinks(req, { page, seen }) {
    await page.route("**/api/manual/" + req.slug, (route) => route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({ slug: req.slug, title: req.title, path: req.path,
        markdown: req.markdown }),
    }));
    await loginWithLink(page, req);
    const results = [];
    for (const link of req.links) {
      await go(page, "#/manual/" + req.slug);
      await page.evaluate(() => window.scrollTo(0, 0));
      const dialogs = seen.dialogs.length;
      const before = page.url();
      const dialog = link.wait === "alert" ? page.waitForEvent("dialog", WAIT) : null;
      await page.locator("#app .doc a", { hasText: link.text }).click();
      if (dialog) await dialog;
      if (link.wait === "route") {
        await page.waitForFunction((url) => location.href !== url, before, WAIT);
        await settled(page);
      }
      results.push({
        url: page.url().slice(page.url().indexOf("#")),
        active: await page.locator("#app .topics a.active").innerText(),
        anchorTop: await page.evaluate((anchor) => {
          const el = anchor && document.getElementById("md-" + anchor);
          return el ? Math.round(el.getBoundingClientRect().top) : null;
        }, link.anchor || ""),
        scrollY: await page.evaluate(() => Math.round(window.scrollY)),
        alerts: seen.dialogs.slice(dialogs),
      });
      if (req.dir) await page.screenshot({ path: `${req.dir}/manual-link-${results.length}.png` });
    }
    return { results };
  },

  // The Markdown renderer on each of req.inputs: the article's inner HTML
  // and the heading anchors, and the targets its links hand to the callback.
  async markdown(req, { page }) {
    await page.goto(req.base);
    await page.locator("#token").waitFor(WAIT);
    return {
      outputs: await page.evaluate((inputs) => inputs.map((text) => {
        const clicked = [];
        const out = qobMarkdown.render(text, (target) => clicked.push(target));
        for (const a of out.element.querySelectorAll("a")) a.click();
        return { html: out.element.innerHTML, ids: out.headings.map((x) => x.id), clicked };
      }), req.inputs),
    };
  },

  // Every view and state of the page, audited in one page: each state is
  // drawn once and then checked at both widths in each of the six
  // appearances, which are the document's data-theme and data-palette (as
  // the appearance cookies and the appearance menu set them): axe-core's
  // rules of WCAG 2.1 A and AA and its best practices (those of colour in
  // every appearance, the others once per width), the contrast of buttons'
  // text, the focus ring of every control, error boxes where none belongs
  // and values the script failed to turn into text. The jobs are scripted
  // in the browser, the rest is the real server's. The page opens in the
  // appearance of the cookies req.theme and req.palette.
  async audit(req, { page }) {
    await page.addInitScript({ path: AXE });
    await page.addInitScript(measureTools);
    const jobs = auditJobs(req);
    const answer = (body) => ({ contentType: "application/json", body: JSON.stringify(body) });
    await page.route((url) => url.pathname.endsWith("/api/jobs"), (route) =>
      route.request().method() === "GET" ? route.fulfill(answer(jobs)) : route.continue());
    const log = Array.from({ length: 60 }, (_, i) => "step " + i + ": done\n").join("");
    for (const job of jobs) {
      await page.route((url) => url.pathname.endsWith("/api/jobs/" + job.id), (route) =>
        route.fulfill(answer(job)));
      await page.route((url) => url.pathname.endsWith("/api/jobs/" + job.id + "/log"), (route) => {
        const offset = Number(new URL(route.request().url()).searchParams.get("offset"));
        route.fulfill(answer(offset ? { text: "", offset } : { text: log, offset: log.length }));
      });
    }
    const [running, succeeded, failed] = jobs;
    const inRow = (text, name) => page.locator("#app .kvrow", { hasText: text })
      .getByRole("button", { name });
    const review = async (text, name) => {
      await inRow(text, name).first().click();
      await page.locator("#dialog button.run").waitFor(WAIT);
    };
    // Each state: its name, how it is drawn from the one before, and
    // whether it shows an error box.
    const states = [
      ["login", async () => {
        await page.goto(req.base);
        await page.locator("#token").waitFor(WAIT);
      }],
      ["login-failed", async () => {
        await page.fill("#token", "wrong-token");
        await page.keyboard.press("Enter");
        await page.locator(".login .errorbox").waitFor(WAIT);
      }, true],
      ["updates", async () => {
        await page.fill("#token", req.token);
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => !document.getElementById("nav").hidden, null, WAIT);
        await settled(page);
      }],
      ["appearance-menu", () => page.click(".tq-appearance > summary")],
      ["plan-review", async () => {
        await page.keyboard.press("Escape");
        await review(req.review, "Review upgrade");
      }],
      ["packages", () => go(page, "#/packages")],
      ["package-details", async () => {
        await page.locator("#app .kvrow.package").first().click();
        await page.locator("#app .kvrow.package").first().getByRole("button", { name: "Attestations" })
          .first().click();
        await settled(page);
      }],
      ["search", () => go(page, "#/search")],
      ["search-results", async () => {
        await page.getByRole("searchbox", { name: "search text" }).fill(req.review);
        await page.keyboard.press("Enter");
        await page.locator("#app .results a.kvrow").first().waitFor(WAIT);
      }],
      ["repository", () => go(page, "#/repo/" + req.host + "/" + req.review)],
      ["tag-details", async () => {
        await page.getByRole("button", { name: "Details" }).first().click();
        await page.locator("#app .kvrow.tag .facts").first().waitFor(WAIT);
        await settled(page);
      }],
      ["install-review", () => review("", "Review install")],
      ["repository-failed", async () => {
        await go(page, "#/repo/" + req.host + "/no-such-repository");
        await page.locator("#app .errorbox").waitFor(WAIT);
      }, true],
      ["browse", () => go(page, "#/browse")],
      ["browse-registry", () => go(page, "#/browse/" + req.host)],
      ["browse-namespace", async () => {
        await go(page, "#/browse/" + req.host + "/desc");
        await page.waitForFunction(() => [...document.querySelectorAll("#app .description")]
          .every((slot) => slot.textContent !== ""), null, WAIT);
      }],
      ["jobs", async () => {
        await go(page, "#/jobs");
        await page.locator("#app a.kvrow").nth(jobs.length - 1).waitFor(WAIT);
      }],
      ["job-running", async () => {
        await go(page, "#/jobs/" + running.id);
        // The log comes first in a tick of the job view, then the header.
        await page.locator(".job-header .badge", { hasText: "running" }).waitFor(WAIT);
        await page.waitForFunction(() => document.querySelector("#app pre.log").textContent !== "",
          null, WAIT);
      }],
      ["job-succeeded", async () => {
        await go(page, "#/jobs/" + succeeded.id);
        await page.locator(".job-header .done").waitFor(WAIT);
        await page.locator(".job-header details summary").click();
      }],
      ["job-failed", async () => {
        await go(page, "#/jobs/" + failed.id);
        await page.locator(".job-header .errorbox").waitFor(WAIT);
      }, true],
      ["setup", () => go(page, "#/setup")],
      ["grant-review", () => review(req.grant, "Review grant & apply")],
      ["trust", () => go(page, "#/trust")],
      ["status", () => go(page, "#/status")],
      ["manual", () => go(page, "#/manual")],
      ["not-reachable", async () => {
        await page.route((url) => url.pathname.endsWith("/api/session"), (route) => route.abort());
        await page.reload();
        await page.locator("#app .errorbox").waitFor(WAIT);
      }, true],
    ];

    const began = Date.now();
    const out = { served: null, states: [], violations: [], rings: {}, weakRings: [], lowContrast: [],
      errorBoxes: [], strayTexts: [], shots: 0 };
    for (const [name, draw, erring] of states) {
      await draw();
      if (name === "login") {
        out.served = await page.evaluate(() => Object.assign({}, document.documentElement.dataset));
      }
      out.states.push(name);
      if (!erring) {
        for (const text of await page.locator(".errorbox").allInnerTexts()) out.errorBoxes.push(name + ": " + text);
      }
      const stray = await page.evaluate(strayText);
      if (stray) out.strayTexts.push(name + ": " + stray);
      for (const [width, height] of [[1280, 800], [390, 844]]) {
        await page.setViewportSize({ width, height });
        for (const [i, [theme, palette]] of LOOKS.entries()) {
          await page.evaluate(([t, p]) => Object.assign(document.documentElement.dataset,
            { theme: t, palette: p }), [theme, palette]);
          const where = `${name} ${width} ${theme}/${palette}`;
          if (req.dir) {
            await page.screenshot({ path: `${req.dir}/${name}-${theme}-${palette}-${width}.png` });
            out.shots += 1;
          }
          if (req.dir && name === "updates") {
            await page.getByRole("button", { name: "Check for updates" }).evaluate((b) =>
              b.focus({ focusVisible: true }));
            await page.screenshot({ path: `${req.dir}/focus-ring-${theme}-${palette}-${width}.png` });
            await page.evaluate(() => document.activeElement.blur());
          }
          for (const v of await axeViolations(page, i === 0 ? AXE_ALL : AXE_COLOUR)) {
            out.violations.push(Object.assign({ where }, v));
          }
          for (const low of await page.evaluate(() => qobMeasure.lowContrastButtons())) {
            out.lowContrast.push(where + ": " + low);
          }
          const rings = await page.evaluate(() => qobMeasure.focusRings());
          for (const weak of rings.weak) out.weakRings.push(where + ": " + weak);
          const look = theme + "/" + palette;
          if (rings.min !== null) out.rings[look] = Math.min(out.rings[look] || Infinity, rings.min);
        }
      }
    }
    out.seconds = (Date.now() - began) / 1000;
    return out;
  },

  // The jobs view as jobs move on (a list scripted in the browser): the
  // focused row keeps the focus, unchanged rows stay the same nodes, a new
  // job comes in on top. Then a plan review closed with Escape gives the
  // focus back to its button, Escape closes the appearance menu, and the
  // sidebar counters read as separate words.
  async keepsFocus(req, { page }) {
    let jobs = [jobRecord(req.ids[1], "running", "alpha"), jobRecord(req.ids[2], "succeeded", "beta")];
    await page.route((url) => url.pathname.endsWith("/api/jobs"), (route) =>
      route.request().method() === "GET"
        ? route.fulfill({ contentType: "application/json", body: JSON.stringify(jobs) })
        : route.continue());
    await loginWithLink(page, req, "#/jobs");
    const row = (id) => page.locator(`#app a.kvrow[href$="#/jobs/${id}"]`);
    await row(req.ids[1]).waitFor(WAIT);
    await row(req.ids[1]).focus();
    await page.evaluate((id) => {
      window.__kept = document.querySelector(`#app a.kvrow[href$="#/jobs/${id}"]`);
    }, req.ids[2]);
    jobs = [jobRecord(req.ids[0], "queued", "gamma"), jobRecord(req.ids[1], "succeeded", "alpha"), jobs[1]];
    await row(req.ids[1]).locator(".badge", { hasText: "succeeded" }).waitFor(WAIT);
    await row(req.ids[0]).waitFor(WAIT);
    const jobsView = await page.evaluate((ids) => ({
      focused: document.activeElement.getAttribute("href"),
      kept: window.__kept === document.querySelector(`#app a.kvrow[href$="#/jobs/${ids[2]}"]`),
      order: [...document.querySelectorAll("#app a.kvrow")].map((a) => a.getAttribute("href")),
      news: document.getElementById("status").textContent,
    }), req.ids);
    if (req.dir) await page.screenshot({ path: `${req.dir}/jobs-focus-${req.width}.png` });

    await go(page, "#/updates");
    const review = page.locator("#app .kvrow", { hasText: req.review })
      .getByRole("button", { name: "Review upgrade" });
    await review.focus();
    await page.keyboard.press("Enter");
    await page.locator("#dialog button.run").waitFor(WAIT);
    await page.keyboard.press("Escape");
    await page.locator("#overlay").waitFor({ state: "hidden" });
    const afterDialog = await page.evaluate(() => ({
      text: document.activeElement.textContent,
      row: document.activeElement.closest(".kvrow") ? document.activeElement.closest(".kvrow").querySelector("b").textContent : "",
    }));

    const menu = page.locator("details.tq-appearance");
    await menu.locator("summary").click();
    const opened = await menu.evaluate((d) => d.open);
    await page.keyboard.press("Escape");
    const appearance = { opened, closed: await menu.evaluate((d) => !d.open),
      focused: await page.evaluate(() => document.activeElement.tagName) };
    const counters = await page.locator(".sidebar .nav-link").evaluateAll((links) =>
      links.filter((l) => l.querySelector(".count:not([hidden])")).map((l) => l.textContent.trim()));
    return { jobsView, afterDialog, appearance, counters };
  },

  // A tour of the page with the keyboard alone, noting after each step
  // which element has the focus (its tag, first line of text, the name of
  // its row and, for a toggle, whether it is expanded), the page title and
  // what the status region says. The job that "Run" submits, and the job
  // list, are scripted in the browser, so the store stays as it is.
  async keyboardTour(req, { page }) {
    const job = jobRecord(req.ids[0], "succeeded", req.review, { result: { upgraded: 1 },
      started_at: "2026-01-01T10:00:05Z", finished_at: "2026-01-01T10:00:09Z" });
    const answer = (body, status) => ({ status: status || 200, contentType: "application/json",
      body: JSON.stringify(body) });
    await page.route((url) => url.pathname.endsWith("/api/jobs"), (route) =>
      route.fulfill(route.request().method() === "GET" ? answer([job]) : answer({ job }, 202)));
    await page.route((url) => url.pathname.endsWith("/api/jobs/" + job.id), (route) =>
      route.fulfill(answer(job)));
    await page.route((url) => url.pathname.endsWith("/api/jobs/" + job.id + "/log"), (route) =>
      route.fulfill(answer({ text: "", offset: 0 })));
    const steps = [];
    const note = async (step) => {
      steps.push(Object.assign({ step }, await page.evaluate(() => {
        const el = document.activeElement;
        const row = el.closest(".kvrow");
        const text = el.tagName === "INPUT" ? el.getAttribute("aria-label") || el.id
          : (el.innerText || "").trim().split("\n")[0];
        return { tag: el.tagName, text, row: row && row.querySelector("b") ? row.querySelector("b").textContent : "",
          expanded: el.getAttribute("aria-expanded") || "", title: document.title,
          status: document.getElementById("status").textContent,
          shown: el.getBoundingClientRect().bottom > 0,
          // The live regions besides error boxes (which are alerts).
          live: [...document.querySelectorAll("[aria-live], [role=status], [role=log]")]
            .map((at) => at.id || at.className) };
      })));
    };
    // Presses key until the focused element is a tag with text (and, when
    // given, in the row of that name); at most 60 times.
    const reach = async (key, tag, text, row) => {
      for (let n = 0; n < 60; n += 1) {
        await page.keyboard.press(key);
        const at = await page.evaluate(() => {
          const el = document.activeElement;
          const r = el.closest(".kvrow");
          return { tag: el.tagName, text: (el.innerText || "").trim().split("\n")[0],
            row: r && r.querySelector("b") ? r.querySelector("b").textContent : "" };
        });
        if (at.tag === tag && at.text.startsWith(text) && (!row || at.row === row)) return;
      }
      throw new Error("the " + key + " key never reached " + tag + " " + text);
    };
    // Presses key, waits for the view to settle (and for what the view
    // shows once it has its answers, when given), then notes the step.
    const press = async (key, step, shows) => {
      await page.keyboard.press(key);
      await settled(page);
      if (shows) await page.locator(shows).first().waitFor(WAIT);
      if (step) await note(step);
    };

    await page.goto(req.base);
    await page.locator("#token").waitFor(WAIT);
    await note("login form");
    await page.keyboard.type(req.token);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.getElementById("nav").hidden, null, WAIT);
    await settled(page);
    await note("logged in");
    await press("Tab", "Tab after the heading");
    await reach("Tab", "BUTTON", "Review upgrade", req.review);
    await page.keyboard.press("Enter");
    await page.locator("#dialog button.run:not([disabled])").waitFor(WAIT);
    await note("review opened");
    await page.keyboard.press("Enter");
    await page.locator(".job-header .done").waitFor(WAIT);
    await note("run");
    await press("Tab", "Tab after the job's heading");
    await reach("Shift+Tab", "A", "Skip to content");
    await note("skip link");
    if (req.dir) await page.screenshot({ path: req.dir + "/skip-link.png" });
    await press("Enter", "skip link followed");
    await reach("Shift+Tab", "A", "Search");
    await press("Enter", "search from the sidebar", "#app .search-form");
    await page.keyboard.type(req.review);
    await page.keyboard.press("Enter");
    await page.locator("#app .results a.kvrow").first().waitFor(WAIT);
    await note("searched");
    await reach("Tab", "A", req.host + "/" + req.review);
    // The repository's view opens with "Loading…" in a moment that the
    // wait for a settled view can miss: its tag rows are the sign.
    await press("Enter", "result followed", "#app .kvrow.tag");
    await press("Tab", "Tab after the repository's heading");
    await press("Enter", "tag details");
    await reach("Tab", "BUTTON", "Review install");
    await page.keyboard.press("Enter");
    await page.locator("#dialog button.run").waitFor(WAIT);
    await settled(page);
    await press("Escape", "install review closed");
    await reach("Shift+Tab", "A", "Packages");
    await press("Enter", "packages from the sidebar", "#app .kvrow.package");
    await press("Tab", "Tab after the packages' heading");
    await press("Tab", "Tab to the first package");
    await press("Enter", "package opened");
    await press("Tab", "Tab into the package's details");
    await press("Shift+Tab");
    await press("Space", "package closed with Space");
    await reach("Shift+Tab", "A", "Browse");
    await press("Enter", "browse from the sidebar", "#app a.kvrow");
    await press("Tab", "Tab after the browse heading");
    // The registry's view has the heading of the list it was opened from:
    // only its breadcrumbs say that the new view is drawn.
    await press("Enter", "registry opened", "#app nav.crumbs");
    await reach("Shift+Tab", "A", "Jobs");
    await press("Enter", "jobs from the sidebar", "#app a.kvrow");
    await press("Tab", "Tab after the jobs' heading");
    await press("Enter", "job row followed", ".job-header .done");
    await reach("Shift+Tab", "BUTTON", "Log out");
    await page.keyboard.press("Enter");
    await page.locator("#token").waitFor(WAIT);
    await note("logged out");
    return { steps };
  },

  // The tag rows of a repository: each tag with its badge and whether it
  // offers "Review install".
  async repoTags(req, { page }) {
    await loginWithLink(page, req, "#/repo/" + req.repo.split("/").map(encodeURIComponent).join("/"));
    return { tags: await page.locator("#app .kvrow.tag").evaluateAll((rows) => rows.map((r) => ({
      tag: r.querySelector("b").textContent,
      badge: r.querySelector(".badge") ? r.querySelector(".badge").textContent : "",
      install: [...r.querySelectorAll("button")].some((b) => b.textContent === "Review install"),
    }))) };
  },

  // Long values at the page's width: a job's error with a digest and a
  // deep repository name, and the not-checked box of a plan review with
  // its causes (both scripted in the browser). Reports the elements that
  // reach beyond the window or are cut inside their box.
  async longValues(req, { page }) {
    const digest = "sha256:" + "0123456789abcdef".repeat(4);
    const repo = req.host + "/" + "very-long-namespace-name/".repeat(4) + "tool";
    const error = "pull " + repo + "@" + digest + ": " + repo + "@" + digest + ": manifest unknown";
    const job = jobRecord(req.ids[0], "failed", "alpha", { error, error_kind: "not_found",
      finished_at: "2026-01-01T10:01:00Z", started_at: "2026-01-01T10:00:30Z" });
    await page.route((url) => url.pathname.endsWith("/api/jobs/" + req.ids[0]), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify(job) }));
    await page.route((url) => url.pathname.endsWith("/api/jobs/" + req.ids[0] + "/log"), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ text: "", offset: 0 }) }));
    await page.route((url) => url.pathname.endsWith("/api/plan"), (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({
        request: { kind: "upgrade" }, changes: [], unchecked: [repo],
        unchecked_causes: { [repo]: "registry " + req.host + ": no answer within 30s (time-out) " +
          "<img src=x onerror=alert(1)>" },
        fingerprint: "0123456789abcdef01234567" }) }));
    const overflowing = () => page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll("#app *, #dialog *")) {
        if (el.getClientRects().length === 0 || el.closest("pre.log, .table-wrap")) continue;
        const r = el.getBoundingClientRect();
        if (r.right > document.documentElement.clientWidth + 1 || el.scrollWidth > el.clientWidth + 1 &&
            getComputedStyle(el).overflowX !== "visible") {
          out.push(el.tagName + "." + el.className + ": " + el.textContent.slice(0, 40));
        }
      }
      return out;
    });
    await loginWithLink(page, req, "#/jobs/" + req.ids[0]);
    await page.locator(".errorbox").waitFor(WAIT);
    const jobError = await overflowing();
    if (req.dir) await page.screenshot({ path: `${req.dir}/long-error-${req.width}.png` });
    await go(page, "#/updates");
    await page.locator("#app .toolbar .btn-primary").click();
    await page.locator("#dialog .unchecked").waitFor(WAIT);
    const unchecked = await page.locator("#dialog .unchecked li").allInnerTexts();
    const planBox = await overflowing();
    if (req.dir) await page.screenshot({ path: `${req.dir}/not-checked-${req.width}.png` });
    return { jobError, planBox, unchecked };
  },

  // A case that never ends (a page call without a timeout of its own), for
  // the test of the case limit.
  async stuck(req, { page }) {
    await page.evaluate(() => new Promise(() => {}));
    return {};
  },
};

const rl = readline.createInterface({ input: process.stdin });
const reply = (value) => process.stdout.write(JSON.stringify(value) + "\n");
// The driver's own news (a request it ignored, a handler that threw after
// its case ended) goes to standard error, which the test shows with a
// failure.
const note = (text) => process.stderr.write("driver: " + text + "\n");

// A stray rejection (a dialog of a page that has closed, say) belongs to
// no case: it is noted, and the other cases go on.
process.on("unhandledRejection", (e) => note("unhandled rejection: " + ((e && e.stack) || e)));

// A browser that has gone ends the driver, so the test sees it at once
// (and may start another) instead of every later case failing against it.
let closing = false;
browser.on("disconnected", () => {
  if (closing) return;
  note("the browser has gone");
  process.exit(3);
});

// Settles with promise, or rejects once ms have passed.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + " did not end within " + ms / 1000 + " s")), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The case running now; one that pauses resumes at {"go": its id}.
let current = null;
function pause() {
  reply({ id: current.id, paused: true });
  return new Promise((resolve) => { current.resume = resolve; });
}

// Runs one request within its limit. When the limit passes, the case's
// context is closed, which fails the Playwright call it was waiting in:
// that call's stack says where it stood.
async function runCase(req) {
  const run = cases[req.case];
  if (!run) throw new Error("no case " + req.case);
  const opened = await open(req, req.width ? { viewport: { width: req.width, height: req.height } } : {});
  current.opened = opened;
  const running = run(req, opened);
  try {
    const result = await within(req.limit || STEP_TIMEOUT, running, "the case " + req.case);
    return Object.assign(result, opened.seen);
  } catch (e) {
    await within(10000, opened.context.close(), "closing the case's context").catch(() => {});
    const where = await within(5000, running.then(() => null, (inner) => inner), "the case's last step")
      .catch((inner) => inner);
    if (where && where !== e) e.message += "\nwhere the case stood:\n" + ((where && where.stack) || where);
    throw e;
  }
}

reply({ ready: true });
let queue = Promise.resolve();
rl.on("line", (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch (e) {
    note("not a request: " + line);
    return;
  }
  if ("go" in req) {
    // A "go" for a case that is not paused (it ended at its limit, say)
    // must not resume a later one.
    if (current && current.id === req.go && current.resume) current.resume();
    else note("go " + req.go + " for no paused case ignored");
    return;
  }
  queue = queue.then(async () => {
    current = { id: req.id };
    try {
      reply({ id: req.id, ok: true, result: await runCase(req) });
    } catch (e) {
      const opened = current.opened;
      reply({ id: req.id, ok: false, error: String((e && e.stack) || e), seen: opened && opened.seen });
    } finally {
      const opened = current.opened;
      current = null;
      // A context that will not close means the browser is stuck: the
      // driver ends, and the test starts another.
      if (opened) {
        await within(10000, opened.context.close(), "closing the case's context").catch((e) => {
          note(e.message);
          process.exit(4);
        });
      }
    }
  });
});
rl.on("close", () => queue.then(() => {
  closing = true;
  return browser.close();
}));
