/* A small stand-in of the program behind the native binding: it records
 * every posted message and answers like the bridge session would, by calling
 * window.__zorvik_recv later, as the program does. Behaviour per frame comes
 * from window.hostMode, set before this script runs. */
(function () {
  "use strict";
  var mode = window.hostMode || "";
  var gen = 0;
  var posted = (window.posted = []);
  function b64(text) {
    return btoa(String.fromCharCode.apply(null, new TextEncoder().encode(text)));
  }
  function send(msg) {
    setTimeout(function () {
      window.__zorvik_recv(msg);
    }, 0);
  }
  function res(m, status, body, headers) {
    send({ t: "res", id: m.id, gen: m.gen, status: status, statusText: status === 200 ? "OK" : "", headers: headers || {}, body: b64(body) });
  }
  var routes = {
    "/api/echo": function (m) {
      var body = m.body ? new TextDecoder().decode(Uint8Array.from(atob(m.body), function (c) { return c.charCodeAt(0); })) : null;
      res(m, 200, JSON.stringify({ method: m.method, url: m.url, headers: m.headers, body: body }), { "content-type": "application/json", "x-two": "a, b" });
    },
    "/api/none": function (m) { res(m, 204, ""); },
    "/api/never": function () {},
    "/api/stream": function (m) {
      send({ t: "res", id: m.id, gen: m.gen, status: 200, statusText: "OK", headers: {}, stream: true });
      /* Later than the call's time-out: it covers the head only. */
      setTimeout(function () {
        send({ t: "chunk", id: m.id, gen: m.gen, data: b64("ab") });
        send({ t: "chunk", id: m.id, gen: m.gen, data: b64("cd") });
        send({ t: "end", id: m.id, gen: m.gen });
      }, 100);
    },
    "/api/streamnever": function (m) {
      send({ t: "res", id: m.id, gen: m.gen, status: 200, statusText: "OK", headers: {}, stream: true });
      send({ t: "chunk", id: m.id, gen: m.gen, data: b64("x") });
    },
    "/api/stale": function (m) { send({ t: "res", id: m.id, gen: m.gen + 7, status: 200, body: "" }); },
    "/api/protocol": function (m) { send({ t: "err", id: m.id, gen: m.gen, code: "protocol", message: "duplicate request id" }); },
    "/api/timeout": function (m) { send({ t: "err", id: m.id, gen: m.gen, code: "timeout", message: "request timed out" }); },
    "/rpc/sum": function (m) {
      var p = JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(m.body), function (c) { return c.charCodeAt(0); })));
      res(m, 200, JSON.stringify({ sum: p.a + p.b }), { "content-type": "application/json" });
    },
    "/rpc/bad": function (m) { res(m, 409, "conflict"); },
  };
  window.__zorvik_post = function (m) {
    posted.push(JSON.parse(JSON.stringify(m)));
    if (m.t === "hello") {
      if (mode === "wrong-nonce") send({ t: "ready", v: 1, gen: 1, nonce: "someone-else", session: "s" });
      else if (m.v !== 1) send({ t: "ready", nonce: m.nonce, error: "unsupported bridge protocol " + m.v + " (host speaks 1)" });
      else send({ t: "ready", v: 1, gen: ++gen, nonce: m.nonce, session: "s1" });
    } else if (m.t === "req") {
      var path = m.url.split("?")[0];
      (routes[path] || function () { res(m, 404, "no route"); })(m);
    }
    return undefined;
  };
  if (mode === "no-binding") delete window.__zorvik_post;
  /* The built-in fetch, recording what reaches the web view's own loader. */
  window.builtinCalls = [];
  window.fetch = function (input) {
    window.builtinCalls.push(typeof input === "string" ? input : String(input.url || input));
    return Promise.resolve(new Response("builtin"));
  };
})();
