// The bridge end to end: real WebKitGTK windows under Xvfb, the page global, the command authority.
#include <gtest/gtest.h>

#include "support/run_app.hpp"

#include <atomic>
#include <thread>

#include "context/context.hpp"
#include "context/permissions/authority.hpp"
#include "integration/webview/loopback_server.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/extensions.hpp"

using namespace tovik;
using namespace tovik::webview;
using nlohmann::json;

namespace {

// Calls a few commands and puts every outcome into the title.
const char* kPage = R"HTML(<!doctype html><html><head><title>start</title></head><body><script>
async function run() {
  const out = {};
  const t = async (k, p) => { try { out[k] = {ok: await p}; } catch (e) { out[k] = {err: String(e)}; } };
  await t("echo", __TOVIK__.invoke("echo", {a: 1, s: "x\u00e9"}));
  await t("version", __TOVIK__.invoke("plugin:app|version"));
  await t("open", __TOVIK__.invoke("plugin:dialog|open", {}));
  await t("raw", __TOVIK__.invoke("raw_echo", new Uint8Array([1, 2, 3, 255]), {headers: {"x-file": "f.bin"}}));
  await t("unknown", __TOVIK__.invoke("nope"));
  await t("unregistered", __TOVIK__.invoke("plugin:updater|check"));
  await t("late", __TOVIK__.invoke("late"));
  await t("dropped", __TOVIK__.invoke("dropped"));
  await t("badargs", __TOVIK__.invoke("plugin:webview|set_webview_zoom", {value: "big"}));
  await t("bytes", __TOVIK__.invoke("cli_write", {bytes: Array.from(new Uint8Array(5000).fill(9))}));
  document.title = "done:" + JSON.stringify(out);
}
run();
</script></body></html>)HTML";

// results comes from the done: title or the report command. router_labels records the window label
// of every call that reached the router, in order, so an empty list means the authority turned
// everything away first.
struct Outcome {
  json results;
  std::vector<std::string> router_labels;
};

// What a byte-list argument came as: {packed, size, head, tail} (packed: the bridge carried it as
// bytes), or the decoder's message.
Result<wire::ordered_json> byte_list_report(wire::Call& call, const json& where) {
  // where is the bytes argument as it arrived, read by the caller before take_bytes; a binary
  // value means the bridge carried the list packed. take_bytes gives either the bytes or the
  // decoder's message, which is passed on unchanged.
  const bool packed = where.is_binary();
  auto bytes = call.take_bytes("bytes");
  if (!bytes) return std::move(bytes).take_error();
  const std::vector<std::uint8_t>& b = *bytes;
  // head holds up to the first five bytes and tail up to the last two, and the min bounds keep
  // both slices inside short lists: for [1, 2, 3, 255], head is all four and tail is [3, 255],
  // while an empty list gives both empty.
  wire::ordered_json head = std::vector<int>(b.begin(), b.begin() + std::min<std::size_t>(5, b.size()));
  wire::ordered_json tail = std::vector<int>(b.end() - std::min<std::size_t>(2, b.size()), b.end());
  return wire::ordered_json{{"packed", packed}, {"size", b.size()}, {"head", head}, {"tail", tail}};
}

