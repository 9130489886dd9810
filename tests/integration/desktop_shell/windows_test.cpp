// The desktop windows in process, with real WebKitGTK windows under Xvfb: the main window built from
// its configuration, the presentation window the page opens, the router's window check and the
// menu's click scripts, driven by a page that reports what it saw through test commands.
#include <gtest/gtest.h>

#include "support/run_app.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "context/permissions/authority.hpp"
#include "desktop_shell/commands.hpp"
#include "menu/menu.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/extensions.hpp"
#include "presentation_windows/router.hpp"
#include "presentation_windows/windows.hpp"

using namespace tovik;
using namespace tovik::presentation_windows;
using nlohmann::json;

namespace {

// The main page runs one scripted pass over the presentation window and ends by handing everything
// it collected to finish. grab stores each awaited step under its key as {ok: value} or {err:
// "Name: message"}, so one failing step never stops the later ones. The sleeps give the host time
// to see title, size and navigation changes before the next check. __tovikMenu and __tovikZoom
// forward whatever is called on them to menu_seen, so the host can record which menu clicks
// reached the page.
const char* kPage = R"HTML(<!doctype html><html><head><title>main</title></head><body><a id="l">x</a><script>
const inv = (c, a) => __TOVIK__.invoke(c, a || {});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {};
const text = (e) => (e instanceof Error || (e && e.name && e.message !== undefined)) ? e.name + ": " + e.message : String(e);
const grab = async (k, p) => { try { out[k] = {ok: await p}; } catch (e) { out[k] = {err: text(e)}; } };
window.__tovikMenu = { open(r) { inv("menu_seen", {open: r}); }, setTheme(t) { inv("menu_seen", {theme: t}); } };
window.__tovikZoom = { step(n) { inv("menu_seen", {zoom: n}); } };
async function run() {
  const w = window.open("about:blank", "", "left=30,top=40,width=200,height=100");
  out.opened = !!w;
  await sleep(400);
  await grab("opening", inv("check"));
  out.secondRefused = window.open("about:blank") === null;
  out.othersRefused = ["https://example.com/", "about:blank#x", "about:blank?x", "other.html"].map((u) => window.open(u) === null);
  out.closeReplaced = String(w.close).includes("tovik-presentation://close");
  await grab("guardIpc", w.fetch("ipc://localhost/x"));
  await grab("guardBlanksCaps", w.fetch(" \n IPC:foo"));
  await grab("guardRequest", w.fetch({url: "ipc://localhost/nearby_poll"}));
  await grab("guardOther", w.fetch("tovik-app://localhost/index.html").then((r) => r.status));
  await grab("popupCommand", w.__TOVIK__.invoke("nearby_poll", {}));
  await grab("popupUnknown", w.__TOVIK__.invoke("no_such_command", {}));
  await grab("popupBuiltin", w.__TOVIK__.invoke("plugin:app|version"));
  out.popupOpens = w.open("about:blank") === null;
  w.document.title = "Deck";
  await sleep(300);
  await grab("titled", inv("check"));
  w.document.title = "";
  await sleep(300);
  await grab("untitled", inv("check"));
  w.location.href = "tovik-app://localhost/other.html";
  await sleep(400);
  out.afterLocation = w.location.href;
  const a = w.document.createElement("a");
  a.href = "https://example.com/";
  w.document.body.append(a);
  a.click();
  await sleep(400);
  out.afterLink = w.location.href;
  await grab("clicked", inv("click_menu"));
  await sleep(400);
  w.document.body.dataset.mark = "kept";
  w.focus();
  await sleep(300);
  out.afterFocus = w.location.href + "|" + w.document.body.dataset.mark;
  await grab("focused", inv("check"));
  w.close();
  await sleep(500);
  await grab("closed", inv("check"));
  const again = window.open("about:blank", "", "width=500,height=600");
  out.reopened = !!again;
  await sleep(400);
  await grab("reopenedCheck", inv("check"));
  await inv("finish", out);
}
run();
</script></body></html>)HTML";

// results is the object the page hands to finish; menu_seen keeps each menu_seen payload in
// arrival order; status stays -1 when the app could not be created, and otherwise holds what
// run_app_with_limit returned.
struct Outcome {
  json results;
  std::vector<json> menu_seen;
  int status = -1;
};

