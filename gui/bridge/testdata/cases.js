/* The page script's cases, per frame; each frame reports its results to the
 * parent document as a map of case name to "ok" or the failure's text. */
(function () {
  "use strict";
  var cases = [];
  function test(frame, name, fn) {
    cases.push({ frame: frame, name: name, fn: fn });
  }
  function eq(got, want, what) {
    var g = JSON.stringify(got), w = JSON.stringify(want);
    if (g !== w) throw new Error((what || "value") + ": got " + g + ", want " + w);
  }
  function rejects(promise, name, message) {
    return promise.then(
      function () { throw new Error("resolved, want " + name + ": " + message); },
      function (e) {
        eq(e && e.name, name, "error name");
        eq(e && e.message, message, "error message");
      });
  }
  function last(type) {
    for (var i = posted.length - 1; i >= 0; i--) if (posted[i].t === type) return posted[i];
    return null;
  }
  function wait(ms) {
    return new Promise(function (r) { setTimeout(r, ms); });
  }

  test("main", "installs once per document", async function () {
    eq(window.__zorvik_install_count, 1, "install count");
    eq(zorvik.__installed, true);
    eq(Object.isFrozen(zorvik), true, "frozen");
    eq(window.fetch === zorvik.fetch, true, "fetch kept");
    eq(zorvik.transport, "inline");
    eq(zorvik._post, undefined, "_post without selftest");
  });
  test("main", "handshake", async function () {
    eq(await zorvik.ready, { generation: 1, session: "s1", protocol: 1 });
    eq(posted[0].t, "hello");
    eq(posted[0].v, 1);
  });
  test("main", "fetch with a string body", async function () {
    var r = await fetch("/api/echo?x=1", { method: "post", body: "hi", headers: { "X-Thing": "1" } });
    eq(r.status, 200);
    eq(r.headers.get("x-two"), "a, b");
    eq(await r.json(), { method: "POST", url: "/api/echo?x=1", headers: { "x-thing": "1", "content-type": "text/plain;charset=UTF-8" }, body: "hi" });
    eq(last("req").timeoutMs, 1000, "the configured default time-out");
  });
  test("main", "body kinds", async function () {
    var form = await (await fetch("/api/echo", { method: "PUT", body: new URLSearchParams({ a: "1 2" }) })).json();
    eq([form.headers["content-type"], form.body], ["application/x-www-form-urlencoded;charset=UTF-8", "a=1+2"]);
    var blob = await (await fetch("/api/echo", { method: "PUT", body: new Blob(["xy"], { type: "text/x-y" }) })).json();
    eq([blob.headers["content-type"], blob.body], ["text/x-y", "xy"]);
    var bytes = await (await fetch("/api/echo", { method: "PUT", body: new Uint8Array([65, 66]).subarray(1) })).json();
    eq([bytes.headers["content-type"], bytes.body], [undefined, "B"]);
    var fd = new FormData();
    fd.append("k", "v");
    var multi = await (await fetch("/api/echo", { method: "POST", body: fd })).json();
    eq(multi.headers["content-type"].indexOf("multipart/form-data; boundary="), 0, "multipart type");
    await rejects(fetch("/api/echo", { method: "POST", body: new ReadableStream() }), "TypeError",
                  "zorvik: streaming request bodies are not supported (AP1 limit)");
  });
  test("main", "a GET with a body throws before posting", async function () {
    var n = posted.length;
    await rejects(fetch("/api/echo", { body: "x" }), "TypeError", "zorvik: GET request cannot have a body");
    eq(posted.length, n, "nothing posted");
  });
  test("main", "external URLs are blocked", async function () {
    await rejects(fetch("https://example.invalid/x"), "TypeError", "zorvik: external request blocked by policy: https://example.invalid/x");
    await rejects(fetch("//example.invalid/x"), "TypeError", "zorvik: external request blocked by policy: //example.invalid/x");
    eq(builtinCalls.length, 0);
  });
  test("main", "the app origin is local", async function () {
    var r = await (await fetch("zorvik://app/api/echo")).json();
    eq(r.url, "/api/echo");
    eq(last("req").url, "/api/echo");
    await fetch("assets:x.css");
    eq(last("req").url, "assets:x.css", "inline transport carries assets over the bridge");
  });
  test("main", "no body for HEAD and 204", async function () {
    eq((await fetch("/api/none")).body, null, "204");
    var head = await fetch("/api/echo", { method: "HEAD" });
    eq([head.status, head.body], [200, null], "HEAD");
  });
  test("main", "a page time-out posts an abort", async function () {
    await rejects(fetch("/api/never", { zorvikTimeout: 50 }), "TimeoutError", "zorvik: request timed out after 50 ms");
    var a = last("abort");
    eq([a.id, a.gen, a.reason], [last("req").id, 1, "timeout"]);
    eq(zorvik.pendingCount(), 0, "nothing pending");
  });
  test("main", "zorvikTimeout 0 sets no timer", async function () {
    var ctl = new AbortController();
    var p = fetch("/api/never", { zorvikTimeout: 0, signal: ctl.signal });
    await wait(1500); /* longer than the default time-out */
    eq(zorvik.pendingCount(), 1, "still pending");
    eq(last("req").timeoutMs, 0);
    ctl.abort(new Error("stop"));
    await p.then(function () { throw new Error("resolved"); }, function (e) { eq(e.message, "stop"); });
    var a = last("abort");
    eq([a.id, a.reason], [last("req").id, undefined]);
  });
  test("main", "an aborted signal", async function () {
    var ctl = new AbortController();
    ctl.abort();
    var n = posted.length;
    await rejects(fetch("/api/echo", { signal: ctl.signal }), "AbortError", "signal is aborted without reason");
    eq(posted.length, n, "nothing posted");
  });
  test("main", "streamed answers", async function () {
    var r = await fetch("/api/stream", { zorvikTimeout: 30 });
    /* Read by hand: a headless browser's virtual time stands still while a
     * body is read through the loader (as text() does). */
    var reader = r.body.getReader(), text = "";
    for (var part = await reader.read(); !part.done; part = await reader.read()) {
      text += new TextDecoder().decode(part.value);
    }
    eq(text, "abcd");
    eq(zorvik.pendingCount(), 0);
  });
  test("main", "cancelling a stream's reader posts an abort", async function () {
    var r = await fetch("/api/streamnever");
    var reader = r.body.getReader();
    eq(new TextDecoder().decode((await reader.read()).value), "x");
    await reader.cancel();
    eq(last("abort").id, last("req").id);
    eq(zorvik.pendingCount(), 0);
  });
  test("main", "answers of another generation are dropped", async function () {
    var before = zorvik.stats().staleDropped;
    await rejects(fetch("/api/stale", { zorvikTimeout: 50 }), "TimeoutError", "zorvik: request timed out after 50 ms");
    eq(zorvik.stats().staleDropped, before + 1);
  });
  test("main", "host errors", async function () {
    await rejects(fetch("/api/protocol"), "TypeError", "zorvik bridge protocol: duplicate request id");
    await rejects(fetch("/api/timeout"), "TimeoutError", "zorvik: request timed out");
  });
  test("main", "calls of application routes", async function () {
    eq(await zorvik.call("sum", { a: 1, b: 2 }), { sum: 3 });
    eq(last("req").method, "POST");
    eq(last("req").headers, { "content-type": "application/json" });
    var err = await zorvik.call("bad").then(function () { return null; }, function (e) { return e; });
    eq([err.message, err.status], ["bad: HTTP 409: conflict", 409]);
  });
  test("main", "XMLHttpRequest over the bridge", async function () {
    var x = new XMLHttpRequest();
    var seen = [];
    x.onreadystatechange = function () { seen.push("rs" + x.readyState); };
    ["loadstart", "progress", "load", "loadend"].forEach(function (t) { x.addEventListener(t, function () { seen.push(t); }); });
    x.open("get", "/api/echo?q=1");
    x.setRequestHeader("X-A", "1");
    x.setRequestHeader("x-a", "2");
    x.responseType = "json";
    var done = new Promise(function (r) { x.onloadend = r; });
    x.send();
    await done;
    eq(x.status, 200);
    eq(x.response.headers, { "x-a": "1, 2" });
    eq(x.responseURL, "/api/echo?q=1");
    eq(x.getResponseHeader("X-Two"), "a, b");
    eq(x.getAllResponseHeaders(), "content-type: application/json\r\nx-two: a, b\r\n");
    eq(seen, ["rs1", "loadstart", "rs2", "rs3", "progress", "rs4", "load", "loadend"]);
    eq([XMLHttpRequest.DONE, x.LOADING], [4, 3]);
  });
  test("main", "a reopened XMLHttpRequest forgets its first request", async function () {
    var x = new XMLHttpRequest();
    var urls = [];
    x.onload = function () { urls.push(JSON.parse(x.responseText).url); };
    x.open("GET", "/api/echo?first");
    x.send();
    x.open("GET", "/api/echo?second");
    var done = new Promise(function (r) { x.onloadend = r; });
    x.send();
    await done;
    await wait(50);
    eq(urls, ["/api/echo?second"]);
  });
  test("main", "XMLHttpRequest refusals", async function () {
    var x = new XMLHttpRequest();
    try { x.open("GET", "/api/echo", false); throw new Error("no throw"); } catch (e) { eq(e.name, "InvalidAccessError"); }
    x.open("GET", "/api/echo");
    x.send();
    try { x.send(); throw new Error("no throw"); } catch (e) { eq([e.name, e.message], ["InvalidStateError", "send: invalid state"]); }
    var ended = new Promise(function (r) { x.onloadend = r; });
    var events = [];
    x.onabort = function () { events.push("abort" + x.readyState); };
    x.abort();
    await ended;
    eq([events, x.readyState], [["abort4"], 0]);
    var ext = new XMLHttpRequest();
    ext.open("GET", "https://example.invalid/");
    var failed = new Promise(function (r) { ext.onerror = r; });
    ext.send();
    await failed;
    eq([ext.status, ext.readyState], [0, 4]);
  });
  test("main", "a timed-out XMLHttpRequest", async function () {
    var x = new XMLHttpRequest();
    x.open("GET", "/api/never");
    x.timeout = 30;
    var got = new Promise(function (r) { x.ontimeout = function () { r("timeout"); }; });
    x.send();
    eq(await got, "timeout");
  });

  test("nobinding", "without the native binding every call fails", async function () {
    var msg = "zorvik bridge: hello failed: native binding __zorvik_post missing";
    await rejects(zorvik.ready, "Error", msg);
    await rejects(fetch("/api/echo"), "Error", msg);
  });
  test("wrongnonce", "a ready of another document is ignored", async function () {
    await rejects(zorvik.ready, "Error", "zorvik bridge: handshake timed out");
  });
  test("version", "another protocol version is refused", async function () {
    eq(posted[0].v, 2);
    await rejects(zorvik.ready, "Error", "zorvik bridge: unsupported bridge protocol 2 (host speaks 1)");
  });
  test("passthrough", "external requests go to the built-in fetch", async function () {
    eq(await (await fetch("https://example.invalid/x")).text(), "builtin");
    eq(builtinCalls, ["https://example.invalid/x"]);
  });
  test("native", "the native transport loads assets through the web view", async function () {
    eq(zorvik.transport, "native");
    await fetch("assets:img/a.png");
    await fetch("/assets/b.css");
    var n = posted.length;
    await fetch("/api/echo");
    eq(posted.length, n + 1, "a route goes over the bridge");
    await fetch("/api/echo", { zorvikTransport: "native" });
    await zorvik.bridgeFetch("/assets/c.js");
    eq(last("req").url, "/assets/c.js");
    eq(builtinCalls, ["/assets/img/a.png", "/assets/b.css", "/api/echo"]);
  });
  test("console", "console lines are forwarded", async function () {
    console.log("a", 1);
    console.warn("w");
    eq(posted.filter(function (m) { return m.t === "log"; }).map(function (m) { return [m.level, m.msg]; }),
       [["log", "a 1"], ["warn", "w"]]);
    eq(typeof zorvik._post, "function", "_post with selftest");
  });

  window.runCases = async function (frame) {
    var results = {};
    for (var i = 0; i < cases.length; i++) {
      var c = cases[i];
      if (c.frame !== frame) continue;
      try {
        await c.fn();
        results[c.name] = "ok";
      } catch (e) {
        results[c.name] = String((e && e.stack) || e);
      }
    }
    parent.report(frame, results);
  };
})();