// Runs kPage, or another page, in one window with the given label and URL under the main
// authority. The router logs each caller's label and serves the test commands. The function
// returns once a done: title or a report call exits the app, or the 90 second limit is reached.
Outcome run_page(const std::string& label, const std::string& url, const char* page = kPage) {
  Outcome out;
  App::Options o;
  o.assets = [page](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return std::string(page);
    return std::nullopt;
  };
  o.authority = std::make_shared<permissions::CommandAuthority>(permissions::build_main_authority());
  auto app = App::create(std::move(o));
  if (!app) {
    ADD_FAILURE() << app.error();
    return out;
  }
  App& a = **app;
  extensions::register_core(a, {"Tovik", "1.1.0", "app.tovik.Desktop"});
  // Returning true means the router took the call. False leaves it unhandled, which the page sees
  // as "Command … not found", as the unknown step shows.
  a.set_router([&](const std::string& l, const std::string&, wire::Call call, Responder r) {
    out.router_labels.push_back(l);
    // The label check comes before any name, so a window other than main gets this message even
    // for commands the router knows.
    if (l != "main") {
      r.reject("Application commands belong to the main window");
      return true;
    }
    if (call.command == "echo") {
      r.resolve(wire::ordered_json{{"got", std::get<json>(call.payload)}});
      return true;
    }
    if (call.command == "raw_echo") {
      // raw_body holds the Uint8Array sent as the body. The page sent x-file and this asks for
      // X-File, so the expected f.bin shows the header is found regardless of case.
      const std::string* body = call.raw_body();
      wire::ordered_json bytes = wire::ordered_json::array();
      for (unsigned char c : *body) bytes.push_back(c);
      r.resolve(wire::ordered_json{{"bytes", bytes}, {"file", call.header("X-File").value_or("")}});
      return true;
    }
    if (call.command == "late") {
      // Settled from another thread, twice: only the first counts.
      std::thread([r] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.resolve("first");
        r.resolve("second");
      }).detach();
      return true;
    }
    if (call.command == "dropped") return true;  // the responder dies unanswered
    if (call.command == "cli_write") {
      // A copy of the bytes argument, or null when it is missing, kept so byte_list_report can
      // tell packed from plain.
      const json where = std::get<json>(call.payload).value("bytes", json());
      r.settle(byte_list_report(call, where));
      return true;
    }
    if (call.command == "remote_fetch") {
      // The body sits two levels down; the test expects it to be packed there as well.
      const json& body = std::get<json>(call.payload)["request"]["body"];
      r.resolve(wire::ordered_json{{"packed", body.is_binary()}, {"size", wire::as_bytes(body)->size()}});
      return true;
    }
    if (call.command == "report") {  // for reports too long for a title
      out.results = std::get<json>(call.payload);
      r.resolve(nullptr);
      a.exit(0);
      return true;
    }
    if (call.command == "echo_list") {
      // The test expects a plain array of 5000 here, not packed bytes, for this command.
      const json& list = std::get<json>(call.payload)["bytes"];
      r.resolve(wire::ordered_json{{"array", list.is_array()}, {"size", list.size()}});
      return true;
    }
    return false;
  });
  WindowOptions w;
  w.label = label;
  w.url = url;
  w.on_title = [&](const std::string& title) {
    // Prefix test: rfind from position 0 matches only at the start. A title that is not valid JSON
    // after done: parses to a discarded value, which the tests' is_object checks then reject.
    if (title.rfind("done:", 0) == 0) {
      out.results = json::parse(title.substr(5), nullptr, false);
      a.exit(0);
    }
  };
  EXPECT_TRUE(a.create_window(std::move(w)).ok());
  a.post([] {});
  EXPECT_EQ(run_app_with_limit(a, std::chrono::seconds(90)), 0);
  return out;
}

}  // namespace

// The main label on the app scheme: own commands reach the router, granted built-ins run, and the
// rest fail with the messages below.
TEST(Bridge, MainWindowOnTheAppScheme) {
  auto out = run_page("main", "index.html");
  const json& r = out.results;
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["echo"]["ok"], json::parse(R"({"got":{"a":1,"s":"xé"}})"));
  EXPECT_EQ(r["version"]["ok"], "1.1.0");
  // Refused by the authority even though the window is main.
  EXPECT_EQ(r["open"]["err"], "plugin:dialog|open not allowed");
  EXPECT_EQ(r["raw"]["ok"], json::parse(R"({"bytes":[1,2,3,255],"file":"f.bin"})"));
  // An unknown name and a plugin command that was never registered end the same way when no
  // handler takes them.
  EXPECT_EQ(r["unknown"]["err"], "Command nope not found");
  EXPECT_EQ(r["unregistered"]["err"], "Command plugin:updater|check not found");
  EXPECT_EQ(r["late"]["ok"], "first");
  // The responder for dropped is destroyed without settling, and the page still gets an answer.
  EXPECT_EQ(r["dropped"]["err"], "command ended without an answer");
  EXPECT_EQ(r["badargs"]["err"], "invalid args `value` for command `plugin:webview|set_webview_zoom`: invalid type: "
                                  "string \"big\", expected f64");
  // 5000 nines arrive packed: size 5000, head five nines, tail two.
  EXPECT_EQ(r["bytes"]["ok"], json::parse(R"({"packed":true,"size":5000,"head":[9,9,9,9,9],"tail":[9,9]})"));
}