// Builds an app that serves only /index.html, installs the command table, posts the main window
// build and runs until finish destroys the main window or 60 seconds pass. The command lambdas
// hold app and run by reference; both live until this function returns, after the run loop has
// ended.
Outcome run_scenario() {
  Outcome run;
  webview::App::Options o;
  o.assets = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return std::string(kPage);
    return std::nullopt;
  };
  // Under this authority the main page's own calls pass, while the popup's plugin:app|version is
  // expected to fail with not allowed.
  o.authority = std::make_shared<permissions::CommandAuthority>(permissions::build_main_authority());
  auto created = webview::App::create(std::move(o));
  if (!created) {
    ADD_FAILURE() << created.error();
    return run;
  }
  webview::App& app = **created;
  webview::extensions::register_core(app, {"Tovik", "1.1.0", "app.tovik.Desktop"});
  EXPECT_TRUE(menu::set_menu_data(app, menu::MenuData{}).ok());

  CommandTable table;
  // Reports the labels of all open windows and, only while a window labelled kPresentationLabel
  // exists, its title, size and visibility. Once the page has closed that window, the answer holds
  // labels alone, which is what the closed step compares.
  table["check"] = ui_row([&app](const wire::Call&) -> Result<wire::ordered_json> {
    wire::ordered_json j;
    j["labels"] = app.labels();
    if (auto info = app.window_info(kPresentationLabel)) {
      j["title"] = info->title;
      j["width"] = info->width;
      j["height"] = info->height;
      j["visible"] = info->visible;
    }
    return j;
  });
  // Appends each payload in arrival order; std::get throws std::bad_variant_access if the payload
  // is not held as json.
  table["menu_seen"] = ui_row([&run](const wire::Call& c) -> Result<wire::ordered_json> {
    run.menu_seen.push_back(std::get<json>(c.payload));
    return wire::ordered_json(nullptr);
  });
  // Feeds a fixed list of menu ids to menu::handle_event as though each were clicked. The test
  // expects exactly five page calls: both tovik: routes with their space, quote and backslash
  // intact, the theme with an empty value, zoom -1, and zoom 7 from "007". The last zoom id and
  // lens-qr produce no page call.
  table["click_menu"] = ui_row([&app](const wire::Call&) -> Result<wire::ordered_json> {
    for (const char* id : {"tovik:#/p/a b/c", "tovik:#/x\"y\\z", "tovik-theme:", "tovik-zoom:-1", "tovik-zoom:007",
                           "tovik-zoom:2147483648", "lens-qr"}) {
      menu::handle_event(app, id);
    }
    return wire::ordered_json(nullptr);
  });
  // Stores the page's results first, then destroys the main window; that ends the run, and
  // run_app_with_limit is then expected to return 0.
  table["finish"] = ui_row([&app, &run](const wire::Call& c) -> Result<wire::ordered_json> {
    run.results = std::get<json>(c.payload);
    // Closing the main window takes the presentation window with it.
    app.destroy(kMainLabel);
    return wire::ordered_json(nullptr);
  });
  // Per the assertions below, main_commands refuses any call from the popup's label with one fixed
  // message, whether or not the name is in the table.
  app.set_router(main_commands(std::move(table)));

  context::WindowConfig main;
  main.width = 900;
  main.height = 600;
  // Posted so the window is built on the app's loop once the run starts; a failed build shows up
  // as a test failure rather than an abort.
  app.post([&app, main] { EXPECT_TRUE(build(app, {main}).ok()); });

  run.status = run_app_with_limit(app, std::chrono::seconds(60));
  return run;
}

}  // namespace

