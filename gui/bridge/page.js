/* The page side of the page bridge, protocol version 1. It runs first in
 * every document of the installer window and routes the page's page-local
 * fetch and XMLHttpRequest calls to the program: as bridge messages through
 * window.__zorvik_post, answered through window.__zorvik_recv, or (for
 * assets in the native transport) through the web view's own loader and the
 * app's URL scheme. There is no network listener. */
(function () {
  "use strict";
  if (window.zorvik && window.zorvik.__installed === true) return;
  window.__zorvik_install_count = (window.__zorvik_install_count || 0) + 1;

  var PROTOCOL = 1;
  var config = window.__zorvik_config || {};
  var nativeTransport = config.transport === "native";
  var builtinFetch = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  var BuiltinXHR = window.XMLHttpRequest || null;
  var nonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var generation = 0;
  var counter = 0;
  var pending = new Map();
  var staleDropped = 0;
  var requests = 0;

  function post(msg) {
    try {
      if (typeof window.__zorvik_post !== "function") {
        return Promise.reject(new Error("native binding __zorvik_post missing"));
      }
      return Promise.resolve(window.__zorvik_post(msg));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  /* Base64 of bytes and back, in pieces so long bodies fit the call stack. */
  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  function fromBase64(text) {
    var raw = atob(text || "");
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  /* The handshake: "hello" with this document's nonce, answered by "ready". */
  var settleReady;
  var ready = new Promise(function (resolve, reject) {
    var done = false;
    var timer = setTimeout(function () {
      settleReady(new Error("zorvik bridge: handshake timed out"));
    }, config.handshakeTimeoutMs || 5000);
    settleReady = function (err, value) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (err) reject(err);
      else resolve(value);
    };
  });
  ready.catch(function () {}); /* a failed handshake fails every call instead */
  post({ t: "hello", v: config.protocolOverride || PROTOCOL, nonce: nonce }).catch(function (e) {
    settleReady(new Error("zorvik bridge: hello failed: " + ((e && e.message) || e)));
  });

  function onReady(msg) {
    if (msg.nonce !== nonce) return;
    if (msg.error) {
      settleReady(new Error("zorvik bridge: " + msg.error));
      return;
    }
    generation = msg.gen;
    settleReady(null, { generation: msg.gen, session: msg.session, protocol: PROTOCOL });
  }

  function hostError(msg) {
    if (msg.code === "timeout") return new DOMException("zorvik: " + msg.message, "TimeoutError");
    if (msg.code === "abort") return new DOMException("zorvik: " + msg.message, "AbortError");
    return new TypeError("zorvik bridge " + msg.code + ": " + msg.message);
  }

  window.__zorvik_recv = function (msg) {
    if (!msg || typeof msg !== "object") return;
    if (msg.t === "ready") return onReady(msg);
    if (msg.t !== "res" && msg.t !== "err" && msg.t !== "chunk" && msg.t !== "end") return;
    var c = pending.get(msg.id);
    if (!c || msg.gen !== generation) {
      staleDropped++;
      return;
    }
    if (msg.t === "res" && !msg.stream) {
      c.resolve({
        status: msg.status,
        statusText: msg.statusText || "",
        headers: msg.headers || {},
        body: fromBase64(msg.body),
      });
    } else if (msg.t === "res") {
      c.startStream(msg);
    } else if (msg.t === "chunk") {
      if (c.controller) c.controller.enqueue(fromBase64(msg.data));
    } else if (msg.t === "end") {
      c.finish();
    } else {
      c.fail(hostError(msg));
    }
  };

  function abortError(signal) {
    if (signal && signal.reason !== undefined) return signal.reason;
    return new DOMException("The operation was aborted.", "AbortError");
  }

  /* One bridge call; resolves with {status, statusText, headers, body} where
   * body is bytes, or a ReadableStream with streaming true. */
  function call(method, url, headers, body, signal, timeout) {
    return ready.then(function () {
      if (signal && signal.aborted) throw abortError(signal);
      var id = String(++counter);
      var gen = generation;
      requests++;
      return new Promise(function (resolve, reject) {
        var c = { controller: null, settled: false, timer: null };
        pending.set(id, c);
        function cleanup() {
          pending.delete(id);
          if (c.timer) clearTimeout(c.timer);
          c.timer = null;
          if (signal) signal.removeEventListener("abort", onAbort);
        }
        c.resolve = function (value) {
          if (c.settled) return;
          c.settled = true;
          cleanup();
          resolve(value);
        };
        c.fail = function (err) {
          if (c.controller) {
            cleanup();
            try {
              c.controller.error(err);
            } catch (e) {}
            c.controller = null;
            return;
          }
          if (c.settled) return;
          c.settled = true;
          cleanup();
          reject(err);
        };
        c.finish = function () {
          cleanup();
          if (c.controller) c.controller.close();
          c.controller = null;
        };
        c.startStream = function (msg) {
          if (c.timer) clearTimeout(c.timer);
          c.timer = null;
          var stream = new ReadableStream({
            start: function (controller) {
              c.controller = controller;
            },
            cancel: function () {
              if (pending.get(id) !== c) return;
              c.controller = null;
              cleanup();
              post({ t: "abort", id: id, gen: gen }).catch(function () {});
            },
          });
          c.settled = true;
          resolve({
            status: msg.status,
            statusText: msg.statusText || "",
            headers: msg.headers || {},
            body: stream,
            streaming: true,
          });
        };
        function onAbort() {
          c.fail(abortError(signal));
          post({ t: "abort", id: id, gen: gen }).catch(function () {});
        }
        if (signal) signal.addEventListener("abort", onAbort);
        var ms = timeout !== null && timeout !== undefined ? timeout : config.defaultTimeoutMs || 30000;
        if (ms > 0) {
          c.timer = setTimeout(function () {
            c.fail(new DOMException("zorvik: request timed out after " + ms + " ms", "TimeoutError"));
            post({ t: "abort", id: id, gen: gen, reason: "timeout" }).catch(function () {});
          }, ms);
        }
        post({
          t: "req",
          id: id,
          gen: gen,
          method: method,
          url: url,
          headers: headers,
          body: body ? toBase64(body) : null,
          timeoutMs: ms,
        }).catch(function (e) {
          c.fail(new TypeError("zorvik bridge: transport failed: " + ((e && e.message) || e)));
        });
      });
    });
  }

  /* The local form of a URL's raw text, or null for an external URL. */
  function localURL(url) {
    if (typeof url !== "string") return null;
    if (url.indexOf("assets:") === 0) return url;
    if (config.origin && url.indexOf(config.origin + "/") === 0) return url.slice(config.origin.length);
    if (url.charAt(0) === "/" && url.charAt(1) !== "/") return url;
    return null;
  }
  function isAsset(url) {
    return url.indexOf("assets:") === 0 || url.indexOf("/assets/") === 0;
  }
  function nativeURL(url) {
    return url.indexOf("assets:") === 0 ? "/assets/" + url.slice(7) : url;
  }
  function blocked(url) {
    return new TypeError("zorvik: external request blocked by policy: " + url);
  }

  var encoder = new TextEncoder();

  /* A body as bytes, adding its content type to headers when they have none. */
  function bodyBytes(body, headers) {
    function type(t) {
      if (t && !("content-type" in headers)) headers["content-type"] = t;
    }
    if (body === undefined || body === null) return Promise.resolve(null);
    if (typeof body === "string") {
      type("text/plain;charset=UTF-8");
      return Promise.resolve(encoder.encode(body));
    }
    if (typeof URLSearchParams !== "undefined" && body instanceof URLSearchParams) {
      type("application/x-www-form-urlencoded;charset=UTF-8");
      return Promise.resolve(encoder.encode(body.toString()));
    }
    if (body instanceof ArrayBuffer) return Promise.resolve(new Uint8Array(body.slice(0)));
    if (ArrayBuffer.isView(body)) {
      return Promise.resolve(new Uint8Array(body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength)));
    }
    if (typeof Blob !== "undefined" && body instanceof Blob) {
      type(body.type);
      return body.arrayBuffer().then(function (b) {
        return new Uint8Array(b);
      });
    }
    if (typeof FormData !== "undefined" && body instanceof FormData) {
      /* The browser's own multipart form, with its boundary. */
      var r = new Response(body);
      headers["content-type"] = r.headers.get("content-type");
      return r.arrayBuffer().then(function (b) {
        return new Uint8Array(b);
      });
    }
    if (typeof ReadableStream !== "undefined" && body instanceof ReadableStream) {
      return Promise.reject(new TypeError("zorvik: streaming request bodies are not supported (AP1 limit)"));
    }
    type("text/plain;charset=UTF-8");
    return Promise.resolve(encoder.encode(String(body)));
  }

  function inputURL(input) {
    if (typeof input === "string") return input;
    if (typeof URL !== "undefined" && input instanceof URL) return input.href;
    return input && input.url;
  }

  function plainHeaders(h) {
    var out = {};
    if (!h) return out;
    new Headers(h).forEach(function (value, name) {
      out[name.toLowerCase()] = value;
    });
    return out;
  }

  function bridgeFetch(input, init) {
    init = init || {};
    var raw = inputURL(input);
    var url = localURL(raw);
    if (url === null) {
      if (config.external === "passthrough" && builtinFetch) return builtinFetch(input, init);
      return Promise.reject(blocked(raw));
    }
    var method = (init.method || "GET").toUpperCase();
    var headers = plainHeaders(init.headers);
    if ((method === "GET" || method === "HEAD") && init.body !== undefined && init.body !== null) {
      return Promise.reject(new TypeError("zorvik: " + method + " request cannot have a body"));
    }
    return bodyBytes(init.body, headers)
      .then(function (bytes) {
        return call(method, url, headers, bytes, init.signal, init.zorvikTimeout);
      })
      .then(function (r) {
        var none = method === "HEAD" || r.status === 204 || r.status === 205 || r.status === 304;
        return new Response(none ? null : r.body, { status: r.status, statusText: r.statusText, headers: r.headers });
      });
  }

  function nativeFetch(input, init) {
    init = init || {};
    var raw = inputURL(input);
    var url = localURL(raw);
    if (url === null) return bridgeFetch(input, init);
    var route = init.zorvikTransport || (isAsset(url) ? "native" : "bridge");
    if (route === "bridge") return bridgeFetch(input, init);
    var target = typeof input === "string" || (typeof URL !== "undefined" && input instanceof URL) ? nativeURL(url) : input;
    var body = init.body;
    if ((typeof Blob !== "undefined" && body instanceof Blob) || (typeof FormData !== "undefined" && body instanceof FormData)) {
      /* The web view hands such bodies to a URL scheme handler empty. */
      var headers = plainHeaders(init.headers);
      return bodyBytes(body, headers).then(function (bytes) {
        return builtinFetch(target, Object.assign({}, init, { body: bytes, headers: headers }));
      });
    }
    return builtinFetch(target, init);
  }

  /* XMLHttpRequest over the bridge. */
  var EVENTS = ["readystatechange", "loadstart", "progress", "load", "error", "abort", "timeout", "loadend"];

  function ZXHR() {
    this._target = new EventTarget();
    this.upload = new EventTarget();
    this.readyState = 0;
    this.status = 0;
    this.statusText = "";
    this.response = null;
    this.responseText = "";
    this.responseType = "";
    this.responseURL = "";
    this.timeout = 0;
    this.withCredentials = false;
    this._token = 0;
    this._sent = false;
    this._headers = {};
    this._resHeaders = {};
    this._mime = null;
    this._abort = null;
    this._inner = null;
  }
  ["UNSENT", "OPENED", "HEADERS_RECEIVED", "LOADING", "DONE"].forEach(function (name, i) {
    ZXHR[name] = i;
    ZXHR.prototype[name] = i;
  });
  EVENTS.forEach(function (type) {
    ZXHR.prototype["on" + type] = null;
  });
  ZXHR.prototype.addEventListener = function (type, fn, opts) {
    this._target.addEventListener(type, fn, opts);
  };
  ZXHR.prototype.removeEventListener = function (type, fn, opts) {
    this._target.removeEventListener(type, fn, opts);
  };
  ZXHR.prototype.dispatchEvent = function (ev) {
    return this._target.dispatchEvent(ev);
  };
  ZXHR.prototype._fire = function (type, loaded, total) {
    var ev =
      type === "readystatechange"
        ? new Event(type)
        : new ProgressEvent(type, { lengthComputable: total !== undefined, loaded: loaded || 0, total: total || 0 });
    var handler = this["on" + type];
    if (typeof handler === "function") {
      try {
        handler.call(this, ev);
      } catch (e) {
        setTimeout(function () {
          throw e;
        });
      }
    }
    this._target.dispatchEvent(ev);
  };
  ZXHR.prototype._state = function (s) {
    this.readyState = s;
    this._fire("readystatechange");
  };
  ZXHR.prototype._cancel = function () {
    this._token++;
    if (this._abort) this._abort.abort();
    this._abort = null;
    if (this._inner) this._inner.abort();
    this._inner = null;
  };
  ZXHR.prototype.open = function (method, url, async) {
    if (async === false) {
      throw new DOMException("zorvik: synchronous XMLHttpRequest is not supported", "InvalidAccessError");
    }
    this._cancel();
    this._method = String(method).toUpperCase();
    this._url = String(url);
    this._headers = {};
    this._resHeaders = {};
    this._sent = false;
    this.status = 0;
    this.statusText = "";
    this.response = null;
    this.responseText = "";
    this.responseURL = "";
    this._state(1);
  };
  ZXHR.prototype.setRequestHeader = function (name, value) {
    if (this.readyState !== 1 || this._sent) throw new DOMException("setRequestHeader: invalid state", "InvalidStateError");
    var key = String(name).toLowerCase();
    this._headers[key] = key in this._headers ? this._headers[key] + ", " + value : String(value);
  };
  ZXHR.prototype.overrideMimeType = function (type) {
    this._mime = type;
  };
  ZXHR.prototype.getResponseHeader = function (name) {
    var v = this._resHeaders[String(name).toLowerCase()];
    return v === undefined ? null : v;
  };
  ZXHR.prototype.getAllResponseHeaders = function () {
    var h = this._resHeaders;
    return Object.keys(h)
      .sort()
      .map(function (k) {
        return k + ": " + h[k] + "\r\n";
      })
      .join("");
  };
  ZXHR.prototype.abort = function () {
    var inFlight = this._sent && this.readyState !== 4;
    this._cancel();
    if (inFlight) {
      this._sent = false;
      this.status = 0;
      this._state(4);
      this._fire("abort");
      this._fire("loadend");
    }
    this.readyState = 0;
  };
  ZXHR.prototype._failed = function (type) {
    this.status = 0;
    this._state(4);
    this._fire(type);
    this._fire("loadend");
  };
  ZXHR.prototype.send = function (body) {
    if (this.readyState !== 1 || this._sent) throw new DOMException("send: invalid state", "InvalidStateError");
    this._sent = true;
    var self = this;
    var url = localURL(this._url);
    if (url === null && !(config.external === "passthrough" && BuiltinXHR)) {
      var token = this._token;
      console.warn(blocked(this._url).message);
      setTimeout(function () {
        if (token === self._token) self._failed("error");
      });
      return;
    }
    if (url === null || (nativeTransport && isAsset(url))) return this._sendBuiltin(url === null ? this._url : nativeURL(url), body);
    this._sendBridge(url, body);
  };
  ZXHR.prototype._sendBuiltin = function (url, body) {
    var self = this;
    var inner = new BuiltinXHR();
    this._inner = inner;
    inner.open(this._method, url);
    Object.keys(this._headers).forEach(function (k) {
      inner.setRequestHeader(k, self._headers[k]);
    });
    inner.responseType = this.responseType;
    inner.timeout = this.timeout;
    inner.withCredentials = this.withCredentials;
    EVENTS.forEach(function (type) {
      inner.addEventListener(type, function (ev) {
        if (self._inner !== inner) return;
        self.status = inner.status;
        self.statusText = inner.statusText;
        self.response = inner.response;
        self.responseURL = inner.responseURL;
        if (inner.responseType === "" || inner.responseType === "text") self.responseText = inner.responseText;
        self._resHeaders = {};
        (inner.getAllResponseHeaders() || "").split("\r\n").forEach(function (line) {
          var i = line.indexOf(":");
          if (i > 0) self._resHeaders[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
        });
        if (type === "readystatechange") {
          self.readyState = inner.readyState;
          self._fire(type);
        } else {
          self._fire(type, ev.loaded, ev.lengthComputable ? ev.total : undefined);
        }
      });
    });
    inner.send(body);
  };
  ZXHR.prototype._sendBridge = function (url, body) {
    var self = this;
    var token = this._token;
    var method = this._method;
    var headers = Object.assign({}, this._headers);
    var ctl = new AbortController();
    this._abort = ctl;
    this._fire("loadstart", 0);
    var withBody = method !== "GET" && method !== "HEAD" ? body : null;
    bodyBytes(withBody, headers)
      .then(function (bytes) {
        return call(method, url, headers, bytes, ctl.signal, self.timeout > 0 ? self.timeout : null);
      })
      .then(function (r) {
        if (!r.streaming) return r;
        return new Response(r.body).arrayBuffer().then(function (b) {
          r.body = new Uint8Array(b);
          return r;
        });
      })
      .then(
        function (r) {
          if (token !== self._token) return;
          self._abort = null;
          self.status = r.status;
          self.statusText = r.statusText;
          self._resHeaders = r.headers;
          self.responseURL = url;
          self._state(2);
          self._setResponse(r.body, r.headers["content-type"] || "");
          self._state(3);
          self._fire("progress", r.body.length, r.body.length);
          self._state(4);
          self._fire("load", r.body.length, r.body.length);
          self._fire("loadend", r.body.length, r.body.length);
        },
        function (err) {
          if (token !== self._token) return;
          self._abort = null;
          self._failed(err && err.name === "TimeoutError" ? "timeout" : err && err.name === "AbortError" ? "abort" : "error");
        }
      );
  };
  ZXHR.prototype._setResponse = function (bytes, contentType) {
    var type = (this._mime || contentType).split(";")[0].trim();
    var kind = this.responseType;
    if (kind === "arraybuffer") {
      this.response = bytes.slice().buffer;
    } else if (kind === "blob") {
      this.response = new Blob([bytes], { type: type });
    } else {
      var text = new TextDecoder().decode(bytes);
      if (kind === "json") {
        try {
          this.response = JSON.parse(text);
        } catch (e) {
          this.response = null;
        }
      } else if (kind === "document") {
        var xml = type === "text/xml" || type === "application/xml";
        this.response = new DOMParser().parseFromString(text, xml ? type : "text/html");
      } else {
        this.response = text;
        this.responseText = text;
      }
    }
  };

  /* Console lines and uncaught failures to the program, when asked. */
  if (config.forwardConsole) {
    ["log", "warn", "error"].forEach(function (level) {
      var own = console[level];
      console[level] = function () {
        var parts = [];
        for (var i = 0; i < arguments.length; i++) parts.push(String(arguments[i]));
        post({ t: "log", level: level, msg: parts.join(" ") }).catch(function () {});
        return own.apply(console, arguments);
      };
    });
    window.addEventListener("error", function (e) {
      post({ t: "log", level: "error", msg: "uncaught: " + e.message + " @" + e.filename + ":" + e.lineno }).catch(function () {});
    });
    window.addEventListener("unhandledrejection", function (e) {
      var r = e.reason;
      post({ t: "log", level: "error", msg: "unhandled rejection: " + ((r && r.stack) || r) }).catch(function () {});
    });
  }

  /* A JSON call of an application route. */
  function rpc(route, payload, options) {
    options = options || {};
    return bridgeFetch("/rpc/" + route, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(payload === undefined ? null : payload),
      signal: options.signal,
      zorvikTimeout: options.timeoutMs,
    }).then(function (res) {
      return res.text().then(function (text) {
        if (res.status < 200 || res.status > 299) {
          var err = new Error(route + ": HTTP " + res.status + ": " + text);
          err.status = res.status;
          throw err;
        }
        return text === "" ? null : JSON.parse(text);
      });
    });
  }

  var installedFetch = nativeTransport ? nativeFetch : bridgeFetch;
  window.fetch = installedFetch;
  window.XMLHttpRequest = ZXHR;
  window.zorvik = Object.freeze({
    __installed: true,
    protocol: PROTOCOL,
    config: config,
    transport: nativeTransport ? "native" : "inline",
    bridgeFetch: bridgeFetch,
    ready: ready,
    fetch: installedFetch,
    call: rpc,
    pendingCount: function () {
      return pending.size;
    },
    stats: function () {
      return { staleDropped: staleDropped, requests: requests, pending: pending.size, generation: generation };
    },
    _post: config.selftest ? post : undefined,
  });
})();
