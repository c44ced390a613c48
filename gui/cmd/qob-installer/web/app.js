// The setup assistant: welcome, license, options, progress and finish, the
// installed screen, the update and the uninstall flow. The page does no work
// itself: it reads the product's facts once, starts one job at a time
// through /api/run and polls /api/job every 250 ms until the job ends.
"use strict";

const isMac = (navigator.platform || "").includes("Mac");

const stepLabels = {
  start: "Starting…",
  resolve: "Contacting the registry…",
  download: "Downloading…",
  verify: "Checking the signature…",
  unpack: "Unpacking…",
  link: "Setting up…",
  activate: "Activating…",
  setup: isMac ? "Adding to Applications…" : "Adding to the Start menu…",
  wait: "Waiting for the program to close…",
  remove: "Removing…",
  delete: "Deleting files…",
  moved: "The package moved to another registry…",
  done: "Finishing…",
};

// The final messages of qob-installer when nothing needed installing.
const upToDateMessages = ["already installed, up to date", "already up to date"];

let S = null; // the answer of /api/state
let page = "welcome";
let accepted = false;
const options = {};
let job = null;
let startAfter = true;
let detailsOpen = false;
let progressKind = null; // the job kind the progress screen was built for
let walked = false; // the wizard began at its first step, so its counter tells