TEST(DesktopWindows, PresentationWindowAndRouter) {
  const Outcome r = run_scenario();
  EXPECT_EQ(r.status, 0);  // the last window went away with the main window
  // Read-only lookups that give null for what is missing.
  const json o = r.results.is_object() ? r.results : json::object();
  ASSERT_TRUE(r.results.is_object()) << r.results.dump();
  // The contains checks matter because o is const, and nlohmann's const operator[] on a missing
  // key is undefined. If the opening step threw, for example, at("opening", "ok") is null and the
  // title comparison simply fails.
  const auto at = [&o](const char* a, const char* b) { return o.contains(a) && o[a].contains(b) ? o[a][b] : json(); };

  EXPECT_EQ(o["opened"], true);
  EXPECT_EQ(o["secondRefused"], true);
  // A second bare about:blank is refused while one is open, and so are a remote URL, about:blank
  // with a fragment or a query, and a relative page.
  EXPECT_EQ(o["othersRefused"], json::parse("[true,true,true,true]"));
  EXPECT_EQ(o["closeReplaced"], true);
  // Fetches from the popup to the ipc scheme fail with a TypeError whether the URL is plain,
  // preceded by blanks and in capitals, or wrapped in an object; other schemes still load, as the
  // 200 shows.
  EXPECT_EQ(at("guardIpc", "err"), "TypeError: Private controls use message IPC");
  EXPECT_EQ(at("guardBlanksCaps", "err"), "TypeError: Private controls use message IPC");
  EXPECT_EQ(at("guardRequest", "err"), "TypeError: Private controls use message IPC");
  EXPECT_EQ(at("guardOther", "ok"), 200);
  // Commands from the popup carry its own label: refused whatever their name.
  EXPECT_EQ(at("popupCommand", "err"), "Application commands belong to the main window") << o.dump();
  EXPECT_EQ(at("popupUnknown", "err"), "Application commands belong to the main window");
  // This one is turned away by the command authority, not by the router's window check, so its
  // message differs.
  EXPECT_EQ(at("popupBuiltin", "err"), "plugin:app|version not allowed");
  EXPECT_EQ(o["popupOpens"], true);

  // Before the page sets a title, the window is called Presentation. The page asked for 200 by
  // 100, yet the checks pass only if the window is at least 360 by 480.
  EXPECT_EQ(at("opening", "ok")["title"], "Presentation");
  const json titled = at("titled", "ok");
  EXPECT_EQ(titled["labels"], json::parse(R"(["main","presentation-controls"])"));
  EXPECT_EQ(titled["title"], "Deck");
  EXPECT_GE(titled["width"].get<int>(), 360);
  EXPECT_GE(titled["height"].get<int>(), 480);
  EXPECT_EQ(titled["visible"], true);
  // An emptied document title leaves the window title empty rather than going back to
  // Presentation.
  EXPECT_EQ(at("untitled", "ok")["title"], "");

  // Neither a scripted location change nor a clicked link moves the popup off about:blank. After
  // focus the body mark survives, so the same document stayed loaded.
  EXPECT_EQ(o["afterLocation"], "about:blank");
  EXPECT_EQ(o["afterLink"], "about:blank");
  EXPECT_EQ(o["afterFocus"], "about:blank|kept");
  EXPECT_EQ(at("focused", "ok")["visible"], true);
  // Closing removes the label; reopening brings the same label back, sized from the requested 500
  // by 600 features.
  EXPECT_EQ(at("closed", "ok")["labels"], json::parse(R"(["main"])"));
  EXPECT_EQ(o["reopened"], true);
  EXPECT_EQ(at("reopenedCheck", "ok")["labels"], json::parse(R"(["main","presentation-controls"])"));
  EXPECT_GE(at("reopenedCheck", "ok")["width"].get<int>(), 500);

  // Menu clicks reach the main page while the presentation window is open; unreadable ones do not.
  const std::vector<json> want = {json{{"open", "#/p/a b/c"}}, json{{"open", "#/x\"y\\z"}}, json{{"theme", ""}},
                                  json{{"zoom", -1}}, json{{"zoom", 7}}};
  EXPECT_EQ(r.menu_seen, want);
}

