// Drives the installer's setup page in Debian's headless chromium for the
// installer's page tests, and runs axe-core over each screen. One browser
// for the whole run. Protocol: after launch it prints {"ready": true}; then
// it reads one JSON request per line, {"url", "scheme": "light"|"dark",
// "width", "height", "steps": [...], "shot": path or ""}, carries out the
// steps in one fresh page, runs axe-core and answers one JSON line, {"ok":
// true, "violations": [...], "title": h1 text, "overflow": whether the page
// is wider than the viewport, "text": the page's text} or {"ok": false,
// "error"}.
// A step is {"click": button text}, {"check": selector}, {"wait": text of
// the h1 or of the step line (a regular expression)}, or {"pause": true},
// which prints {"paused": true} and goes on at the next input line; with
// "holdAfter" the page pauses so once it has been checked.
import { chromium } from "playwright-core";
import readline from "node:readline";
import { createRequire } from "node:module";

const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const browser = await chromium.launch({
  executablePath: process.env.QOB_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const WAIT = { timeout: 20000 };
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const send = (v) => process.stdout.write(JSON.stringify(v) + "\n");
send({ ready: true });

async function runCase(req) {
  const context = await browser.newContext({
    viewport: { width: req.width, height: req.height },
    colorScheme: req.scheme,
    reducedMotion: "reduce",
    bypassCSP: true,
  });
  const errors = [];
  let page = null;
  try {
    page = await context.newPage();
    page.on("pageerror", (e) => errors.push(String(e)));
    // A failed load (the error window's stylesheet, a favicon) is no fault of the page.
    page.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
    });
    await page.goto(req.url);
    for (const step of req.steps || []) {
      if (step.click) await page.getByRole("button", { name: step.click, exact: true }).click(WAIT);
      if (step.check) await page.check(step.check, WAIT);
      if (step.wait) {
        await page.waitForFunction((re) => {
          const texts = [...document.querySelectorAll("h1, #step")].map((n) => n.textContent);
          return texts.some((t) => new RegExp(re).test(t));
        }, step.wait, WAIT);
      }
      if (step.pause) {
        send({ paused: true });
        await lines.next();
      }
    }
    await page.addScriptTag({ path: axePath });
    const result = await page.evaluate(async () => {
      // The whole page, by the rules of WCAG 2.1 AA and the best practices.
      const r = await window.axe.run(document, {
        runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
        resultTypes: ["violations"],
      });
      return r.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => n.target.join(" ") + ": " + n.failureSummary),
      }));
    });
    if (req.shot) await page.screenshot({ path: req.shot });
    const title = await page.evaluate(() => (document.querySelector("h1") || {}).textContent || "");
    // Wider than the viewport: something pushes the page (and its buttons) out of the window.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    // The screen stays as it is until the test has done its part.
    if (req.holdAfter) {
      send({ paused: true });
      await lines.next();
    }
    const text = await page.evaluate(() => document.body.innerText);
    return { ok: true, violations: result, title, errors, overflow, text };
  } catch (e) {
    // What the page showed, for the failure's message.
    const shown = page ? await page.evaluate(() => document.body.innerText).catch(() => "") : "";
    throw new Error(String(e) + "; the page showed: " + shown + "; errors: " + errors.join("; "));
  } finally {
    await context.close();
  }
}

for (let next = await lines.next(); !next.done; next = await lines.next()) {
  try {
    send(await runCase(JSON.parse(next.value)));
  } catch (e) {
    send({ ok: false, error: String(e) });
  }
}
await browser.close();
