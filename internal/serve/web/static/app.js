// The page script of qob serve: login with the access token, the fragment
// routes and their views, the plan review and the job views. Everything
// is read through the JSON API under "api/"; the store changes only
// through a reviewed plan submitted as a job. Every value from the server
// is inserted as text (text nodes, textContent), never as markup, and
// passes through shown().
"use strict";

(function () {
  // ---- DOM helpers -------------------------------------------------------

  // Text as the page shows it: direction overrides and isolates, which
  // would reorder the text around them ("gnp.exe" read as "exe.png"),
  // become U+FFFD, and no character carries more than two combining marks,
  // so none draws over the rows above.
  function shown(text) {
    return String(text).replace(/[\u202A-\u202E\u2066-\u2069]/g, "\uFFFD")
      .replace(/(\p{M}{2})\p{M}+/gu, "$1");
  }

  // h(tag, attrs, ...children): attrs "class", "text", "on<event>" and
  // boolean "hidden"/"disabled"/"checked" are set as properties, the rest
  // as attributes; string children become text nodes, null ones are left out.
  function h(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = shown(value);
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else if (key === "hidden" || key === "disabled" || key === "checked") node[key] = true;
      else node.setAttribute(key, value === true ? "" : String(value));
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    for (const child of children.flat(Infinity)) {
      if (child === null || child === undefined || child === false) continue;
      node.appendChild(typeof child === "string" || typeof child === "number"
        ? document.createTextNode(shown(child)) : child);
    }
    return node;
  }

  // add(node, ...children) appends like h; fill(node, ...children)
  // replaces the node's children with them. Unlike the DOM's own append and
  // replaceChildren, both leave out null children instead of writing "null".
  function add(node, ...children) {
    return append(node, children);
  }

  function fill(node, ...children) {
    node.replaceChildren();
    return append(node, children);
  }

  const BADGE_CLASS = { ok: "badge ok", err: "badge err", warn: "badge warn", info: "badge info" };
  function badge(kind, text) {
    return h("span", { class: BADGE_CLASS[kind] || "badge", text });
  }

  // An element id of its own, for a control that names what it opens.
  let lastID = 0;
  function newID(prefix) {
    lastID += 1;
    return prefix + "-" + lastID;
  }

  function button(label, onclick, cls) {
    return h("button", { type: "button", class: cls || "btn btn-outline-secondary btn-sm", onclick },
      label);
  }

  // A list from the server: an absent or null one is empty.
  function items(value) {
    return Array.isArray(value) ? value : [];
  }

  function plural(n, one, many) {
    return n + (n === 1 ? one : many);
  }

  // A time in the browser's local form; missing or the server's zero time
  // (year 1) shows "—".
  function when(text) {
    if (!text) return "—";
    const d = new Date(text);
    if (isNaN(d.getTime()) || d.getUTCFullYear() <= 1) return "—";
    return d.toLocaleString();
  }

  // A log block. One that grows long (a job's log, a statement) has a
  // label: it is a region of its own that the Tab key reaches, so that it
  // scrolls from the keyboard too.
  function logBlock(text, label) {
    return h("pre", { class: "log", text: text || "", role: label ? "region" : null,
      "aria-label": label || null, tabindex: label ? "0" : null });
  }

  // Route paths: each segment URL-encoded.
  function routePath(path) {
    return path.split("/").map(encodeURIComponent).join("/");
  }

  function query(params) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v) q.set(k, v);
    return q.toString();
  }

  // ---- API client --------------------------------------------------------

  class ApiError extends Error {
    constructor(status, kind, message) {
      super(message);
      this.status = status;
      this.kind = kind;
    }
  }

  const HINTS = {
    registry_auth: "The registry refused access. Log in on the host as the user running qob serve: qob login <registry>.",
    trust: "The local trust policy rejected the package or a grant (only the key already pinned for a repository can be granted). Review it on the host: qob trust policy show, qob trust known-keys show.",
    blocked: "The plan cannot run as it stands; see its blockers.",
    not_found: "The registry has no such package, version or platform, or lacks a part of one (a package pushed incompletely or removed in part).",
    conflict: "The store is not in the state this operation needs (already installed, pinned, …).",
    plan_changed: "Nothing was done. Review the new plan below and run it if it is still what you want.",
    interrupted: "Jobs do not resume after a restart: review the plan again if it is still needed.",
    lock: "Another qob operation holds the package store lock.",
    network: "Check that qob serve is still running and the SSH tunnel (if any) is open.",
    csrf: "Reload the page and try again.",
    host: "Open the UI by IP address or localhost, or add the name with qob serve --allowed-host.",
  };

  // The session secret that the login handed out. Every API call sends it:
  // the cookie alone admits nothing, since browsers send it to every port
  // of this host. It is kept in this origin's local storage, which pages of
  // other ports cannot read, so that a reload and other tabs keep the
  // session; in memory only when the browser offers no storage.
  const secret = {
    key: "qob_serve_session:" + location.pathname,
    memory: "",
    get() {
      try {
        const kept = localStorage.getItem(this.key);
        return kept !== null ? kept : this.memory;
      } catch (e) {
        return this.memory;
      }
    },
    set(value) {
      this.memory = value;
      try {
        if (value) localStorage.setItem(this.key, value);
        else localStorage.removeItem(this.key);
      } catch (e) {
        try {
          localStorage.removeItem(this.key);
        } catch (e2) {
          // No storage at all: memory only.
        }
      }
    },
  };

  // One API call; a failure throws an ApiError with status, kind and message.
  // options.background marks a call that a timer makes, not the user: the
  // server does not count it as use, so a forgotten tab's session ends.
  async function api(method, route, options) {
    const opts = options || {};
    const init = { method, credentials: "same-origin", headers: Object.assign({}, opts.headers) };
    const kept = secret.get();
    if (kept) init.headers["X-Qob-Session"] = kept;
    if (opts.background) init.headers["X-Qob-Background"] = "1";
    if (method !== "GET") {
      if (state.session && state.session.csrf) init.headers["X-Qob-CSRF"] = state.session.csrf;
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body || {});
    }
    let res;
    try {
      res = await fetch("api/" + route, init);
    } catch (e) {
      throw new ApiError(0, "network", "qob serve is not reachable (" + e.message + ")");
    }
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      const err = new ApiError(res.status, (data && data.kind) || "error",
        (data && data.error) || res.statusText);
      if (res.status === 401 && err.kind === "unauthenticated" && route !== "login") {
        state.session = null;
        secret.set("");
        showLogin("Your session has ended; log in again.");
      }
      throw err;
    }
    return data;
  }

  // An error box: the title, the message and the hint of its kind.
  function errorBox(title, err, extra) {
    const hint = HINTS[err && err.kind];
    return h("div", { class: "alert alert-danger errorbox", role: "alert" },
      h("strong", { text: title }),
      h("div", { text: (err && err.message) || String(err) }),
      hint ? h("div", { class: "hint", text: hint }) : null,
      extra || null);
  }

  // ---- client state ------------------------------------------------------

  const state = {
    session: null,
    packages: null,
    updates: null,
    jobs: [],
    registries: null,
    descriptions: new Map(),
    topics: null,
    pendingAnchor: "",
    repoFrom: "",
    timers: [],
    focusView: false, // the next view drawn takes the focus (a route change)
    poll: 0,
    checking: null,
    started: new Set(),
  };

  const app = () => document.getElementById("app");

  function addTimer(fn, ms) {
    const id = setInterval(fn, ms);
    state.timers.push(id);
    return id;
  }

  function stopTimers() {
    for (const id of state.timers) clearInterval(id);
    state.timers = [];
  }

  // The page title names what the page shows.
  function setTitle(title) {
    document.title = shown(title) + " · qob";
  }

  // The one live region of the page: short news of what changed
  // ("Searching…", a job's state, "Done"). The views themselves are not
  // live, so a screen reader is not read a whole view at every change.
  function announce(text) {
    document.getElementById("status").textContent = shown(text);
  }

  // A fresh container for the view in #app, under its heading; a view draws
  // only into its own container, so a late answer of a view left behind
  // changes nothing shown. The heading takes the keyboard focus when a
  // route change draws the view, and when the focus was in the view this
  // one replaces (it would drop to the page's body, and the next Tab would
  // start again at the top of the page).
  function viewRoot(title) {
    const heading = h("h1", { class: "h3", tabindex: "-1", text: title });
    const root = h("div", { class: "view" }, heading);
    const active = document.activeElement;
    const lost = !active || active === document.body || app().contains(active);
    fill(app(), root);
    setTitle(title);
    if (state.focusView || lost) heading.focus();
    state.focusView = false;
    return root;
  }

  // The current view's heading takes the focus (see viewRoot).
  function focusView() {
    const heading = app().querySelector("h1");
    if (heading) heading.focus();
  }

  // ---- start, login, chrome ----------------------------------------------

  async function start() {
    let token = null;
    if (location.hash.startsWith("#token=")) {
      try {
        token = decodeURIComponent(location.hash.slice("#token=".length));
      } catch (e) {
        token = location.hash.slice("#token=".length);
      }
      history.replaceState(null, "", location.pathname + location.search + "#/updates");
    }
    document.getElementById("logout").addEventListener("click", logout);
    document.body.prepend(skipLink());
    appearanceInPlace();
    window.addEventListener("hashchange", route);
    const overlay = document.getElementById("overlay");
    overlay.addEventListener("click", (ev) => {
      if (ev.target === overlay) closeDialog();
    });
    document.addEventListener("keydown", (ev) => {
      if (overlay.hidden) {
        if (ev.key === "Escape") closeAppearanceMenu();
        return;
      }
      if (ev.key === "Escape") closeDialog();
      else if (ev.key === "Tab") keepFocusIn(document.getElementById("dialog"), ev);
    });

    let session;
    try {
      session = await api("GET", "session");
    } catch (err) {
      viewRoot("Not reachable").appendChild(errorBox("qob serve is not reachable", err));
      return;
    }
    if (session.authenticated) {
      loggedIn(session);
    } else if (token !== null) {
      try {
        loggedIn(await api("POST", "login", { body: { token } }));
      } catch (err) {
        showLogin(null, err);
      }
    } else {
      showLogin();
    }
  }

  // The first stop of the Tab key: it leads past the navigation bar and
  // the sidebar to the view's heading. The fragment is the page's route, so
  // the link moves the focus itself rather than following its href.
  function skipLink() {
    return h("a", { class: "skip-link", href: "#app", text: "Skip to content", onclick: (ev) => {
      ev.preventDefault();
      focusView();
    } });
  }

  // Escape closes the layout kit's appearance menu (a details element)
  // and gives the focus back to its button.
  function closeAppearanceMenu() {
    const menu = document.querySelector("details.tq-appearance[open]");
    if (!menu) return;
    menu.open = false;
    menu.querySelector("summary").focus();
  }

  // The appearance menu changes mode and palette in place: its form is sent
  // as the browser would send it (the server answers with the cookies and a
  // redirect, which is not followed), and the document takes the choice at
  // once, so the view, what it holds and the keyboard focus stay. When
  // that fails the form is sent the usual way, which reloads the page.
  function appearanceInPlace() {
    const form = document.querySelector(".tq-appearance-menu");
    if (!form) return;
    form.addEventListener("submit", async (ev) => {
      const choice = ev.submitter;
      if (!choice || (choice.name !== "theme" && choice.name !== "palette")) return;
      ev.preventDefault();
      let sent = false;
      try {
        const res = await fetch(form.action, { method: "POST", credentials: "same-origin",
          redirect: "manual", body: new URLSearchParams(new FormData(form, choice)) });
        sent = res.type === "opaqueredirect";
      } catch (e) {
        sent = false;
      }
      if (!sent) {
        form.appendChild(h("input", { type: "hidden", name: choice.name, value: choice.value }));
        form.submit();
        return;
      }
      document.documentElement.dataset[choice.name] = choice.value;
      for (const b of form.querySelectorAll("button[name=" + choice.name + "]")) {
        b.setAttribute("aria-pressed", String(b === choice));
      }
      const menu = form.closest("details");
      const summary = menu.querySelector("summary");
      if (choice.name === "theme") {
        // The button reads as the summary does: the mode's symbol and label.
        summary.textContent = choice.textContent;
        const heading = form.querySelector(".tq-appearance-heading").textContent;
        summary.title = heading + ": " + choice.textContent.trim().replace(/^\S+\s+/, "");
      }
      menu.open = false;
      summary.focus();
    });
  }

  // session: the answer of the login (which holds the secret) or of the
  // session route.
  function loggedIn(session) {
    if (session.session) secret.set(session.session);
    delete session.session;
    state.session = session;
    showChrome(true);
    const hash = location.hash;
    if (hash === "" || hash === "#" || hash.startsWith("#token=")) {
      history.replaceState(null, "", location.pathname + location.search + "#/updates");
    }
    clearInterval(state.poll);
    state.poll = setInterval(() => pollJobs(true), 3000);
    pollJobs();
    route();
  }

  function showChrome(on) {
    document.getElementById("nav").hidden = !on;
    document.getElementById("logout").hidden = !on;
    const scope = document.getElementById("scope");
    scope.hidden = !on;
    if (on && state.session) {
      scope.textContent = state.session.scope + " store";
      scope.className = state.session.scope === "system" ? "badge warn" : "badge info";
    }
  }

  // The login form, with an optional warning and an optional login error.
  function showLogin(message, err) {
    stopTimers();
    closeDialog();
    showChrome(false);
    const errors = h("div", { class: "errors" }, err ? errorBox("Login failed", err) : null);
    const field = h("input", {
      id: "token", type: "password", class: "form-control", placeholder: "access token",
      autocomplete: "current-password", "aria-label": "access token",
    });
    const submit = h("button", { type: "submit", class: "btn btn-primary" }, "Log in");
    const form = h("form", { class: "login-form" }, field, submit);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      submit.disabled = true;
      try {
        loggedIn(await api("POST", "login", { body: { token: field.value } }));
      } catch (e) {
        fill(errors, errorBox("Login failed", e));
        submit.disabled = false;
      }
    });
    const panel = h("div", { class: "panel login" },
      h("h1", { class: "h4", tabindex: "-1", text: "Log in" }),
      h("p", { text: "Enter the access token of this qob serve. On the host, run:" }),
      logBlock("qob serve token"),
      message ? h("div", { class: "alert alert-warning", text: message }) : null,
      errors, form);
    fill(app(), panel);
    setTitle("Log in");
    field.focus();
  }

  async function logout() {
    try {
      await api("POST", "logout");
    } catch (e) {
      // Logged out either way.
    }
    state.session = null;
    secret.set("");
    showLogin("Logged out.");
  }

  // ---- background poll and counters --------------------------------------

  const TERMINAL = new Set(["succeeded", "failed", "interrupted", "cancelled"]);

  // background: whether a timer asks (see api).
  async function pollJobs(background) {
    if (!state.session) return;
    try {
      state.jobs = items(await api("GET", "jobs", { background }));
    } catch (e) {
      return;
    }
    setCount("jobs", state.jobs.filter((j) => !TERMINAL.has(j.state)).length);
    let changed = false;
    for (const j of state.jobs) {
      if (!state.started.has(j.id) || !TERMINAL.has(j.state)) continue;
      state.started.delete(j.id);
      changed = changed || j.state === "succeeded";
    }
    if (changed) storeChanged();
  }

  // A job this page started has changed the store: the update check and
  // the package list are read again, and a view that shows them is drawn
  // anew.
  function storeChanged() {
    state.packages = null;
    checkUpdates().catch(() => {});
    const view = currentView();
    if (view === "updates" || view === "packages") VIEWS[view](parseRoute().arg);
  }

  // What a sidebar counter counts, for screen readers: the link reads
  // "Updates: 3 outdated", never "Updates3".
  const COUNTED = { updates: " outdated", jobs: " unfinished" };

  function setCount(view, n) {
    for (const link of document.querySelectorAll(".sidebar .nav-link")) {
      if (!(link.getAttribute("href") || "").endsWith("#/" + view)) continue;
      let count = link.querySelector(".count");
      if (!count) count = link.appendChild(h("span", { class: "count" }));
      fill(count, h("span", { class: "visually-hidden", text: ": " }), String(n),
        h("span", { class: "visually-hidden", text: COUNTED[view] || "" }));
      count.hidden = n === 0;
    }
  }

  function outdatedUnpinned(snapshot) {
    const u = snapshot && snapshot.updates;
    if (!u) return [];
    return [...items(u.packages), ...items(u.deployments)].filter((o) => !o.pinned);
  }

  function storeUpdates(snapshot) {
    state.updates = snapshot;
    setCount("updates", outdatedUnpinned(snapshot).length);
  }

  // ---- routing -----------------------------------------------------------

  function parseRoute() {
    const hash = location.hash;
    if (!hash.startsWith("#/")) return { name: "", arg: "" };
    const parts = hash.slice(2).split("/");
    const arg = parts.slice(1).filter((p, i, all) => p !== "" || i < all.length - 1);
    let decoded;
    try {
      decoded = arg.map(decodeURIComponent).join("/");
    } catch (e) {
      decoded = arg.join("/");
    }
    return { name: parts[0], arg: decoded };
  }

  // The view the fragment names; anything unknown is the updates view.
  function currentView() {
    const { name } = parseRoute();
    return VIEWS[name] ? name : "updates";
  }

  // The appearance menu's "back" field: the page path with the current view.
  function rewriteBack() {
    const back = document.querySelector(".tq-appearance input[name=back]");
    if (!back) return;
    if (back.dataset.first === undefined) back.dataset.first = back.value;
    const path = back.dataset.first.split("#")[0];
    back.value = path + (location.hash.startsWith("#/") ? location.hash : "");
  }

  // The sidebar link of the view is marked for the eye and, as the current
  // page, for screen readers.
  function markActive(name) {
    for (const link of document.querySelectorAll(".sidebar .nav-link")) {
      const href = link.getAttribute("href") || "";
      const active = href.endsWith("#/" + name);
      link.classList.toggle("active", active);
      if (active) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
  }

  function route() {
    stopTimers();
    closeDialog();
    rewriteBack();
    state.focusView = true;
    if (!state.session) {
      showLogin();
      return;
    }
    const { arg } = parseRoute();
    const view = currentView();
    markActive(view === "repo" ? state.repoFrom || "search" : view);
    VIEWS[view](arg);
  }

  // ---- dialog ------------------------------------------------------------

  let dialogGen = 0;
  // The control that opened the dialog; it gets the focus back on close.
  let dialogOpener = null;

  // Opens the dialog with a title; returns its parts and a liveness check.
  function openDialog(title) {
    dialogGen += 1;
    const gen = dialogGen;
    const dialog = document.getElementById("dialog");
    // A dialog opened from inside the dialog (a new review) keeps the
    // first opener.
    if (document.getElementById("overlay").hidden) dialogOpener = document.activeElement;
    const body = h("div", { class: "dialog-body" });
    const actions = h("div", { class: "dialog-actions" });
    fill(dialog, h("h2", { id: "dialog-title", class: "h5", text: title }), body, actions);
    document.getElementById("overlay").hidden = false;
    // The focus moves into the dialog, which shows its title first.
    dialog.tabIndex = -1;
    dialog.scrollTop = 0;
    dialog.focus({ preventScroll: true });
    return { body, actions, alive: () => gen === dialogGen,
      showTop: () => { dialog.scrollTop = 0; } };
  }

  // Tab and Shift+Tab go round the open dialog's controls, never behind it.
  function keepFocusIn(dialog, ev) {
    const controls = [...dialog.querySelectorAll(
      "button, input, select, textarea, a[href], summary, [tabindex]:not([tabindex='-1'])")]
      .filter((el) => !el.disabled && el.getClientRects().length > 0);
    const inside = dialog.contains(document.activeElement) && document.activeElement !== dialog;
    if (!controls.length) {
      ev.preventDefault();
      return;
    }
    const first = controls[0];
    const last = controls[controls.length - 1];
    if (ev.shiftKey && (!inside || document.activeElement === first)) {
      ev.preventDefault();
      last.focus();
    } else if (!ev.shiftKey && (!inside || document.activeElement === last)) {
      ev.preventDefault();
      first.focus();
    }
  }

  function closeDialog() {
    dialogGen += 1;
    const overlay = document.getElementById("overlay");
    if (!overlay || overlay.hidden) return;
    overlay.hidden = true;
    document.getElementById("dialog").replaceChildren();
    const opener = dialogOpener;
    dialogOpener = null;
    // The opener is gone when the view was drawn again meanwhile: the
    // view's heading takes the focus instead.
    if (opener && opener.isConnected && typeof opener.focus === "function") {
      opener.focus({ preventScroll: true });
    } else {
      focusView();
    }
  }

  // ---- rows shared by several views --------------------------------------

  const PLAN_ACTIONS = {
    install: ["install", "info"], "install-version": ["add version", "info"],
    upgrade: ["upgrade", "info"], redeploy: ["redeploy", "info"], remove: ["remove", "err"],
    skip: ["skip", ""],
  };
  const SETUP_ACTIONS = {
    create: "info", update: "info", remove: "err", unchanged: "ok", conflict: "warn",
    blocked: "err", unsupported: "",
  };
  const JOB_STATES = {
    queued: "", waiting: "warn", running: "info", succeeded: "ok", failed: "err",
    interrupted: "err", cancelled: "",
  };
  const ATTESTATION_STATUS = {
    trusted: ["trusted", "ok"], untrusted: ["untrusted key", "warn"], unsigned: ["unsigned", ""],
    invalid: ["invalid", "err"],
  };

  function changeRow(c) {
    const [label, kind] = PLAN_ACTIONS[c.action] || [c.action, ""];
    const versions = c.from || c.to
      ? [" ", c.from || "", c.from && c.to ? " → " : "", c.to || ""] : [];
    return h("div", { class: "kvrow change" },
      badge(kind, label), h("b", { text: c.package }), versions,
      c.target ? h("span", { text: "at " + c.target }) : null,
      c.reason ? h("span", { class: "muted", text: c.reason }) : null,
      c.reference ? h("span", { class: "ref", text: c.reference + (c.digest ? " @ " + c.digest : "") })
        : null);
  }

  function setupRow(c) {
    let detail = c.reason || "";
    const files = c.files || [];
    if (!detail && files.length === 1) detail = files[0];
    else if (!detail && files.length > 1) detail = files.length + " files: " + files.join(", ");
    const g = c.grant;
    return h("div", { class: "kvrow setup" },
      badge(SETUP_ACTIONS[c.action] || "", c.action), h("b", { text: c.package }),
      c.version ? h("span", { text: c.version }) : null,
      h("span", { text: c.label }),
      detail ? h("span", { class: "muted", text: detail }) : null,
      g ? h("span", { class: "grant" },
        "proposed grant: key " + g.key + ", capability " + g.capability + ", namespace " +
        g.namespace + " ", h("a", { href: "#/trust", text: "current rules" })) : null);
  }

  function grantsBox(grants) {
    return h("div", { class: "alert alert-warning grants" },
      h("div", { text: "This adds " + plural(grants.length, " trust rule", " trust rules") +
        " before applying:" }),
      grants.map((g) => h("div", { class: "grant-line",
        text: g.key + " may grant " + g.capability + " for " + g.namespace })),
      h("p", { class: "small", text: "Only the key that trust-on-first-use pinning already " +
        "accepted for the package's repository is granted. The rule makes the namespace " +
        "curated: from then on only the listed keys may grant capabilities there." }));
  }

  // The packages an update check could not ask about, each with why and
  // which registry when the server says; nothing when there are none.
  function uncheckedBox(title, entries, causes) {
    const list = items(entries);
    if (!list.length) return null;
    const why = causes || {};
    return h("div", { class: "alert alert-warning unchecked" }, h("strong", { text: title }),
      h("ul", {}, list.map((n) => h("li", {}, h("b", { text: n }),
        why[n] ? h("span", { class: "cause", text: " — " + why[n] }) : null))));
  }

  function collapsed(title, open, ...children) {
    return h("details", { class: "panel", open }, h("summary", { text: title }), children);
  }

  // ---- plan review -------------------------------------------------------

  function planTitle(req) {
    const of = req.name ? " of " + req.name : "";
    if (req.kind === "setup") return (req.trust ? "Review grant & apply" : "Review install operations") + of;
    if (req.kind === "install") return "Review installation";
    return req.name ? "Review upgrade of " + req.name : "Review upgrade of all packages";
  }

  function newKey() {
    if (window.crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // Reviews a plan request in the dialog; its run button submits the job.
  async function openPlan(request) {
    const dlg = openDialog(planTitle(request));
    dlg.body.appendChild(h("p", { text: "Planning… (nothing is changed yet)" }));
    let plan;
    try {
      plan = await api("POST", "plan", { body: request });
    } catch (err) {
      if (!dlg.alive()) return;
      fill(dlg.body, errorBox("Could not plan this", err));
      fill(dlg.actions, button("Close", closeDialog, "btn btn-outline-secondary"));
      return;
    }
    if (dlg.alive()) drawPlan(dlg, plan);
  }

  function planSteps(plan) {
    const req = plan.request;
    if (req.kind === "setup") {
      // With grants, the operations they unblock run too.
      const granting = items(plan.grants).length > 0;
      const runs = items(plan.setup).filter((c) =>
        ["create", "update", "remove"].includes(c.action) || (req.force && c.action === "conflict") ||
        (granting && c.action === "blocked" && c.grant));
      return runs.length + items(plan.grants).length;
    }
    return items(plan.changes).filter((c) => c.action !== "skip").length;
  }

  // The rows of a plan: setup rows or change rows, then the grants box.
  function planRows(plan) {
    const setup = plan.request.kind === "setup";
    const out = [];
    if (setup) {
      out.push(h("h3", { class: "h6", text: "Install operations" }));
      out.push(items(plan.setup).length
        ? h("div", { class: "kvlist" }, plan.setup.map(setupRow))
        : h("p", { text: "No installed package declares install operations." }));
    } else {
      out.push(h("h3", { class: "h6", text: "Changes" }));
      out.push(items(plan.changes).length
        ? h("div", { class: "kvlist" }, plan.changes.map(changeRow))
        : h("p", { text: "Nothing to change." }));
    }
    if (items(plan.grants).length) out.push(grantsBox(plan.grants));
    return out;
  }

  function drawPlan(dlg, plan) {
    const req = plan.request;
    const key = newKey();
    const steps = planSteps(plan);
    const blockers = plan.blockers || [];
    const blocked = blockers.length > 0;
    const grants = plan.grants || [];
    const setup = req.kind === "setup";
    const verb = setup ? (grants.length ? "Grant & apply" : "Apply") : "Run";
    const run = h("button", { type: "button", class: "btn btn-primary run" },
      blocked ? "Blocked" : steps === 0 ? "Nothing to do"
        : verb + " (" + plural(steps, " step)", " steps)"));
    const needsConsent = grants.length > 0 && !blocked;
    run.disabled = blocked || steps === 0 || needsConsent;
    const errors = h("div", { class: "errors" });

    let consent = null;
    if (needsConsent) {
      const box = h("input", { type: "checkbox", class: "form-check-input", id: "consent" });
      box.addEventListener("change", () => {
        run.disabled = !box.checked;
      });
      consent = h("div", { class: "form-check consent" }, box,
        h("label", { class: "form-check-label", for: "consent",
          text: "I trust this key with these capabilities" }));
    }

    let trustPanel = null;
    if ((req.kind === "install" || req.kind === "upgrade") && !blocked && steps > 0) {
      const box = h("input", { type: "checkbox", class: "form-check-input", id: "plan-trust",
        checked: !!req.trust });
      box.addEventListener("change", () => {
        const next = Object.assign({}, req);
        if (box.checked) next.trust = true;
        else delete next.trust;
        openPlan(next);
      });
      trustPanel = h("div", { class: "panel trust-option" },
        h("div", { class: "form-check" }, box,
          h("label", { class: "form-check-label", for: "plan-trust",
            text: "Afterwards, also perform the package's install operations (--trust)" })),
        h("p", { class: "small muted", text: "Install operations (links, shell snippets, " +
          "services…) that the package declares run only with this option, and only when " +
          "the trust policy grants them. Changing it plans again." }));
    }

    fill(dlg.body, 
      blocked ? h("div", { class: "alert alert-danger" },
        h("strong", { text: "This cannot run as planned:" }),
        h("ul", {}, blockers.map((b) => h("li", { text: b.message })))) : null,
      uncheckedBox("Not checked (registry unreachable or access denied) — not part of this plan:",
        plan.unchecked, plan.unchecked_causes),
      planRows(plan),
      consent, trustPanel,
      items(plan.notes).length ? collapsed("Limits of this preview", false,
        h("ul", {}, plan.notes.map((n) => h("li", { text: n })))) : null,
      collapsed("Technical details", false,
        logBlock(JSON.stringify(req, null, 2)),
        h("div", { class: "small" }, "Fingerprint: ", h("code", { text: plan.fingerprint }))),
      h("p", { class: "small muted", text: "The job re-checks this plan under the store lock " +
        "right before it runs and stops without changes if anything differs." }),
      errors);

    run.addEventListener("click", async () => {
      run.disabled = true;
      const label = run.textContent;
      run.textContent = "Starting…";
      try {
        const answer = await api("POST", "jobs", {
          body: { request: req, fingerprint: plan.fingerprint },
          headers: { "Idempotency-Key": key },
        });
        closeDialog();
        state.started.add(answer.job.id);
        pollJobs();
        location.hash = "#/jobs/" + answer.job.id;
      } catch (err) {
        run.textContent = label;
        run.disabled = false;
        fill(errors, errorBox("Could not start the job", err));
      }
    });
    fill(dlg.actions, button("Cancel", closeDialog, "btn btn-outline-secondary"), run);
    if (!needsConsent && !run.disabled) run.focus({ preventScroll: true });
    dlg.showTop();
  }

  // ---- jobs --------------------------------------------------------------

  // The content of a job's row in the jobs list.
  function jobRowContent(job) {
    return [badge(JOB_STATES[job.state] || "", job.state), h("span", { text: job.summary }),
      h("span", { class: "muted", text: when(job.created_at) })];
  }

  function viewJobs(id) {
    if (id) {
      viewJob(id);
      return;
    }
    const root = viewRoot("Jobs");
    const list = h("div", { class: "kvlist" });
    const empty = h("p", { text: "No jobs yet. Review an upgrade or installation to start one." });
    root.appendChild(list);
    // Rows are kept and changed in place, never redrawn: the keyboard focus
    // stays on its row, and a job that moves on is news in the status region.
    const rows = new Map(); // job id -> { row, drawn: the job's JSON as drawn, its state }
    const draw = () => {
      const jobs = state.jobs;
      const ids = new Set(jobs.map((j) => j.id));
      for (const [jobID, entry] of rows) {
        if (!ids.has(jobID)) {
          entry.row.remove();
          rows.delete(jobID);
        }
      }
      if (!jobs.length) {
        if (!empty.isConnected) fill(list, empty);
        return;
      }
      empty.remove();
      // New jobs are inserted before the row that follows them in the list,
      // so that no kept row (which may hold the focus) is moved.
      for (let i = jobs.length - 1; i >= 0; i -= 1) {
        const job = jobs[i];
        const text = JSON.stringify([job.state, job.summary, job.created_at]);
        let entry = rows.get(job.id);
        if (!entry) {
          entry = { row: h("a", { class: "kvrow clickable", href: "#/jobs/" + job.id }), drawn: "",
            state: "" };
          rows.set(job.id, entry);
          const next = i + 1 < jobs.length ? rows.get(jobs[i + 1].id) : null;
          list.insertBefore(entry.row, next ? next.row : null);
        }
        if (entry.drawn !== text) {
          // A job seen before that moves on is news; the first drawing is not.
          if (entry.state && entry.state !== job.state) announce(job.summary + ": " + job.state);
          entry.drawn = text;
          entry.state = job.state;
          fill(entry.row, ...jobRowContent(job));
        }
      }
    };
    draw();
    pollJobs().then(draw);
    addTimer(draw, 3000);
  }

  const COUNTS = [
    ["installed", " installed"], ["upgraded", " upgraded"], ["removed", " removed"],
    ["skipped", " skipped"], ["granted", " trust rule(s) added"],
    ["applied", " install operation(s) applied"],
  ];

  function jobHeader(job, refresh) {
    const times = ["created " + when(job.created_at)];
    if (job.started_at) times.push(" · started " + when(job.started_at));
    if (job.finished_at) times.push(" · finished " + when(job.finished_at));
    let cancel = null;
    if (job.cancellable) {
      cancel = h("button", { type: "button", class: "btn btn-outline-danger btn-sm" }, "Cancel");
      cancel.addEventListener("click", async () => {
        cancel.disabled = true;
        try {
          await api("POST", "jobs/" + job.id + "/cancel");
        } catch (err) {
          alert(err.message);
        }
        pollJobs();
        refresh();
      });
    }
    let status = null;
    if (job.state === "queued") {
      status = h("p", { text: "Waiting for the jobs before it. Closing the browser does not stop it." });
    } else if (job.state === "waiting") {
      status = h("p", { text: "Waiting for another qob operation to finish" +
        (job.waiting_for ? " (" + job.waiting_for + ")" : "") + ". It can still be cancelled." });
    } else if (job.state === "running") {
      status = h("p", { text: "Running on the server — it keeps running if you close this page. " +
        "It cannot be cancelled once it has started changing the store." });
    } else if (job.state === "succeeded") {
      status = h("p", { class: "done", text: jobNews(job) });
    }
    let failure = null;
    if (job.state === "cancelled") {
      // Cancelled on request: a notice, not an error.
      failure = h("div", { class: "alert alert-secondary cancelled" },
        h("strong", { text: "Cancelled" }), job.error ? h("div", { text: job.error }) : null);
    } else if (job.error) {
      const title = job.state === "interrupted" ? "Interrupted" : "Failed";
      const review = job.error_kind === "plan_changed"
        ? button("Review the new plan", () => openPlan(job.request), "btn btn-primary btn-sm") : null;
      failure = errorBox(title, { kind: job.error_kind, message: job.error }, review);
    }
    let planPart = null;
    const p = job.plan;
    if (p && (items(p.changes).length || items(p.setup).length || items(p.grants).length)) {
      const changed = job.error_kind === "plan_changed";
      planPart = collapsed(changed ? "The new plan" : "Plan (" + p.fingerprint + ")", changed,
        items(p.changes).length ? h("div", { class: "kvlist" }, p.changes.map(changeRow)) : null,
        items(p.setup).length ? h("div", { class: "kvlist" }, p.setup.map(setupRow)) : null,
        items(p.grants).length ? grantsBox(p.grants) : null);
    }
    const facts = h("div", { class: "job-facts" }, badge(JOB_STATES[job.state] || "", job.state),
      h("span", { class: "muted", text: times.join("") }), cancel);
    return [facts, status, failure, planPart];
  }

  // What the status region says of a job's state; a failure says nothing
  // there, since its error box is an alert of its own.
  function jobNews(job) {
    if (job.state === "succeeded") {
      const r = job.result || {};
      const counts = COUNTS.filter(([k]) => r[k]).map(([k, s]) => r[k] + s);
      return "Done" + (counts.length ? ": " + counts.join(", ") : "") + ".";
    }
    if (job.error && job.state !== "cancelled") return "";
    return job.summary + ": " + job.state;
  }

  function viewJob(id) {
    // The heading is drawn once and keeps the focus it may have; the
    // header below it is drawn again as the job moves on.
    const root = viewRoot("Job");
    const heading = root.querySelector("h1");
    heading.className = "h4";
    const header = h("div", { class: "job-header" });
    const log = logBlock("", "Log");
    const errors = h("div", { class: "errors" });
    root.insertBefore(h("a", { href: "#/jobs", text: "← Jobs" }), heading);
    add(root, header, errors, h("h2", { class: "h5", text: "Log" }), log);
    let offset = 0;
    let drawn = "";
    let news = "";
    let failed = ""; // the message of the error box shown, if any
    let busy = false;
    let done = false;
    let timer = 0;
    // background: whether the timer ticks (see api).
    const tick = async (background) => {
      if (busy || done) return;
      busy = true;
      try {
        const job = await api("GET", "jobs/" + encodeURIComponent(id), { background });
        for (;;) {
          const chunk = await api("GET", "jobs/" + encodeURIComponent(id) + "/log?offset=" + offset,
            { background });
          if (!chunk.text) break;
          const follow = log.scrollHeight - log.scrollTop - log.clientHeight <= 4;
          log.appendChild(document.createTextNode(shown(chunk.text)));
          offset = chunk.offset;
          if (follow) log.scrollTop = log.scrollHeight;
        }
        const text = JSON.stringify(job);
        if (text !== drawn) {
          drawn = text;
          heading.textContent = shown(job.summary);
          setTitle(job.summary);
          fill(header, ...jobHeader(job, tick).flat().filter(Boolean));
        }
        if (jobNews(job) !== news) {
          news = jobNews(job);
          if (news) announce(news);
        }
        failed = "";
        fill(errors);
        if (TERMINAL.has(job.state)) {
          done = true;
          pollJobs(background);
        }
      } catch (err) {
        // The same failure once a second is shown (and alerted) once.
        if (err.message !== failed) fill(errors, errorBox("Could not load the job", err));
        failed = err.message;
        if (err.status === 404) done = true;
      } finally {
        busy = false;
      }
      if (done) clearInterval(timer);
    };
    tick(false).then(() => {
      if (!done && root.isConnected) timer = addTimer(() => tick(true), 1000);
    });
  }

  // ---- updates -----------------------------------------------------------

  function viewUpdates(arg, forced) {
    const root = viewRoot("Updates");
    const check = button("Check for updates", () => viewUpdates("", true));
    const prune = h("input", { type: "checkbox", class: "form-check-input", id: "prune" });
    const all = button("Review upgrade of all",
      () => openPlan(Object.assign({ kind: "upgrade" }, prune.checked ? { prune: true } : {})),
      "btn btn-primary btn-sm");
    all.disabled = true;
    const body = h("div", { class: "updates" });
    add(root, h("div", { class: "toolbar" }, check,
      h("div", { class: "form-check" }, prune,
        h("label", { class: "form-check-label", for: "prune", text: "remove replaced versions (prune)" })),
      all), body);

    const draw = (failure) => {
      const s = state.updates;
      all.disabled = outdatedUnpinned(s).length === 0;
      fill(body);
      if (failure) body.appendChild(errorBox("Update check failed", failure));
      if (!s) return;
      body.appendChild(h("p", { class: "muted", text: "Last checked: " + when(s.checked_at) }));
      if (s.error) body.appendChild(errorBox("The last update check failed", { message: s.error }));
      if (s.stale) {
        body.appendChild(h("div", { class: "alert alert-warning",
          text: "A job changed the store since this check. Check again for current results." }));
      }
      const u = s.updates;
      if (!u) return;
      const unchecked = items(u.unchecked);
      add(body, uncheckedBox("Could not check (registry unreachable or access denied):",
        unchecked, u.unchecked_causes));
      const rows = [...items(u.packages).map((o) => updateRow(o, false)),
        ...items(u.deployments).map((o) => updateRow(o, true))];
      // With packages left unchecked, nothing can be said about them.
      if (rows.length) body.appendChild(h("div", { class: "kvlist" }, rows));
      else if (!unchecked.length) body.appendChild(h("p", { class: "empty", text: "Everything is up to date." }));
    };

    const show = (pending) => {
      check.disabled = true;
      fill(body, h("p", { text: "Checking the registries for newer versions…" }));
      announce("Checking the registries for newer versions…");
      pending.then(() => {
        draw(null);
        announce(updatesNews(state.updates));
      }, (err) => draw(err)).finally(() => {
        check.disabled = false;
      });
    };
    if (forced || !state.updates || !state.updates.updates) show(checkUpdates());
    else if (state.checking) show(state.checking);
    else draw(null);
  }

  // What the status region says when an update check has ended; a failed
  // one says nothing there, since its error box is an alert of its own.
  function updatesNews(snapshot) {
    const u = snapshot && snapshot.updates;
    if (!u) return "";
    const n = items(u.packages).length + items(u.deployments).length;
    if (n) return plural(n, " update", " updates") + " found.";
    return items(u.unchecked).length ? "Some packages could not be checked." : "Everything is up to date.";
  }

  // Asks the server for a refreshed update check and keeps its snapshot;
  // a check already asked for by this page is joined.
  function checkUpdates() {
    if (!state.checking) {
      state.checking = api("GET", "updates?refresh=1").then(storeUpdates).finally(() => {
        state.checking = null;
      });
    }
    return state.checking;
  }

  function updateRow(o, deployment) {
    return h("div", { class: "kvrow" },
      h("b", { text: o.name }), h("span", { text: o.installed + " → " + o.latest }),
      deployment ? h("span", { text: "deployed to " + o.target }) : null,
      o.pinned ? badge("warn", "pinned") : null,
      deployment && !o.pinned ? h("span", { class: "muted small",
        text: "upgraded with an upgrade of " + o.name + " or of all" }) : null,
      !deployment && !o.pinned ? h("span", { class: "row-actions" },
        button("Review upgrade", () => openPlan({ kind: "upgrade", name: o.name }), "btn btn-primary btn-sm")) : null);
  }

  // ---- packages ----------------------------------------------------------

  function latestFor(name) {
    const u = state.updates && state.updates.updates;
    const o = u && items(u.packages).find((p) => p.name === name && !p.pinned);
    return o ? o.latest : "";
  }

  async function viewPackages() {
    const root = viewRoot("Installed packages");
    const filter = h("input", { type: "search", class: "form-control filter",
      placeholder: "filter by name", "aria-label": "filter by name" });
    const list = h("div", { class: "kvlist" });
    add(root, filter, list);
    try {
      state.packages = items(await api("GET", "packages"));
    } catch (err) {
      fill(list, errorBox("Could not list packages", err));
      return;
    }
    const draw = () => {
      const needle = filter.value.toLowerCase();
      const visible = state.packages.filter((p) => p.name.toLowerCase().includes(needle));
      if (!state.packages.length) fill(list, h("p", { class: "empty", text: "No packages installed." }));
      else if (!visible.length) fill(list, h("p", { class: "empty", text: "No package matches." }));
      else fill(list, ...visible.map(packageRow));
    };
    filter.addEventListener("input", draw);
    draw();
  }

  // A package's row: its line is a button that opens and closes the
  // details below it, which hold links and buttons of their own (so the
  // row itself is no control). A click elsewhere on the row's own box
  // counts as well.
  function packageRow(p) {
    const latest = latestFor(p.name);
    const details = h("div", { class: "details", id: newID("package"), hidden: true });
    const line = h("button", { type: "button", class: "row-toggle", "aria-expanded": "false",
      "aria-controls": details.id },
      h("b", { text: p.name }), h("span", { text: p.active || "(none active)" }),
      badge("", p.type),
      p.pinned ? badge("warn", "pinned " + p.pinned) : null,
      latest ? badge("info", "update " + latest) : null,
      h("span", { class: "muted", text: plural(items(p.versions).length, " version", " versions") }));
    const row = h("div", { class: "kvrow clickable package" }, line, details);
    const toggle = () => {
      if (details.hidden && !details.firstChild) fillPackageDetails(details, p, latest);
      details.hidden = !details.hidden;
      line.setAttribute("aria-expanded", String(!details.hidden));
    };
    line.addEventListener("click", toggle);
    row.addEventListener("click", (ev) => {
      if (ev.target === row) toggle();
    });
    return row;
  }

  function facts(pairs) {
    return h("dl", { class: "facts" }, pairs.filter(([, v]) => v !== "" && v !== null && v !== undefined)
      .map(([k, v]) => [h("dt", { text: k }), h("dd", {}, v)]));
  }

  function fillPackageDetails(details, p, latest) {
    const versions = [...items(p.versions)].sort((a, b) => String(b.installed_at).localeCompare(String(a.installed_at)));
    add(details, facts([
      ["Repository", p.repository ? h("a", { href: "#/repo/" + routePath(p.repository),
        onclick: () => { state.repoFrom = "search"; }, text: p.repository }) : "—"],
      ["Active version", p.active || "—"],
      ["Pinned version", p.pinned || "no"],
    ]), h("div", { class: "kvlist" }, versions.map((v) => {
      const slot = h("div", { class: "attestations" });
      const ref = (v.reference || "").split("@")[0];
      return h("div", { class: "kvrow version" },
        h("b", { text: v.version }),
        v.version === p.active ? badge("ok", "active") : h("span", { class: "muted", text: "inactive" }),
        h("span", { text: (v.platform || "any platform") + ", " + when(v.installed_at) }),
        h("span", { class: "ref", text: v.reference }),
        v.reference && v.digest ? button("Attestations", () => {
          fill(slot, attestationsPanel(ref, v.digest));
        }) : null,
        slot);
    })), latest ? button("Review upgrade to " + latest,
      () => openPlan({ kind: "upgrade", name: p.name }), "btn btn-primary btn-sm") : null);
  }

  // ---- attestations ------------------------------------------------------

  const PREDICATES = {
    "https://spdx.dev/Document": "SPDX SBOM",
    "https://cyclonedx.org/bom": "CycloneDX SBOM",
    "https://slsa.dev/provenance/v1": "SLSA provenance",
    "https://slsa.dev/provenance/v0.2": "SLSA provenance v0.2",
    "https://cosign.sigstore.dev/attestation/vuln/v1": "Vulnerability scan",
    "https://openvex.dev/ns": "OpenVEX",
  };

  function predicateName(type) {
    if (PREDICATES[type]) return PREDICATES[type];
    if (type && type.startsWith("https://openvex.dev/ns")) return "OpenVEX";
    return type;
  }

  function statusBadge(status) {
    const [label, kind] = ATTESTATION_STATUS[status] || [status, ""];
    return badge(kind, label);
  }

  // "name count" pairs, highest count first, then by name.
  function countPairs(map) {
    return Object.entries(map || {}).sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
      .map(([k, n]) => k + " " + n).join(", ");
  }

  // The attestations of a reference (with a subject digest for exactly the
  // installed content).
  function attestationsPanel(ref, subject) {
    const panel = h("div", { class: "panel attestations-panel" }, h("p", { text: "Loading attestations…" }));
    api("GET", "attestations?" + query({ ref, subject })).then((report) => {
      const rows = items(report.attestations).map((a) => {
        const name = predicateName(a.predicate_type);
        return h("div", { class: "kvrow" },
          h("b", { text: name }), statusBadge(a.status),
          a.summary ? h("span", { text: a.summary.text }) : null,
          a.platform ? badge("", a.platform) : null,
          a.source === "buildkit" ? badge("", "BuildKit") : null,
          a.key_id ? h("span", { class: "muted small", text: a.key_id + ", " + when(a.created) }) : null,
          a.error ? h("span", { class: "text-danger", text: a.error }) : null,
          h("span", { class: "row-actions" }, button("Statement", () => openStatement(ref, subject, a))));
      });
      fill(panel, rows.length ? h("div", { class: "kvlist" }, rows)
        : h("p", { class: "empty", text: "No attestations." }));
      if (rows.length && !report.accepted_keys) {
        panel.appendChild(h("p", { class: "small muted", text: "No key is pinned for this " +
          "repository on the host yet, so signed attestations show as untrusted until one is." }));
      }
    }, (err) => fill(panel, errorBox("Could not load the attestations", err)));
    return panel;
  }

  function openStatement(ref, subject, a) {
    const dlg = openDialog(predicateName(a.predicate_type) + " attestation");
    const s = a.summary;
    let summary = "";
    if (s) {
      summary = s.text + (s.format ? " (" + s.format + ")" : "");
      if (s.licenses && Object.keys(s.licenses).length) summary += " Licenses: " + countPairs(s.licenses);
      if (s.vex && Object.keys(s.vex).length) summary += " VEX: " + countPairs(s.vex);
    }
    const doc = h("div", {}, h("p", { text: "Loading the statement…" }));
    add(dlg.body, facts([
      ["Status", h("span", {}, statusBadge(a.status), a.error ? " " + a.error : "")],
      ["Summary", summary],
      ["Predicate type", a.predicate_type],
      ["Signed by", a.key_id ? a.key_id + (a.fingerprint ? " " + a.fingerprint : "") : ""],
      ["Subject", a.subject],
      ["Digest", a.digest],
    ]), doc);
    add(dlg.actions, button("Close", closeDialog, "btn btn-outline-secondary"));
    api("GET", "attestation?" + query({ ref, subject, digest: a.digest })).then((statement) => {
      if (dlg.alive()) fill(doc, logBlock(JSON.stringify(statement, null, 2), "Statement"));
    }, (err) => {
      if (dlg.alive()) fill(doc, errorBox("Could not load the statement", err));
    });
  }

  // ---- search ------------------------------------------------------------

  // One segment of a repository path as registries name them.
  const REPO_SEGMENT = /^[a-z0-9]+(?:(?:\.|_|__|-+)[a-z0-9]+)*$/;

  const NO_REGISTRIES = "No registries are configured. Add one on the host: qob registry add <name> <host>.";

  async function loadRegistries() {
    if (!state.registries) state.registries = items(await api("GET", "registries"));
    return state.registries;
  }

  function sourceRoot(s) {
    return s.registry + (s.prefix ? "/" + s.prefix : "");
  }

  async function viewSearch() {
    const root = viewRoot("Search");
    let sources;
    try {
      sources = await loadRegistries();
    } catch (err) {
      root.appendChild(errorBox("Could not list registries", err));
      return;
    }
    if (!sources.length) {
      root.appendChild(h("div", { class: "alert alert-warning", text: NO_REGISTRIES }));
      return;
    }
    const select = h("select", { class: "form-select", "aria-label": "registry" },
      sources.map((s) => h("option", { value: s.name, selected: s.default ? "selected" : null,
        text: s.name + " (" + sourceRoot(s) + ")" })));
    const text = h("input", { type: "search", class: "form-control", placeholder: "search text",
      "aria-label": "search text" });
    const results = h("div", { class: "kvlist results" });
    const search = h("form", { class: "inline-form search-form" }, select, text,
      h("button", { type: "submit", class: "btn btn-primary" }, "Search"));
    search.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      fill(results, h("p", { text: "Searching…" }));
      announce("Searching…");
      try {
        const hits = await api("GET", "search?" + query({ registry: select.value, q: text.value.trim() }));
        announce(items(hits).length ? plural(hits.length, " repository", " repositories") + " found."
          : "Nothing found.");
        fill(results, ...(items(hits).length ? hits.map((r) =>
          h("a", { class: "kvrow clickable", href: "#/repo/" + routePath(r.repository),
            onclick: () => { state.repoFrom = "search"; } },
          h("b", { text: r.repository }), h("span", { class: "muted", text: items(r.tags).length + " tags" })))
          : [h("p", { class: "empty", text: "Nothing found." })]));
      } catch (err) {
        fill(results, errorBox("Search failed", err));
      }
    });
    const path = h("input", { type: "text", class: "form-control", placeholder: "registry/repository",
      "aria-label": "repository path" });
    const open = h("form", { class: "inline-form open-form" }, path,
      h("button", { type: "submit", class: "btn btn-outline-secondary" }, "Open"));
    open.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const p = path.value.trim();
      if (!p) return;
      state.repoFrom = "search";
      location.hash = "#/repo/" + routePath(p);
    });
    add(root, search, open,
      h("p", { class: "small muted", text: "Only configured registries (qob registry list on the host) can be searched or installed from." }),
      results);
    text.focus();
  }

  // ---- repository --------------------------------------------------------

  async function viewRepo(repo) {
    const root = viewRoot(repo);
    const body = h("div", {}, h("p", { text: "Loading…" }));
    root.appendChild(body);
    let info;
    try {
      const [answer, packages] = await Promise.all([
        api("GET", "repository?" + query({ repo })),
        state.packages ? Promise.resolve(state.packages) : api("GET", "packages"),
      ]);
      info = answer;
      state.packages = packages;
    } catch (err) {
      fill(body, errorBox("Could not open the repository", err));
      return;
    }
    const d = info.details;
    const installed = state.packages.find((p) => p.name === d.name);
    const image = d.type === "image";
    fill(body, 
      h("div", { class: "panel" },
        d.description ? h("p", { class: "description", text: d.description }) : null,
        image ? h("p", { text: "A container image: run it with docker or podman." }) : null,
        facts([
          ["Package", d.name],
          ["Type", d.type],
          ["Latest", d.version ? d.version + (d.tag ? " (tag " + d.tag + ")" : "") : ""],
          ["License", d.license],
          ["Platforms", items(d.platforms).join(", ")],
          ["Updated", d.created ? when(d.created) : ""],
          ["Installed here", installed ? (installed.active || "inactive") +
            (installed.pinned ? ", pinned" : "") : "no"],
          ["Versions", String(d.tag_count)],
          ["Signed", d.tag ? (d.signature === "valid" ? "yes" : d.signature === "invalid" ? "invalid" : "no") +
            " (tag " + d.tag + ")" : ""],
        ])),
      h("h2", { class: "h5", text: "Tags" }),
      tagRows(repo, [...items(info.floating), ...items(info.versions)], installed, image));
  }

  function tagRows(repo, tags, installed, image) {
    if (!tags.length) return h("p", { class: "empty", text: "No tags." });
    return h("div", { class: "kvlist" }, tags.map((tag) => {
      const slot = h("div", { class: "details", hidden: true });
      let state_ = null;
      const have = installed && items(installed.versions).some((v) => v.version === tag);
      if (installed && installed.active === tag) state_ = badge("ok", "active");
      else if (have) state_ = badge("info", "installed");
      const details = button("Details", () => {
        slot.hidden = !slot.hidden;
        if (!slot.hidden && !slot.firstChild) fillTag(slot, repo, tag);
      });
      return h("div", { class: "kvrow tag" }, h("b", { text: tag }), state_,
        h("span", { class: "row-actions" }, details,
          // An installed version is not offered again: its plan could only block.
          image || have ? null : button("Review install",
            () => openPlan({ kind: "install", reference: repo + ":" + tag }), "btn btn-primary btn-sm")),
        slot);
    }));
  }

  async function fillTag(slot, repo, tag) {
    slot.appendChild(h("p", { text: "Loading…" }));
    try {
      const t = await api("GET", "tag?" + query({ repo, tag }));
      fill(slot, facts([
        ["Package", t.name ? t.name + (t.version ? " " + t.version : "") : ""],
        ["Type", t.type],
        ["Description", t.description],
        ["Platforms", items(t.platforms).join(", ")],
        ["Size", t.payload_bytes ? t.payload_bytes.toLocaleString() + " bytes" : ""],
        ["Created", t.created ? when(t.created) : ""],
        ["Kind", t.media_type],
        ["Digest", t.digest],
      ]), attestationsPanel(repo + ":" + tag, ""));
    } catch (err) {
      fill(slot, errorBox("Could not load the tag", err));
    }
  }

  // ---- browse ------------------------------------------------------------

  async function viewBrowse(path) {
    const root = viewRoot("Browse");
    if (!path) {
      let sources;
      try {
        sources = await loadRegistries();
      } catch (err) {
        root.appendChild(errorBox("Could not list registries", err));
        return;
      }
      root.appendChild(sources.length ? h("div", { class: "kvlist" }, sources.map((s) =>
        h("a", { class: "kvrow clickable", href: "#/browse/" + routePath(sourceRoot(s)) },
          h("b", { text: s.name }), h("span", { class: "muted", text: sourceRoot(s) }),
          s.default ? badge("info", "default") : null)))
        : h("div", { class: "alert alert-warning", text: NO_REGISTRIES }));
      return;
    }
    const crumbs = h("nav", { class: "crumbs", "aria-label": "breadcrumbs" });
    const filter = h("input", { type: "search", class: "form-control filter",
      placeholder: "filter entries", "aria-label": "filter entries" });
    const body = h("div", {}, h("p", { text: "Loading " + path + " … (the registry's catalog is read in full)" }));
    add(root, crumbs, filter, body);
    drawCrumbs(crumbs, path, "");
    let listing;
    try {
      listing = await api("GET", "browse?" + query({ path }));
    } catch (err) {
      fill(body, errorBox("Could not browse " + path, err),
        h("p", { text: "A repository can still be opened by name on the search page." }));
      return;
    }
    drawCrumbs(crumbs, path, listing.root);
    // A catalog name that is no plain repository path segment would change
    // what the links built from it name: it is left out.
    const all = items(listing.entries).filter((e) => REPO_SEGMENT.test(e.name));
    const tags = items(listing.tags);
    const entries = h("div", { class: "kvlist" });
    const count = h("p", { class: "muted" });
    fill(body, 
      tags.length ? h("div", { class: "panel" },
        "This path is a repository with " + plural(tags.length, " tag", " tags") + ". ",
        h("a", { href: "#/repo/" + routePath(path), onclick: () => { state.repoFrom = "browse"; },
          text: "Open it" })) : null,
      count, entries);
    const draw = () => {
      const needle = filter.value.toLowerCase();
      const visible = all.filter((e) => e.name.toLowerCase().includes(needle));
      count.textContent = shown(plural(visible.length, " entry", " entries") + " below " + path);
      if (!visible.length) {
        fill(entries, h("p", { class: "empty", text: all.length
          ? "No entry matches." : tags.length ? "Nothing below this repository." : "Nothing here." }));
        return;
      }
      const rows = visible.map((e) => browseRow(path, e));
      fill(entries, ...rows.map((r) => r.row));
      describe(entries, rows.filter((r) => r.entry.repository));
    };
    filter.addEventListener("input", draw);
    draw();
  }

  function drawCrumbs(crumbs, path, rootPath) {
    const parts = [h("a", { href: "#/browse", text: "Registries" })];
    const top = rootPath && (path === rootPath || path.startsWith(rootPath + "/")) ? rootPath : path.split("/")[0];
    const segments = [top, ...path.slice(top.length).split("/").filter(Boolean)];
    let at = "";
    segments.forEach((seg, i) => {
      at = at ? at + "/" + seg : seg;
      parts.push(h("span", { class: "sep", text: "/" }));
      parts.push(i === segments.length - 1 ? h("span", { text: seg })
        : h("a", { href: "#/browse/" + routePath(at), text: seg }));
    });
    fill(crumbs, ...parts);
  }

  // An entry's row: a link to the next level (a namespace) or to the
  // repository, and beside it, for an entry that is both, a button that
  // opens the repository. A click elsewhere on the row's box follows the
  // link.
  function browseRow(path, e) {
    const full = path + "/" + e.name;
    const slot = h("span", { class: "muted small description" });
    const namespace = e.children;
    const openRepo = () => {
      state.repoFrom = "browse";
    };
    const link = h("a", { class: "row-link", href: namespace ? "#/browse/" + routePath(full)
      : "#/repo/" + routePath(full), onclick: namespace ? null : openRepo },
      h("b", { text: e.name + (namespace ? "/" : "") }),
      e.repository ? badge("info", "repository") : null,
      namespace ? badge("", "namespace") : null,
      slot);
    const row = h("div", { class: "kvrow clickable" }, link,
      e.repository && namespace ? h("span", { class: "row-actions" }, button("Open repository", () => {
        openRepo();
        location.hash = "#/repo/" + routePath(full);
      })) : null);
    row.addEventListener("click", (ev) => {
      if (ev.target === row) link.click();
    });
    if (state.descriptions.has(full)) slot.textContent = shown(state.descriptions.get(full));
    return { row, slot, entry: e, full };
  }

  // Fills the description slots of repository rows, in list order, with at
  // most four lookups at a time; stops when the list leaves the page.
  function describe(list, rows) {
    const queue = rows.filter((r) => !state.descriptions.has(r.full));
    const worker = async () => {
      while (queue.length && list.isConnected) {
        const r = queue.shift();
        try {
          const info = await api("GET", "repository?" + query({ repo: r.full }));
          const text = (info.details && info.details.description) || "";
          state.descriptions.set(r.full, text);
          r.slot.textContent = shown(text);
        } catch (err) {
          // No description.
        }
      }
    };
    for (let i = 0; i < 4; i += 1) worker();
  }

  // ---- status ------------------------------------------------------------

  // What each settings file of the status's search order is, in the order
  // the server lists them.
  const SETTINGS_FILES = ["system", "user", "working directory", "--config"];

  async function viewStatus() {
    const root = viewRoot("Status");
    const body = h("div", {});
    add(root, h("div", { class: "toolbar" }, button("Check again", viewStatus),
      h("span", { class: "muted small", text: "The doctor's checks and the configuration of the host qob serve runs on." })),
      body);
    body.appendChild(h("p", { text: "Running the checks…" }));
    let s;
    let contexts;
    try {
      // The registry contexts are read again: the status is about now.
      [s, contexts] = await Promise.all([api("GET", "status"), api("GET", "registries")]);
    } catch (err) {
      fill(body, errorBox("Could not check the status", err));
      return;
    }
    state.registries = items(contexts);
    const doctor = s.doctor;
    const checks = items(doctor.checks);
    const failed = checks.filter((c) => !c.ok).length;
    const paths = new Map(items(doctor.paths).map((p) => [p.path, p]));
    const cfg = s.config;
    const serve = s.serve;
    const listen = serve.listen + " (" + (serve.tls ? "HTTPS"
      : serve.insecure_http ? "plain HTTP, --insecure-http" : "plain HTTP") + ")";
    fill(body, 
      failed ? h("div", { class: "alert alert-warning",
        text: failed + (failed === 1 ? " check found a problem." : " checks found a problem.") })
        : h("div", { class: "alert alert-success",
          text: "All " + checks.length + " checks passed (" + doctor.scope + " scope)." }),
      h("h2", { class: "h5", text: "Checks" }),
      h("div", { class: "kvlist" }, checks.map((c) => h("div", { class: "kvrow" },
        c.ok ? badge("ok", "ok") : badge("err", "problem"), h("b", { text: c.name }),
        c.note ? h("span", { class: "muted", text: c.note }) : null))),
      h("h2", { class: "h5", text: "Configuration (zorvik.yaml)" }),
      cfg.error ? errorBox("Configuration error", { message: cfg.error }) : null,
      h("ul", { class: "files" }, items(cfg.search_order).map((f, i) => {
        const p = paths.get(f);
        return h("li", {}, SETTINGS_FILES[i] ? h("span", { class: "muted", text: SETTINGS_FILES[i] + ": " }) : null,
          h("code", { text: f }), " ",
          p ? (p.exists ? badge("ok", "present") : badge("", "not present")) : null);
      })),
      facts([
        ["CA certificate", cfg.ca_cert || "— (system roots)"],
        ["Insecure store", cfg.insecure_store === undefined ? "— (default)" : String(cfg.insecure_store)],
        ["Auto-sign keys", cfg.auto_sign_keys || "—"],
        ["Secret-store program", cfg.quessa ? [cfg.quessa.bin, cfg.quessa.config].filter(Boolean).join(", ") : "—"],
      ]),
      h("h2", { class: "h5", text: "Registry contexts (qob registry list)" }),
      state.registries.length ? table(["Name", "Registry", "Prefix", "Default"], state.registries.map((r) => [
        r.name, r.registry, r.prefix || "—", r.default ? badge("info", "default") : ""]))
        : h("div", { class: "alert alert-warning", text: NO_REGISTRIES }),
      h("h2", { class: "h5", text: "Registries in zorvik.yaml" }),
      table(["Name", "Registry", "User", "Password"], items(cfg.registries).map((r) => [
        r.name, r.registry, r.username || "—", r.has_password ? badge("", "set (not shown)") : "—"])),
      h("h2", { class: "h5", text: "This qob serve" }),
      facts([
        ["Version", serve.version],
        ["Store scope", serve.scope],
        ["Listen address", listen],
        ["Base path", serve.base_path],
        ["Public URL", serve.public_url || ""],
        ["Allowed hosts", items(serve.allowed_hosts).join(", ")],
        ["State directory", serve.state_dir],
      ]),
      h("h2", { class: "h5", text: "Paths" }),
      table(["Name", "Path", "State"], items(doctor.paths).map((p) => [
        p.name,
        p.error ? "error: " + p.error : (p.path || "") + (p.target ? " → " + p.target : ""),
        p.error ? badge("err", "error") : p.exists ? badge("ok", "present") : badge("", "not present"),
      ])));
  }

  function table(headers, rows) {
    return h("div", { class: "table-wrap" }, h("table", { class: "kvtable" },
      h("thead", {}, h("tr", {}, headers.map((t) => h("th", { text: t })))),
      h("tbody", {}, rows.map((cells) => h("tr", {}, cells.map((c) => h("td", {}, c)))))));
  }

  // ---- manual ------------------------------------------------------------

  async function viewManual(slug) {
    const root = viewRoot("Manual");
    const topicsEl = h("nav", { class: "topics", "aria-label": "Manual topics" });
    const doc = h("div", { class: "doc" });
    root.appendChild(h("div", { class: "manual" }, topicsEl, doc));
    try {
      if (!state.topics) state.topics = items(await api("GET", "manual"));
    } catch (err) {
      doc.appendChild(errorBox("Could not load the manual", err));
      return;
    }
    const topics = state.topics;
    if (!topics.length) return;
    const topic = topics.find((t) => t.slug === slug) || topics[0];
    fill(topicsEl, ...topics.map((t) => h("a", {
      href: "#/manual/" + encodeURIComponent(t.slug), class: t === topic ? "active" : null,
      "aria-current": t === topic ? "page" : null, text: t.title,
    })));
    setTitle(topic.title + " · Manual");
    doc.appendChild(h("p", { text: "Loading…" }));
    let full;
    try {
      full = await api("GET", "manual/" + encodeURIComponent(topic.slug));
    } catch (err) {
      fill(doc, errorBox("Could not load " + topic.title, err));
      return;
    }
    const rendered = qobMarkdown.render(full.markdown || "", (target) => followLink(topic, doc, target));
    fill(doc, rendered.element);
    const anchor = state.pendingAnchor;
    state.pendingAnchor = "";
    scrollToAnchor(doc, anchor);
  }

  function scrollToAnchor(doc, anchor) {
    const target = anchor ? doc.querySelector("#" + CSS.escape("md-" + anchor)) : null;
    if (target) target.scrollIntoView();
    else window.scrollTo(0, 0);
  }

  // Resolves a relative file path against a directory: "." dropped, ".." up.
  function resolvePath(dir, rel) {
    const out = dir ? dir.split("/") : [];
    for (const seg of rel.split("/")) {
      if (seg === "" || seg === ".") continue;
      if (seg === "..") out.pop();
      else out.push(seg);
    }
    return out.join("/");
  }

  function followLink(topic, doc, target) {
    if (/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(target)) {
      if (/^https?:/i.test(target)) window.open(target, "_blank", "noopener");
      return;
    }
    if (target.startsWith("#")) {
      scrollToAnchor(doc, target.slice(1));
      return;
    }
    const [file, anchor] = target.split("#");
    const dir = topic.path.includes("/") ? topic.path.slice(0, topic.path.lastIndexOf("/")) : "";
    const resolved = resolvePath(dir, file);
    const match = state.topics.find((t) => t.path === resolved);
    if (!match) {
      alert(target + " is not part of the manual.");
      return;
    }
    if (match === topic) {
      scrollToAnchor(doc, anchor || "");
      return;
    }
    state.pendingAnchor = anchor || "";
    location.hash = "#/manual/" + encodeURIComponent(match.slug);
  }

  // ---- setup -------------------------------------------------------------

  async function viewSetup() {
    const root = viewRoot("Install operations");
    const force = h("input", { type: "checkbox", class: "form-check-input", id: "force" });
    const grantAll = button("Review grant & apply", () =>
      openPlan(Object.assign({ kind: "setup", trust: true }, force.checked ? { force: true } : {})),
    "btn btn-outline-primary btn-sm");
    grantAll.hidden = true;
    const apply = button("Review apply", () =>
      openPlan(Object.assign({ kind: "setup" }, force.checked ? { force: true } : {})),
    "btn btn-primary btn-sm");
    apply.disabled = true;
    const body = h("div", {});
    add(root, 
      h("p", {}, "Install operations are what packages declare beyond their files: links, " +
        "shell snippets, services and the like. They run only when the ",
      h("a", { href: "#/trust", text: "trust policy" }), " grants them."),
      h("div", { class: "toolbar" }, button("Check again", viewSetup),
        h("div", { class: "form-check" }, force, h("label", { class: "form-check-label", for: "force",
          text: "also replace files qob setup did not write (force)" })),
        grantAll, apply),
      body);
    body.appendChild(h("p", { text: "Checking the installed packages and their signatures…" }));
    let plan;
    try {
      plan = await api("POST", "plan", { body: { kind: "setup" } });
    } catch (err) {
      fill(body, errorBox("Could not plan the install operations", err));
      return;
    }
    const ops = items(plan.setup);
    const conflicts = ops.filter((c) => c.action === "conflict").length;
    const grantable = ops.filter((c) => c.action === "blocked" && c.grant);
    const pending = ops.filter((c) => ["create", "update", "remove"].includes(c.action)).length;
    grantAll.hidden = grantable.length === 0;
    apply.disabled = pending === 0 && conflicts === 0;
    fill(body, 
      conflicts ? h("div", { class: "alert alert-warning", text: conflicts +
        " operation(s) would overwrite files qob setup did not write; they are applied only with “force”." }) : null,
      grantable.length ? h("div", { class: "alert alert-warning", text:
        plural(grantable.length, " operation is", " operations are") + " blocked by the trust policy; " +
        "grant & apply can unblock " + (grantable.length === 1 ? "it" : "them") + "." }) : null,
      ops.length ? h("div", { class: "kvlist" }, ops.map((c) => {
        const row = setupRow(c);
        if (c.action === "blocked" && c.grant) {
          row.appendChild(h("span", { class: "row-actions" }, button("Review grant & apply",
            () => openPlan({ kind: "setup", name: c.package, trust: true }), "btn btn-outline-primary btn-sm")));
        }
        return row;
      })) : h("p", { class: "empty", text: "No installed package declares install operations." }));
  }

  // ---- trust -------------------------------------------------------------

  async function viewTrust() {
    const root = viewRoot("Trust");
    root.appendChild(h("p", { class: "muted", text: "This view only shows the trust policy; " +
      "rules and keys are changed on the host (qob trust …)." }));
    let t;
    try {
      t = await api("GET", "trust");
    } catch (err) {
      root.appendChild(errorBox("Could not read the trust policy", err));
      return;
    }
    add(root, 
      h("p", {}, "Require signatures: ", t.require_signatures ? badge("ok", "on") : badge("warn", "off"), " ",
        t.require_signatures ? "Every package must carry a signature by a trusted key to be installed."
          : "Unsigned packages can be installed; signatures are still checked when present."),
      h("h2", { class: "h5", text: "Rules" }),
      items(t.rules).length ? table(["Namespace", "Type", "Allowed keys", "Capabilities"], t.rules.map((r) => [
        r.namespace, r.type || "any", items(r.allowed_keys).length ? r.allowed_keys.join(", ") : "none",
        items(r.capabilities).length ? r.capabilities.map((c) => badge("", c)) : "—"]))
        : h("p", { class: "empty", text: "No rules: no namespace is curated, and no install operation is granted." }),
      h("h2", { class: "h5", text: "Pinned keys" }),
      items(t.known_keys).length ? table(["Repository", "Key", "Signer", "Pinned"], t.known_keys.map((k) => [
        k.repository, k.key_id, k.signer || "—", when(k.added_at)]))
        : h("p", { class: "empty", text: "No key pinned yet: the first signed install of a repository pins its key." }));
  }

  const VIEWS = {
    updates: viewUpdates, jobs: viewJobs, packages: viewPackages, browse: viewBrowse,
    search: viewSearch, repo: viewRepo, setup: viewSetup, trust: viewTrust, status: viewStatus,
    manual: viewManual,
  };

  document.addEventListener("DOMContentLoaded", start);
})();