// GET without a body, else POST of the body's JSON text; a failed answer
// becomes an error with the server's message.
async function api(path, body) {
  const init = body === undefined ? {} : {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(body),
  };
  const res = await fetch(path, init);
  const text = await res.text();
  if (!res.ok) {
    let message = "";
    try { message = JSON.parse(text).error || ""; } catch (e) { /* not JSON */ }
    throw new Error(message || text || "HTTP " + res.status);
  }
  return JSON.parse(text);
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v;
    else if (k === "role" || k.startsWith("aria-")) node.setAttribute(k, v);
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node[k] = v;
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

const product = () => S.product;
// Sizes in MB with one decimal, below 0.1 MB in KB.
const mb = (bytes) => bytes < 104858 ? (bytes / 1024).toFixed(1) + " KB"
                                     : (bytes / 1048576).toFixed(1) + " MB";
const pathBox = () => el("div", {class: "path"}, S.root);
const success = (text) => el("p", {class: "success"}, text);

function wizardSteps() {
  const steps = ["welcome"];
  if (S.license) steps.push("license");
  if (S.options && S.options.length > 0) steps.push("options");
  steps.push("progress", "finish");
  return steps;
}

function setHeader(title, subtitle) {
  document.getElementById("title").textContent = title;
  document.getElementById("subtitle").textContent = subtitle || "";
  // A screen reader hears each new screen by its title.
  document.getElementById("announce").textContent = title + (subtitle ? ", " + subtitle : "");
}

// Buttons in screen order, the primary one last; elsewhere than on a Mac
// the row is reversed.
function setButtons(list) {
  const row = list.map((b) => el("button", {
    class: b.primary ? "primary" : b.danger ? "danger" : "",
    disabled: !!b.disabled,
    onclick: b.onclick,
  }, b.label));
  const first = row[0];
  if (!isMac) row.reverse();
  document.getElementById("buttons").replaceChildren(...row);
  // The keyboard starts at the primary button, or at the screen's first
  // control while that button waits for it, or at the first button the
  // screen lists (Cancel, where the last one removes the product).
  const primary = row.find((b) => b.classList.contains("primary") && !b.disabled);
  const control = document.querySelector("#page input");
  if (primary) primary.focus();
  else if (control) control.focus();
  else if (first && !first.disabled) first.focus();
  // Nothing to press (a running job): the keyboard rests on the title.
  else document.getElementById("title").focus();
}

// Return anywhere but on a button (or the Details summary) is the primary
// button, as in a dialog.
document.addEventListener("keydown", (e) => {
  if (e.key !== "Enter" || e.target.closest("button, summary")) return;
  const primary = document.querySelector("#buttons button.primary:not(:disabled)");
  if (primary) {
    e.preventDefault();
    primary.click();
  }
});

// "Step n of m" while the wizard is walked from its first step; a job
// started elsewhere (Reinstall, Check for updates) and a failed one have
// no place in it.
function setSteps() {
  if (page === "welcome") walked = true;
  const steps = wizardSteps();
  const i = steps.indexOf(page);
  const counted = walked && S.mode === "install" && i >= 0 &&
                  !(job && (job.kind !== "install" || job.state === "error") && i >= steps.indexOf("progress"));
  document.getElementById("steps").textContent =
    counted ? "Step " + (i + 1) + " of " + steps.length : "";
}

function closeWindow() {
  api("/api/close", {}).catch(() => {});
}

// Starts the product; on success the window closes, a failure is shown in
// the page's error style below the screen and the window stays.
async function startProduct() {
  try {
    await api("/api/start", {});
  } catch (e) {
    const old = document.getElementById("start-error");
    const box = el("p", {class: "error", id: "start-error", role: "alert"}, e.message);
    if (old) old.replaceWith(box);
    else document.getElementById("page").append(box);
    return;
  }
  closeWindow();
}

function forward() {
  const steps = wizardSteps();
  const next = steps[steps.indexOf(page) + 1];
  if (next === "progress") run("install");
  else show(next);
}

function back() {
  const steps = wizardSteps();
  show(steps[steps.indexOf(page) - 1]);
}

function forwardButton(disabled) {
  const steps = wizardSteps();
  const next = steps[steps.indexOf(page) + 1];
  return {label: next === "progress" ? "Install" : "Continue", primary: true, disabled,
          onclick: forward};
}

const screens = {
  // The root belongs to another product: nothing here would succeed.
  refused() {
    setHeader(product() + " cannot be set up here", "");
    setPage(el("p", {class: "error", role: "alert"}, S.refused), pathBox(),
            el("p", {class: "muted"}, "Another program of this name is installed in this " +
               "folder. Remove it first, or ask the publisher of " + product() + "."));
    setButtons([{label: "Close", primary: true, onclick: closeWindow}]);
  },
  installed() {
    if (S.damaged) {
      // installer.json does not decode: only setting up again or removing
      // can help.
      setHeader(product() + " needs repair", "");
      setPage(el("p", {}, "The record of this installation is damaged, so " + product() +
                 " cannot be started or updated from here."), pathBox(),
              el("p", {class: "muted"}, "Reinstall sets " + product() + " up again; " +
                 "Remove takes it off this computer."));
      setButtons([
        {label: "Close", onclick: closeWindow},
        {label: "Remove…", onclick: () => show("uninstall")},
        {label: "Reinstall", primary: true, onclick: () => run("install")},
      ]);
      return;
    }
    setHeader(product() + " is installed",
              "Version " + ((S.settings && S.settings.version) || "?"));
    setPage(el("p", {}, product() + " is already installed for this user."), pathBox(),
            el("p", {class: "muted"}, "Updates come from " + product() +
               " itself (Check for updates) or from this window."));
    setButtons([
      {label: "Close", onclick: closeWindow},
      {label: "Uninstall…", onclick: () => show("uninstall")},
      {label: "Check for updates", onclick: () => run("check")},
      {label: "Start " + product(), primary: true, onclick: startProduct},
    ]);
  },
  welcome() {
    setHeader("Install " + product(), S.publisher ? "by " + S.publisher : "");
    setPage(
      el("p", {}, "This assistant installs " + product() +
         " for your user account. No administrator rights are needed."),
      el("p", {}, "It will be installed in"), pathBox(),
      el("p", {class: "muted"}, "The program is downloaded from its publisher and checked " +
         "against the publisher's signature before anything is installed."));
    setButtons([{label: "Cancel", onclick: closeWindow}, forwardButton(false)]);
  },
  license() {
    setHeader("License agreement", product());
    // The redraw keeps the focus on the box, so that Space unticks it again.
    const box = el("input", {type: "checkbox", checked: accepted, id: "accept",
                             onchange: (e) => {
                               accepted = e.target.checked;
                               show("license");
                               document.getElementById("accept").focus();
                             }});
    // The text scrolls from the keyboard too.
    setPage(el("div", {class: "license", tabIndex: 0}, S.license),
            el("label", {class: "check"}, box, "I accept the license agreement"));
    setButtons([{label: "Cancel", onclick: closeWindow}, {label: "Back", onclick: back},
                forwardButton(!accepted)]);
  },
  options() {
    setHeader("Options", product());
    const rows = (S.options || []).map((o) => el("label", {class: "check"},
      el("input", {type: "checkbox", checked: !!options[o.key],
                   onchange: (e) => { options[o.key] = e.target.checked; }}),
      o.label));
    setPage(...rows, el("p", {class: "muted"}, "You can change these later in " + product() + "."));
    setButtons([{label: "Cancel", onclick: closeWindow}, {label: "Back", onclick: back},
                forwardButton(false)]);
  },
  uninstall() {
    setHeader("Uninstall " + product(), "");
    const entry = isMac ? "in Applications" : "in the Start menu and in Apps & Features";
    setPage(el("p", {}, "Remove " + product() + " from this computer?"),
            el("p", {}, "The program, its entry " + entry + " and this folder are removed:"),
            pathBox(),
            el("p", {class: "muted"}, "Your own data -- what you created or configured in " +
               product() + " -- stays."));
    setButtons([
      {label: "Cancel", onclick: () => (S.mode === "uninstall" ? closeWindow() : show("installed"))},
      {label: "Uninstall", danger: true, onclick: () => run("uninstall")},
    ]);
  },
  progress() {
    if (progressKind !== job.kind || !document.getElementById("bar")) buildProgress();
    updateProgress();
  },
  finish() {
    progressKind = null;
    finishScreen();
  },
};

function setPage(...children) {
  document.getElementById("page").replaceChildren(...children);
}

function show(name) {
  page = name;
  screens[name]();
  setSteps();
  console.log("screen " + name); // forwarded to the program's --debug output
}

function detailsBox() {
  const log = el("pre", {class: "log", id: "log"});
  const box = el("details", {open: detailsOpen, ontoggle: () => {
    detailsOpen = box.open;
    if (box.open) log.scrollTop = log.scrollHeight;
  }}, el("summary", {}, "Details"), log);
  return box;
}

function setLog(lines) {
  const log = document.getElementById("log");
  const text = (lines || []).join("\n");
  if (log.textContent === text) return;
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.textContent = text;
  if (atEnd) log.scrollTop = log.scrollHeight;
}

// The progress screen is built once per job kind, so an open Details box
// and the log's scroll position survive the polls.
function buildProgress() {
  progressKind = job.kind;
  const titles = {uninstall: "Uninstalling " + product(), update: "Updating " + product(),
                  check: "Checking for updates"};
  setHeader(titles[job.kind] || "Installing " + product(), "");
  setPage(el("p", {class: "step", id: "step", role: "status"}),
          el("div", {class: "bar", id: "bar", role: "progressbar", "aria-label": "Progress",
                     "aria-valuemin": "0", "aria-valuemax": "100"},
             el("div", {class: "fill", id: "fill"})),
          el("p", {class: "info muted", id: "info"}), detailsBox());
  setButtons([{label: "Cancel", disabled: true}]);
}

// A message that only names a digest (qob's "resolve" step): the screen
// names the version instead, the digest stays under Details.
const isDigest = (text) => /^sha256:[0-9a-f]{64}$/.test(text || "");

function updateProgress() {
  const downloading = job.step === "download" && job.total > 0;
  const step = stepLabels[job.step] || job.step;
  const stepBox = document.getElementById("step");
  if (stepBox.textContent !== step) stepBox.textContent = step;
  const bar = document.getElementById("bar");
  bar.classList.toggle("indeterminate", !downloading);
  const percent = downloading ? Math.round((100 * job.bytes) / job.total) : null;
  document.getElementById("fill").style.width = downloading ? percent + "%" : "";
  if (downloading) {
    bar.setAttribute("aria-valuenow", String(percent));
    bar.setAttribute("aria-valuetext", mb(job.bytes) + " of " + mb(job.total));
  } else {
    bar.removeAttribute("aria-valuenow");
    bar.setAttribute("aria-valuetext", step);
  }
  const named = job.version ? product() + " " + job.version : "";
  document.getElementById("info").textContent =
    downloading ? mb(job.bytes) + " of " + mb(job.total)
    : isDigest(job.message) ? named : job.message || "";
  setLog(job.log);
}

// Whether version replaced another that the record of this installation
// named before the job: only then was the product updated (a record that
// did not decode names none).
function updatedFrom(version) {
  const before = S.installed && !S.damaged && S.settings ? S.settings.version : "";
  return Boolean(before) && before !== version;
}

function finishScreen() {
  const p = product();
  if (job.state === "error") {
    setHeader("Something went wrong", p);
    // A trust or signature refusal (qob's status 6) stays one when tried again.
    // The wording follows what happened: an update that activated its
    // version before a later step failed has changed the product.
    const note = job.kind === "update" && job.activated
      ? p + " " + job.activated + " is in place, but the update did not finish. Updating " +
        "again completes it."
      : job.kind === "update" ? "The installed version is unchanged."
      : job.code === 6 ? "Nothing was installed. The download did not pass the check against " +
                         "the publisher's signature, so trying again will not help."
      : "Nothing was left half-installed that a second attempt could not finish.";
    setPage(el("p", {class: "error", role: "alert"}, job.error || ""), el("p", {}, note),
            detailsBox());
    setLog(job.log);
    setButtons([{label: "Close", primary: true, onclick: closeWindow}]);
    return;
  }
  if (job.kind === "uninstall") {
    setHeader(p + " was removed", "");
    setPage(success(p + " was uninstalled."));
    setButtons([{label: "Close", primary: true, onclick: closeWindow}]);
    return;
  }
  if (job.kind === "check") {
    const st = job.status || {};
    if (st.update !== true) {
      setHeader(p + " is up to date", "Version " + (st.installed || ""));
      setPage(success("You have the newest version of " + p + "."));
      setButtons([{label: "Close", primary: true, onclick: closeWindow}]);
      return;
    }
    setHeader("An update is available", p + " " + st.latest);
    setPage(el("p", {}, p + " " + st.latest + " is available. You have " + st.installed + "."),
            el("p", {class: "muted"}, "The update is downloaded and checked like the first " +
               "installation. The version you have now stays until the next update, so a " +
               "failed update changes nothing."));
    setButtons([{label: "Later", onclick: closeWindow},
                {label: "Update now", primary: true, onclick: () => run("update")}]);
    return;
  }
  const update = job.kind === "update";
  const unchanged = upToDateMessages.includes(job.message);
  const v = job.version ? " " + job.version : "";
  setHeader(update ? p + " is up to date" : p + " is installed",
            job.version ? "Version " + job.version : "");
  const box = el("input", {type: "checkbox", checked: startAfter,
                           onchange: (e) => { startAfter = e.target.checked; }});
  const done = update && unchanged ? "You already have the newest version: nothing was changed."
    : update ? p + " was updated to" + v + "."
    : unchanged ? p + v + " was installed already and is up to date; its command and its " +
                  "menu entry were set up again."
    : updatedFrom(job.version) ? p + " was updated to" + v + "."
    : p + v + " was installed successfully.";
  setPage(success(done), el("label", {class: "check"}, box, "Start " + p + " now"));
  setButtons([{label: "Finish", primary: true, onclick: () => {
    if (startAfter) startProduct();
    else closeWindow();
  }}]);
}

// Starts a job of this kind and polls it until it ends.
async function run(kind) {
  job = {kind, state: "running", step: "start", log: []};
  show("progress");
  try {
    await api("/api/run", {kind, options});
  } catch (e) {
    job = {kind, state: "error", error: e.message, log: []};
    show("finish");
    return;
  }
  poll();
}

async function poll() {
  try {
    job = await api("/api/job");
  } catch (e) {
    // A failed poll keeps the previous record; the next one may succeed.
  }
  if (job.state === "running") {
    updateProgress();
    setTimeout(poll, 250);
  } else {
    show("finish");
  }
}

async function startUp() {
  try {
    S = await api("/api/state");
  } catch (e) {
    setHeader("Setup cannot start", "");
    document.getElementById("page").replaceChildren(
      el("p", {class: "error", role: "alert"}, e.message));
    setButtons([{label: "Close", primary: true, onclick: closeWindow}]);
    return;
  }
  document.title = S.product + (S.mode === "update" ? " Update" : " Setup");
  if (S.accent) document.documentElement.style.setProperty("--accent", S.accent);
  if (S.on_accent) document.documentElement.style.setProperty("--on-accent", S.on_accent);
  const icon = document.getElementById("icon");
  if (S.icon) {
    icon.classList.add("image");
    icon.style.backgroundImage = "url(\"" + S.icon + "\")";
  } else {
    icon.textContent = S.product.charAt(0);
  }
  for (const o of S.options || []) options[o.key] = o.default === true || o.default === "true";
  if (S.page && S.page in screens && S.page !== "progress" && S.page !== "finish") show(S.page);
  else if (S.refused) show("refused");
  // A damaged record: the updater offers what the setup window does.
  else if (S.mode === "update" && S.damaged) show("installed");
  else if (S.mode === "update") run("update");
  else if (S.mode === "uninstall") show("uninstall");
  else show(S.installed ? "installed" : "welcome");
  if (S.screenshot) setTimeout(() => api("/api/screenshot", {}).catch(() => {}), 300);
}

startUp();
