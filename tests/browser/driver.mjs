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
    await loginWithLink(page, req, "#/updates");
    const row = page.locator("#app .kvrow", { hasText: req.name });
    await row.getByRole("button", { name: "Review upgrade" }).click();
    const run = page.locator("#dialog button.run");
    await run.waitFor(WAIT);
    const title = await page.locator("#dialog-title").innerText();
    const runLabel = await run.innerText();
    const jobCount = () => page.evaluate(async () => (await (await fetch("api/jobs")).json()).length);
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
    return { title, runLabel, state, done, log, started, url: page.url() };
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
      const session = await (await fetch("api/session")).json();
      const post = async (route, body, headers) => (await fetch("api/" + route, {
        method: "POST", body: JSON.stringify(body),
        headers: Object.assign({ "Content-Type": "application/json", "X-Qob-CSRF": session.csrf },
          headers),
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
    await go(page, "#/updates");
    await page.locator("#app .kvrow", { hasText: req.review })
      .getByRole("button", { name: "Review upgrade" }).click();
    await page.locator("#dialog button.run").waitFor(WAIT);
    await shoot("plan-review");
    await page.keyboard.press("Escape");
    await go(page, "#/packages");
    await page.locator("#app .kvrow.package").first().click();
    await shoot("package-details");
    return { shots, errorBoxes, strayTexts };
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
