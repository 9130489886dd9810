// The page global `window.__TOVIK__`: how a page invokes a command and gets its promise. See
// docs/page-api.md. JSON calls travel through the "tovikIpc" script-message handler (one message
// each way, the quickest road); raw bodies travel as POSTs to "ipc://localhost/<command>", which
// carry bytes and headers as they are. Each road is the other's fallback when it is missing. A call
// with a long byte list (platform/wire/byte_lists.hpp) is POSTed packed: its JSON text without the
// list, then the list's bytes, which spares the page writing and the native side reading one number
// per byte (measured in bench/headless).
#include "platform/webview/bridge_script.hpp"

#include "platform/wire/byte_lists.hpp"

namespace tovik::webview {

// Builds the page global's script text by filling the placeholders of one template.
// `bridge_secret` becomes the key that every call carries, as the "Tovik-Invoke-Key" header on
// POSTs and as the `key` field of script messages. `trace` switches on the timing marks: a
// "Tovik-Trace" header, or a leading "trace" pair in the message text, holding when the call
// entered invoke and when it was handed over. The result depends only on these two arguments and
// on the wire constants, so equal inputs give equal text.
std::string make_bridge_script(std::string_view bridge_secret, bool trace) {
  // The script returns early when `__TOVIK__` already exists, so running it twice in a document
  // keeps the first copy. invoke picks two roads in order: packed POST then message when pack
  // succeeds; plain POST then message for byte payloads or when no handler exists; otherwise
  // message then POST. Only a non-Rejection error, such as a failed transport, moves on to the
  // second road, which always receives the unpacked args. A Rejection is the native side's answer
  // and is rethrown as its value. Example: with byte-list path ["data"] and 5000 bytes in
  // args.data, the head is {"data":null} (13 bytes), the body is 5013 bytes and the layout is "13
  // 0:5000".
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
  // Where commands take byte lists, and how long a list must be to travel as bytes.
  var BYTE_LISTS = @BYTE_LISTS@;
  var PACK_MIN = 4096;
  var hasOwn = Object.prototype.hasOwnProperty, isEnumerable = Object.prototype.propertyIsEnumerable;
  var ENCODER = new TextEncoder();
  function member(o, k) { return hasOwn.call(o, k) && isEnumerable.call(o, k); }
  function record(o) {
    return o !== null && typeof o === "object" && !Array.isArray(o) && !isBytes(o) && typeof o.toJSON !== "function";
  }
  // The call's packed body, or null. Only lists that JSON.stringify would write as they are (own
  // enumerable members, no toJSON on the way) and whose every element is a whole number 0-255 are
  // packed; anything else goes as JSON text, so its decoding and messages stay the JSON reader's.
  function pack(cmd, args) {
    try {
      var paths = hasOwn.call(BYTE_LISTS, cmd) ? BYTE_LISTS[cmd] : null;
      if (!paths || !record(args)) return null;
      var found = [];
      for (var p = 0; p < paths.length; p++) {
        var holder = args, path = paths[p], depth = 0;
        for (; depth < path.length - 1 && member(holder, path[depth]) && record(holder[path[depth]]); depth++) {
          holder = holder[path[depth]];
        }
        var key = path[path.length - 1];
        if (depth < path.length - 1 || !member(holder, key)) continue;
        var list = holder[key];
        if (Array.isArray(list) && list.length >= PACK_MIN && typeof list.toJSON !== "function") {
          found.push({ number: p, holder: holder, key: key, list: list, length: list.length });
        }
      }
      if (!found.length) return null;
      var placed = 0;
      var text = JSON.stringify(args, function (k, v) {
        for (var f = 0; f < found.length; f++) {
          if (this === found[f].holder && k === found[f].key && v === found[f].list) {
            placed++;
            return null;
          }
        }
        return v;
      });
      if (placed !== found.length) return null;  // a list reached twice, or not as read above
      var head = ENCODER.encode(text), size = head.length, layout = [head.length];
      for (var f = 0; f < found.length; f++) size += found[f].length;
      var body = new Uint8Array(size);
      body.set(head, 0);
      var at = head.length;
      for (var f = 0; f < found.length; f++) {
        var list = found[f].list, n = found[f].length;
        for (var i = 0; i < n; i++) {
          var v = list[i];
          if (v !== (v & 255)) return null;  // true for every number but a whole one 0-255
          body[at + i] = v;
        }
        at += n;
        layout.push(found[f].number + ":" + n);
      }
      return { body: body, layout: layout.join(" ") };
    } catch (e) {
      return null;  // the JSON road meets the same fault and answers it as ever
    }
  }
  function headersOf(headers) {
    var h = {};
    for (var k in headers) h[k] = String(headers[k]);
    return h;
  }
  function post(cmd, body, h, t0) {
    h["Tovik-Invoke-Key"] = KEY;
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
  function viaFetch(cmd, payload, headers, t0) {
    if (!FETCH) return Promise.reject(new Error("fetch unavailable"));
    var raw = isBytes(payload), h = headersOf(headers);
    h["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    return post(cmd, raw ? payload : JSON.stringify(payload === undefined ? {} : payload), h, t0);
  }
  function viaPacked(cmd, packed, headers, t0) {
    var h = headersOf(headers);
    h["Content-Type"] = "@PACKED_TYPE@";
    h["@LAYOUT_HEADER@"] = packed.layout;
    return post(cmd, packed.body, h, t0);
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
    var packed = FETCH && !isBytes(args) ? pack(cmd, args) : null;
    var roads = packed ? [viaPacked, viaMessage]
                       : isBytes(args) || !HAS_HANDLER ? [viaFetch, viaMessage] : [viaMessage, viaFetch];
    return roads[0](cmd, packed || args, headers, t0).catch(function (e) {
      if (e instanceof Rejection) throw e;
      return roads[1](cmd, args, headers, t0);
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
  // Each marker pairs with the text that replaces it. The secret is inserted as it stands between
  // the quotes of a script string literal. The trace flag becomes a bare `true` or `false`
  // literal. The byte-list table is the JSON text from wire::byte_list_arguments_json, so the
  // script can index it by command name to find the argument paths that may be packed. The packed
  // content type and layout header name come from the same wire constants that the native reader
  // uses for packed bodies.
  const std::pair<std::string, std::string> values[] = {
      {"@KEY@", std::string(bridge_secret)},
      {"@TRACE@", trace ? "true" : "false"},
      {"@BYTE_LISTS@", wire::byte_list_arguments_json()},
      {"@PACKED_TYPE@", std::string(wire::kPackedContentType)},
      {"@LAYOUT_HEADER@", std::string(wire::kPackedLayoutHeader)},
  };
  // Markers are replaced in the order listed, and only the first occurrence of each is replaced,
  // since the template holds each marker once. The template must keep every marker. If one were
  // missing, find would return npos and std::string::replace would throw std::out_of_range, so the
  // function would return no script.
  for (const auto& [marker, value] : values) s.replace(s.find(marker), marker.size(), value);
  return s;
}

}  // namespace tovik::webview