// Starts the app with a default main window. A second thread waits for the app-scheme page, makes
// the page navigate to a local file, and checks 1.5 seconds later that the main window is still on
// tovik-app.
TEST(DesktopWindows, MainWindowNeverLeavesForALocalFile) {
  webview::App::Options o;
  o.assets = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return std::string("<!doctype html><title>main</title><p>work in progress");
    return std::nullopt;
  };
  auto created = webview::App::create(std::move(o));
  ASSERT_TRUE(created) << created.error();
  webview::App& app = **created;
  context::WindowConfig main;
  std::string url_after;
  app.post([&app, main] { EXPECT_TRUE(build(app, {main}).ok()); });
  std::thread driver([&] {
    // Runs window_info on the app's loop through post and blocks the driver thread on the promise
    // until that task answers; a missing main window reads as an empty string.
    const auto url = [&] {
      std::promise<std::string> p;
      auto f = p.get_future();
      app.post([&] {
        auto info = app.window_info(kMainLabel);
        p.set_value(info ? info->url : "");
      });
      return f.get();
    };
    // Polls at most 100 times at 100 ms, about 10 seconds, for the main page to load. If it never
    // loads, the test goes on and the final check fails.
    for (int i = 0; i < 100 && !url().starts_with("tovik-app:"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // What WebKit does with a dropped file the page did not take: navigate the top frame to it.
    app.eval(std::string(kMainLabel), "location.href = 'file:///etc/hostname';");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    url_after = url();
    app.post([&app] { app.destroy(kMainLabel); });
  });
  EXPECT_EQ(app.run(), 0);
  // Joined after run returns, so url_after is read only after the driver has written it.
  driver.join();
  EXPECT_TRUE(url_after.starts_with("tovik-app://")) << url_after;
}

// Byte lists through the desktop's own main window and router: the built-in file and image commands
// and a desktop command get the page's exact bytes, or the JSON reader's message for a bad element.
TEST(DesktopWindows, ByteListCommandsThroughTheMainWindow) {
  // The page saves under the app data directory and writes a 100000-element list made by (i * 7) %
  // 256, then tries the same list with 300 appended. It round-trips a 64 by 32 RGBA image and
  // calls the wallpaper command with a bad element and without ext, then hands all outcomes to
  // finish.
  const char* page = R"HTML(<!doctype html><html><head><title>main</title></head><body><script>
const inv = (c, a) => __TOVIK__.invoke(c, a || {});
(async () => {
  const out = {};
  const grab = async (k, p) => { try { out[k] = {ok: await p}; } catch (e) { out[k] = {err: String(e)}; } };
  const saved = (await inv("plugin:path|resolve_directory", {directory: "AppData"})) + "/saved-state";
  await inv("plugin:fs|mkdir", {path: saved, options: {recursive: true}});
  const list = Array.from({length: 100000}, (_, i) => (i * 7) % 256);
  await grab("write", inv("plugin:fs|write_file", {path: saved + "/big.bin", data: list}));
  await grab("writeBad", inv("plugin:fs|write_file", {path: saved + "/bad.bin", data: list.concat([300])}));
  const rgba = Array.from({length: 64 * 32 * 4}, (_, i) => (i * 3) % 256);
  const rid = await inv("plugin:image|new", {rgba, width: 64, height: 32});
  await grab("rgbaBack", inv("plugin:image|rgba", {rid}).then((px) => px.length === rgba.length && px.every((v, i) => v === rgba[i])));
  await grab("wallpaperBad", inv("desktop_set_wallpaper_bytes", {bytes: list.concat([-1]), ext: "png", target: "background"}));
  await grab("wallpaperNoExt", inv("desktop_set_wallpaper_bytes", {bytes: list, target: "background"}));
  await inv("finish", out);
})();
</script></body></html>)HTML";
  webview::App::Options o;
  o.assets = [page](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return std::string(page);
    return std::nullopt;
  };
  auto authority = std::make_shared<permissions::CommandAuthority>(permissions::build_main_authority());
  o.authority = authority;
  auto created = webview::App::create(std::move(o));
  ASSERT_TRUE(created) << created.error();
  webview::App& app = **created;
  // One FsScope, built from the authority's global fs scope and the default base directories, is
  // given to both the core and the fs registrations, so path resolution and file writes share it.
  auto scope = std::make_shared<permissions::FsScope>(*authority->global_scope("fs"),
                                                      permissions::FsScope::default_base_dirs());
  webview::extensions::register_core(app, {"Tovik", "1.1.0", "app.tovik.Desktop"}, scope);
  webview::extensions::register_fs(app, scope);
  desktop_shell::SharedState state;
  // The desktop command table, with a menu callback that always succeeds; finish is added on top
  // of it and ends the run.
  CommandTable table = desktop_shell::desktop_commands(state, [](const menu::MenuData&) { return Status{}; });
  json results;
  table["finish"] = ui_row([&app, &results](const wire::Call& c) -> Result<wire::ordered_json> {
    results = std::get<json>(c.payload);
    app.destroy(kMainLabel);
    return wire::ordered_json(nullptr);
  });
  app.set_router(main_commands(std::move(table)));
  app.post([&app] { EXPECT_TRUE(build(app, {context::WindowConfig{}}).ok()); });
  EXPECT_EQ(run_app_with_limit(app, std::chrono::seconds(60)), 0);

  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["write"], json({{"ok", nullptr}})) << results.dump();
  // The test needs XDG_DATA_HOME to be set; the saved directory is expected under it, in a folder
  // named by the identifier passed to register_core.
  const auto saved = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "app.tovik.Desktop" / "saved-state";
  std::ifstream in(saved / "big.bin", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected(100000, '\0');
  // Same formula as the page: index 37 gives 259 % 256 = 3.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 7) % 256);
  EXPECT_TRUE(written == expected) << written.size();
  EXPECT_EQ(results["writeBad"]["err"],
            "invalid args `data` for command `plugin:fs|write_file`: invalid value: integer `300`, expected u8");
  // The refused write leaves no file behind, so the bad element is caught before anything is
  // written.
  EXPECT_FALSE(std::filesystem::exists(saved / "bad.bin"));
  EXPECT_EQ(results["rgbaBack"], json({{"ok", true}})) << results.dump();
  EXPECT_EQ(results["wallpaperBad"]["err"],
            "invalid args `bytes` for command `desktop_set_wallpaper_bytes`: invalid value: integer `-1`, expected u8");
  // The bytes decoded; the next argument is the one missing.
  EXPECT_EQ(results["wallpaperNoExt"]["err"], "invalid args `ext` for command `desktop_set_wallpaper_bytes`: command "
                                              "desktop_set_wallpaper_bytes missing required key ext");
}
