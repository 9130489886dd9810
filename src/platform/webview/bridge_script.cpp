// The page global `window.__TOVIK__`: how a page invokes a command and gets its promise. See
// docs/page-api.md. JSON calls travel through the "tovikIpc" script-message handler (one message
// each way, the quickest road); raw bodies travel as POSTs to "ipc://localhost/<command>", which
// carry bytes and headers as they are. Each road is the other's fallback when it is missing.
#include "platform/webview/bridge_script.hpp"

namespace tovik::webview {

std::string make_bridge_script(std::string_view invoke_key, bool trace) {
  std::string s = R"JS((function () {
  if (window.__TOVIK__) return;
  var KEY = "@KEY@";
  // Timing marks (TOVIK_TRACE): when a call entered invoke and when it was handed over.
  var TRACE = @TRACE@;
  function stamp() { return performance.timeOrigin + performance.now(); }
  // Taken before any page script runs, so a page cannot swap it later.
  var FETCH = window.fetch && window.fetch.bind(window);
  var HAS_HANDLER = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovikIpc);
  var listeners = Object.create(null);
  var nextId = 1;
  function isBytes(p) { return p instanceof ArrayBuffer || ArrayBuffer.isView(p); }
  function toBase64(p) {
    var u8 = p instanceof ArrayBuffer ? new Uint8Array(p) : new Uint8Array(p.buffer, p.byteOffset, p.byteLength);
    var s = "";
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function Rejection(value) { this.value = value; }
  function viaFetch(cmd, payload, headers, t0) {
    var raw = isBytes(payload);
    var h = {};
    for (var k in headers) h[k] = String(headers[k]);
    h["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    h["Tovik-Invoke-Key"] = KEY;
    if (!FETCH) return Promise.reject(new Error("fetch unavailable"));
    var body = raw ? payload : JSON.stringify(payload === undefined ? {} : payload);
    if (TRACE) h["Tovik-Trace"] = t0 + " " + stamp();
    return FETCH("ipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST", headers: h, body: body
    }).then(function (r) {
      var status = r.headers.get("Tovik-Ipc-Status");
      return r.text().then(function (t) {
        var v = t.length ? JSON.parse(t) : null;
        if (status === "ok") return v;
        throw new Rejection(v);
      });
    });
  }
  function viaMessage(cmd, payload, headers, t0) {
    var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovikIpc;
    if (!mh) return Promise.reject(new Rejection("command bridge unavailable"));
    var msg = { cmd: cmd, key: KEY, headers: headers, opened: window.opener !== null && window.opener !== undefined };
    if (isBytes(payload)) msg.raw = toBase64(payload); else msg.json = payload === undefined ? {} : payload;
    var text = JSON.stringify(msg);
    if (TRACE) text = '{"trace":[' + t0 + "," + stamp() + "]," + text.slice(1);
    return mh.postMessage(text).then(function (reply) {
      var r = typeof reply === "string" ? JSON.parse(reply) : reply;
      if (r && r.ok) return r.value;
      throw new Rejection(r ? r.error : "no answer");
    });
  }
  function invoke(cmd, args, options) {
    var headers = (options && options.headers) || {};
    var t0 = TRACE ? stamp() : 0;
    var first = isBytes(args) || !HAS_HANDLER ? viaFetch : viaMessage;
    var second = first === viaFetch ? viaMessage : viaFetch;
    return first(cmd, args, headers, t0).catch(function (e) {
      if (e instanceof Rejection) throw e;
      return second(cmd, args, headers, t0);
    }).catch(function (e) {
      if (e instanceof Rejection) throw e.value;
      throw "command bridge unavailable: " + (e && e.message ? e.message : String(e));
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    (listeners[event] = listeners[event] || {})[id] = handler;
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function () {
        if (listeners[event]) delete listeners[event][id];
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    });
  }
  function dispatch(event, payload, source) {
    var hs = listeners[event];
    if (!hs) return;
    Object.keys(hs).forEach(function (id) {
      try { hs[id]({ event: event, id: Number(id), payload: payload, source: source }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, "__TOVIK__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      emit: function (event, payload) { return invoke("plugin:event|emit", { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload });
      },
      __dispatch: dispatch
    }),
    configurable: false, writable: false
  });
})();
)JS";
  const std::string marker = "@KEY@";
  s.replace(s.find(marker), marker.size(), std::string(invoke_key));
  const std::string trace_marker = "@TRACE@";
  s.replace(s.find(trace_marker), trace_marker.size(), trace ? "true" : "false");
  return s;
}

}  // namespace tovik::webview