// Any label other than main: built-ins are refused by the authority, and application commands by
// the router's label check.
TEST(Bridge, OtherLabelGetsNoGrant) {
  auto out = run_page("side", "index.html");
  const json& r = out.results;
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["version"]["err"], "plugin:app|version not allowed");
  EXPECT_EQ(r["echo"]["err"], "Application commands belong to the main window");
  EXPECT_EQ(r["bytes"]["err"], "Application commands belong to the main window");
}

// The same page, served from a loopback HTTP server into main: each call is refused by name, and
// none reaches the router.
TEST(Bridge, RemotePageInTheMainWindowIsRefused) {
  LoopbackServer server;
  server.set("/", kPage);
  auto out = run_page("main", server.url("/"));
  const json& r = out.results;
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["echo"]["err"], "echo not allowed");
  EXPECT_EQ(r["version"]["err"], "plugin:app|version not allowed");
  EXPECT_EQ(r["raw"]["err"], "raw_echo not allowed");
  EXPECT_EQ(r["bytes"]["err"], "cli_write not allowed");
  EXPECT_TRUE(out.router_labels.empty());  // nothing reached the router
}

// Long byte lists travel packed only where that changes nothing the command sees: the same bytes,
// and for a list that is not all whole numbers 0-255 the JSON reader's own message.
const char* kByteListPage = R"HTML(<!doctype html><html><head><title>start</title></head><body><script>
const N = 5000;
const list = (...extra) => Array.from({length: N}, (_, i) => i % 251).concat(extra);
async function run() {
  const out = {};
  const t = async (k, p) => { try { out[k] = {ok: await p}; } catch (e) { out[k] = {err: String(e)}; } };
  const w = (bytes) => __TOVIK__.invoke("cli_write", {filename: "f", bytes});
  await t("long", w(list()));
  await t("short", w([1, 2, 3, 255]));
  await t("negzero", w(list(-0)));
  const bad = {e300: 300, e256: 256, eminus: -1, efrac: 1.5, estr: "a", enull: null, etrue: true, elist: [1]};
  for (const k in bad) await t(k, w(list(bad[k])));
  const holes = list(); holes.length = N + 1;
  await t("hole", w(holes));
  const custom = list(); custom.toJSON = () => [9, 8];
  await t("toJSON", w(custom));
  const boxed = list(); boxed[3] = new Number(7);
  await t("boxed", w(boxed));
  const same = list();
  await t("twice", __TOVIK__.invoke("cli_write", {bytes: same, again: {bytes: same}}));
  await t("nested", __TOVIK__.invoke("remote_fetch", {request: {method: "POST", body: list()}}));
  await t("notListed", __TOVIK__.invoke("echo_list", {bytes: list()}));
  await __TOVIK__.invoke("report", out);
}
run();
</script></body></html>)HTML";

// list() is i % 251 over 5000 entries, so it ends with 4998 % 251 = 229 and 4999 % 251 = 230. Long
// lists go packed and short ones plain, and -0 is taken as 0. Every bad element, packed or not,
// gets the decoder's own message, and a hole reads as null. A custom toJSON wins, and a boxed
// Number turns off packing but keeps the value 7.
TEST(Bridge, ByteListsKeepTheirMeaning) {
  auto out = run_page("main", "index.html", kByteListPage);
  const json& r = out.results;
  ASSERT_TRUE(r.is_object()) << r.dump();
  const auto ok = [](const char* text) { return json{{"ok", json::parse(text)}}; };
  EXPECT_EQ(r["long"], ok(R"({"packed":true,"size":5000,"head":[0,1,2,3,4],"tail":[229,230]})"));
  EXPECT_EQ(r["short"], ok(R"({"packed":false,"size":4,"head":[1,2,3,255],"tail":[3,255]})"));
  EXPECT_EQ(r["negzero"], ok(R"({"packed":true,"size":5001,"head":[0,1,2,3,4],"tail":[230,0]})"));
  const std::string prefix = "invalid args `bytes` for command `cli_write`: ";
  const std::pair<const char*, const char*> refused[] = {
      {"e300", "invalid value: integer `300`, expected u8"},
      {"e256", "invalid value: integer `256`, expected u8"},
      {"eminus", "invalid value: integer `-1`, expected u8"},
      {"efrac", "invalid type: floating point `1.5`, expected u8"},
      {"estr", "invalid type: string \"a\", expected u8"},
      {"enull", "invalid type: null, expected u8"},
      {"etrue", "invalid type: boolean `true`, expected u8"},
      {"elist", "invalid type: sequence, expected u8"},
      {"hole", "invalid type: null, expected u8"},
  };
  // The key is printed with any mismatch to show which case failed.
  for (const auto& [key, message] : refused) EXPECT_EQ(r[key], json({{"err", prefix + message}})) << key;
  EXPECT_EQ(r["toJSON"], ok(R"({"packed":false,"size":2,"head":[9,8],"tail":[9,8]})"));
  EXPECT_EQ(r["boxed"], ok(R"({"packed":false,"size":5000,"head":[0,1,2,7,4],"tail":[229,230]})"));
  // The same array placed twice in one argument object still decodes to 5000 bytes.
  EXPECT_EQ(r["twice"]["ok"]["size"], 5000);
  // A byte list nested inside request.body goes packed as well.
  EXPECT_EQ(r["nested"], ok(R"({"packed":true,"size":5000})"));
  EXPECT_EQ(r["notListed"], ok(R"({"array":true,"size":5000})"));
}

