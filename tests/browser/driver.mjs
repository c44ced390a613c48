// Drives the qob serve page in Debian's headless chromium for the web
// tests. One browser for the whole run; each request gets a fresh browser
// context (no cookies shared). Protocol: after launch it prints {"ready":
// true}; then it reads one JSON request per line on standard input,
// {"case": name, ...arguments}, and answers one JSON line, {"ok": true,
// "result": ...} or {"ok": false, "error": text}. Every result carries the
// page errors, console errors and dialogs seen during the case.
import { chromium } from "playwright-core";
import readline from "node:readline";

const browser = await chromium.launch({
  executablePath: process.env.QOB_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run"],
});

const WAIT = { timeout: 60000 };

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

// The enabled, visible buttons whose text has a contrast below 4.5:1 with
// what is behind it (the backgrounds of the button and its ancestors laid
// over each other), each as "label ratio". Runs in the page.
function lowContrastButtons() {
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
  const low = [];
  for (const btn of document.querySelectorAll("button")) {
    if (btn.disabled || !btn.innerText.trim() || btn.getClientRects().length === 0) continue;
    const layers = [];
    for (let el = btn; el; el = el.parentElement) layers.push(rgba(getComputedStyle(el).backgroundColor));
    let bg = [255, 255, 255, 1];
    for (const layer of layers.reverse()) bg = over(layer, bg);
    const fg = over(rgba(getComputedStyle(btn).color), bg);
    const [a, b] = [luminance(fg), luminance(bg)];
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (ratio < 4.5) low.push(btn.innerText.trim() + " " + ratio.toFixed(2));
  }
  return low;
}

// The contrast of the sidebar's focus ring: each sidebar link is given the
// keyboard focus and its outline colour measured against what is behind
// it; links whose ring is missing or below 3:1, each as "label ratio".
// Runs in the page.
function weakFocusRings() {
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
  const weak = [];
  for (const link of document.querySelectorAll(".sidebar .nav-link")) {
    if (link.getClientRects().length === 0) continue;
    link.focus({ focusVisible: true });
    const style = getComputedStyle(link);
    const label = link.textContent.trim().split(/\s/)[0];
    if (!link.matches(":focus-visible") || style.outlineStyle === "none" ||
        parseFloat(style.outlineWidth) < 2) {
      weak.push(label + " none");
      continue;
    }
    const layers = [];
    for (let el = link; el; el = el.parentElement) layers.push(rgba(getComputedStyle(el).backgroundColor));
    let bg = [255, 255, 255, 1];
    for (const layer of layers.reverse()) bg = over(layer, bg);
    const ring = over(rgba(style.outlineColor), bg);
    const [a, b] = [luminance(ring), luminance(bg)];
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (ratio < 3) weak.push(label + " " + ratio.toFixed(2));
  }
  document.activeElement.blur();
  return weak;
}

// A job record as the server lists it.
function jobRecord(id, state, summary, extra) {
  return Object.assign({ id, request: { kind: "upgrade", name: summary }, summary: "upgrade " + summary,
    reviewed_fingerprint: "0123456789abcdef01234567", idempotency_key: "k-" + id, state,
    created_at: "2026-01-01T10:00:00Z", cancellable: state === "queued" }, extra);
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
    return { first, entries };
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

  // Choosing a mode in the appearance menu comes back to the same view.
  async appearance(req, { page }) {
    await loginWithLink(page, req, "#/jobs");
    await page.click(".tq-appearance > summary");
    await Promise.all([
      page.waitForNavigation(WAIT),
      page.click(".tq-appearance-menu button[name=theme][value=light]"),
    ]);
    await settled(page);
    return { url: page.url(), theme: await page.evaluate(() => document.documentElement.dataset.theme),
      heading: await heading(page) };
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

  // Every view in one appearance and size: drawn without an error box,
  // with a screenshot per view when dir is set.
  async views(req, { page }) {
    const shots = [];
    const errorBoxes = [];
    const strayTexts = [];
    const lowContrast = [];
    let focusRings = [];
    const shoot = async (name) => {
      const boxes = await page.locator(".errorbox").allInnerTexts();
      for (const text of boxes) errorBoxes.push(name + ": " + text);
      // Values the script failed to turn into text (outside the manual's
      // own words and logs, which may say anything).
      const stray = await page.evaluate(() => {
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (n.parentElement.closest(".markdown, pre.log")) continue;
          const m = n.textContent.match(/\b(null|undefined|NaN)\b|\[object \w+\]/);
          if (m) return m[0];
        }
        return "";
      });
      if (stray) strayTexts.push(name + ": " + stray);
      for (const low of await page.evaluate(lowContrastButtons)) lowContrast.push(name + ": " + low);
      if (req.dir) {
        const path = `${req.dir}/${name}-${req.theme}-${req.palette}-${req.width}.png`;
        await page.screenshot({ path });
        shots.push(path);
      }
    };
    await page.goto(req.base);
    await page.locator("#token").waitFor(WAIT);
    await shoot("login");
    await page.fill("#token", req.token);
    await page.click(".login button[type=submit]");
    await page.waitForFunction(() => !document.getElementById("nav").hidden, null, WAIT);
    for (const [name, fragment] of req.routes) {
      await go(page, fragment);
      await shoot(name);
    }
    focusRings = await page.evaluate(weakFocusRings);
    if (req.dir) {
      await page.evaluate(() => document.querySelector(".sidebar .nav-link[href$='#/jobs']")
        .focus({ focusVisible: true }));
      await page.screenshot({ path: `${req.dir}/focus-ring-${req.theme}-${req.palette}-${req.width}.png` });
      await page.evaluate(() => document.activeElement.blur());
    }
    await go(page, "#/updates");
    await page.locator("#app .kvrow", { hasText: req.review })
      .getByRole("button", { name: "Review upgrade" }).click();
    await page.locator("#dialog button.run").waitFor(WAIT);
    await shoot("plan-review");
    await page.keyboard.press("Escape");
    await go(page, "#/packages");
    await page.locator("#app .kvrow.package").first().click();
    await shoot("package-details");
    return { shots, errorBoxes, strayTexts, lowContrast, focusRings };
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
};

const rl = readline.createInterface({ input: process.stdin });
const reply = (value) => process.stdout.write(JSON.stringify(value) + "\n");

// A case that pauses resumes at the next input line.
let resume = null;
function pause() {
  reply({ paused: true });
  return new Promise((resolve) => { resume = resolve; });
}

reply({ ready: true });
let queue = Promise.resolve();
rl.on("line", (line) => {
  if (resume) {
    const go = resume;
    resume = null;
    go();
    return;
  }
  queue = queue.then(async () => {
    let req;
    let opened;
    try {
      req = JSON.parse(line);
      const run = cases[req.case];
      if (!run) throw new Error("no case " + req.case);
      opened = await open(req, req.width ? { viewport: { width: req.width, height: req.height } } : {});
      const result = await run(req, opened);
      reply({ ok: true, result: Object.assign(result, opened.seen) });
    } catch (e) {
      reply({ ok: false, error: String((e && e.stack) || e), seen: opened && opened.seen });
    } finally {
      if (opened) await opened.context.close();
    }
  });
});
rl.on("close", () => queue.then(() => browser.close()));