// serve_asset turns a request path into an asset key and a type. Empty and / give index.html, and
// a path without an extension gets .html. A trailing slash gets index.html, percent escapes are
// decoded, and a missing file falls back to index.html.
TEST(Assets, ServingRules) {
  std::map<std::string, std::string> table{{"/index.html", "<main>"}, {"/info/a.html", "A"}, {"/app.js", "js"},
                                           {"/dir/index.html", "D"}, {"/sp ace.txt", "S"}};
  AssetLookup lookup = [&](std::string_view p) -> std::optional<std::string> {
    auto it = table.find(std::string(p));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html;charset=utf-8"},
      {"/", "/index.html", "text/html;charset=utf-8"},
      {"/info/a", "/info/a.html", "text/html;charset=utf-8"},
      {"/app.js", "/app.js", "text/javascript;charset=utf-8"},
      {"/dir/", "/dir/index.html", "text/html;charset=utf-8"},
      {"/missing.png", "/index.html", "text/html;charset=utf-8"},  // the fallback carries its own type
      {"/sp%20ace.txt", "/sp ace.txt", "text/plain;charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto s = serve_asset(c.request, lookup);
    ASSERT_TRUE(s.has_value()) << c.request;
    EXPECT_EQ(s->key, c.key) << c.request;
    EXPECT_EQ(s->content_type, c.type) << c.request;
  }
  // Without index.html there is nothing to fall back to, so the missing file finds nothing.
  table.erase("/index.html");
  EXPECT_FALSE(serve_asset("/missing.png", lookup).has_value());
}

// The stand-in web application from the built-in asset table, in a window labelled `main`: its own
// bridge module reaches an own command and a built-in command and gets JSON back.
TEST(Bridge, StandInPageFromTheBuiltInAssets) {
  // The app's own context supplies both the asset table and the command authority.
  auto ctx = context::build_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  App::Options o;
  o.assets = [&](std::string_view path) -> std::optional<std::string> {
    auto bytes = ctx->assets.get(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  o.authority = ctx->command_authority.authority;
  auto app = App::create(std::move(o));
  ASSERT_TRUE(app.ok()) << app.error();
  App& a = **app;
  extensions::register_core(a, {"Tovik", "1.1.0", "app.tovik.Desktop"});
  json report;
  // Only echo and report are served; every other command returns false.
  a.set_router([&](const std::string&, const std::string&, wire::Call call, Responder r) {
    if (call.command == "echo") {
      r.resolve(wire::ordered_json{{"got", std::get<json>(call.payload)}});
    } else if (call.command == "report") {
      report = std::get<json>(call.payload);
      r.resolve(nullptr);
      a.exit(0);
    } else {
      return false;  // the page's own polling finds nothing here
    }
    return true;
  });
  bool asked = false;
  WindowOptions w;
  w.label = "main";
  w.on_title = [&](const std::string& title) {
    if (asked || title != "Tovik") return;
    asked = true;
    // Imports the page's bridge module and calls it three times: a granted built-in, an own
    // command, and a built-in the authority refuses. Then it reports.
    a.eval("main", R"JS(import("/_app/bridge.js").then(async (m) => {
      const out = {};
      try { out.version = await m.invoke("plugin:app|version"); } catch (e) { out.version = "error: " + e; }
      try { out.own = await m.invoke("echo", {x: [1, "two"]}); } catch (e) { out.own = "error: " + e; }
      try { out.refused = await m.invoke("plugin:process|exit", {}); } catch (e) { out.refused = "error: " + e; }
      await m.invoke("report", out);
    }))JS");
  };
  ASSERT_TRUE(a.create_window(std::move(w)).ok());
  EXPECT_EQ(run_app_with_limit(a, std::chrono::seconds(90)), 0);
  EXPECT_EQ(report["version"], "1.1.0");
  EXPECT_EQ(report["own"], json::parse(R"({"got":{"x":[1,"two"]}})"));
  EXPECT_EQ(report["refused"], "error: plugin:process|exit not allowed");
}

// A remote frame inside the main window's own page: it gets no page global, and what it posts to
// the bridge by hand (message channel or ipc scheme, with a guessed key) is refused.
TEST(Bridge, RemoteFrameInsideTheMainPageIsRefused) {
  LoopbackServer server;
  // The frame checks for the page global, then posts by hand: once through the tovikIpc message
  // handler with a made-up key, and once as a fetch to the ipc scheme.
  server.set("/frame", R"HTML(<!doctype html><script>
(async () => {
  const out = {global: typeof window.__TOVIK__};
  try {
    const r = await window.webkit.messageHandlers.tovikIpc.postMessage(
        JSON.stringify({cmd: "echo", key: "0123456789abcdef0123456789abcdef0123456789abcdef", json: {}}));
    out.message = JSON.parse(r);
  } catch (e) { out.message = "threw: " + e; }
  try {
    const r = await fetch("ipc://localhost/echo", {method: "POST", headers: {"Content-Type": "application/json"}, body: "{}"});
    out.fetch = {status: r.headers.get("Tovik-Ipc-Status"), body: await r.text()};
  } catch (e) { out.fetch = "threw: " + e; }
  parent.postMessage(out, "*");
})();
</script>)HTML");
  // The host page splices the server's frame URL into an iframe and forwards whatever the frame
  // posts back to report.
  const std::string page = R"HTML(<!doctype html><title>host</title><body><script>
window.addEventListener("message", e => __TOVIK__.invoke("report", e.data));
const f = document.createElement("iframe");
f.src = ")HTML" + server.url("/frame") + R"HTML(";
document.body.appendChild(f);
</script></body>)HTML";
  App::Options o;
  o.assets = [&](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return page;
    return std::nullopt;
  };
  o.authority = std::make_shared<permissions::CommandAuthority>(permissions::build_main_authority());
  auto app = App::create(std::move(o));
  ASSERT_TRUE(app.ok()) << app.error();
  App& a = **app;
  json report;
  // Counts echo calls that reach the router; the test expects none.
  int echoes = 0;
  a.set_router([&](const std::string&, const std::string&, wire::Call call, Responder r) {
    if (call.command == "echo") {
      ++echoes;
      r.resolve("reached");
    } else if (call.command == "report") {
      report = std::get<json>(call.payload);
      r.resolve(nullptr);
      a.exit(0);
    } else {
      return false;
    }
    return true;
  });
  WindowOptions w;
  w.label = "main";
  ASSERT_TRUE(a.create_window(std::move(w)).ok());
  EXPECT_EQ(run_app_with_limit(a, std::chrono::seconds(90)), 0);
  EXPECT_EQ(echoes, 0) << report.dump();
  EXPECT_EQ(report["global"], "undefined") << report.dump();
  // The message handler answers with a JSON string that carries ok false and the refusal.
  EXPECT_EQ(report["message"], json::parse(R"({"ok":false,"error":"echo not allowed"})")) << report.dump();
  // The scheme answers the refusal, or the frame's fetch does not get through at all.
  if (report["fetch"].is_object()) {
    EXPECT_EQ(report["fetch"]["status"], "error") << report.dump();
    EXPECT_EQ(report["fetch"]["body"], "\"echo not allowed\"") << report.dump();
  } else {
    EXPECT_EQ(report["fetch"].get<std::string>().rfind("threw: ", 0), 0u) << report.dump();
  }
}
