// The built-in extensions as a page in the main window uses them: real WebKitGTK windows under Xvfb,
// the main window's grant and file-system scope, the page global, the save dialog, and a stand-in
// notification server on the test's private session bus.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "context/permissions/authority.hpp"
#include "context/permissions/fs_scope.hpp"
#include "integration/webview/loopback_server.hpp"
#include "integration/webview/test_keys.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/extensions.hpp"
#include "platform/webview/updater.hpp"

using namespace tovik;
using namespace tovik::webview;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// `body` runs inside an async function with `out` (the results) and `t(key, promise)` (stores
// {ok: value} or {err: message}); the page ends by handing `out` to the own command `done`.
std::string page(const std::string& body) {
  // The body is pasted verbatim between the try and its catch, so a body that throws still
  // reports, with the error stored under `__thrown`. Anything spliced into it must already be
  // valid script, which is why the tests quote their strings with js(). The page reaches `done`
  // only through invoke, so a body that never settles is ended by run_page's watchdog instead.
  return R"(<!doctype html><html><head><title>start</title></head><body><script>
(async () => {
  const out = {};
  const t = async (k, p) => { try { out[k] = {ok: await p}; } catch (e) { out[k] = {err: String(e)}; } };
  const invoke = (c, a) => __TOVIK__.invoke(c, a);
  try {
)" + body + R"(
  } catch (e) { out.__thrown = String(e); }
  await __TOVIK__.invoke("done", out);
})();
</script></body></html>)";
}

// Every hook may stay empty, and run_page tests each one before calling it. setup runs after the
// four built-in extensions are registered and before the router is set and the window is created,
// so it can add further commands, such as the updater's, or windows of its own.
struct PageHooks {
  std::function<void(App&, const std::shared_ptr<permissions::FsScope>&)> setup;
  // Called every 50 ms on the UI thread while the page runs.
  std::function<void(App&)> tick;
  // Called on the UI thread when the page has reported, before the loop ends.
  std::function<void(App&)> at_end;
  // Own commands besides `done`: true when answered.
  std::function<bool(const wire::Call&, Responder&)> command;
};

// Builds a new App on every call, so no extension state carries over from one page to the next.
// The result is the `out` object the page hands to `done`. It stays a null json when the App
// cannot be created or the watchdog ends the loop, which is why each test first asserts that it is
// an object.
json run_page(const std::string& body, PageHooks run = {}) {
  json results;
  App::Options o;
  const std::string html = page(body);
  // The HTML is captured by value, so the asset callback keeps its own copy after the options are
  // moved into the App. Every path other than /index.html answers nothing.
  o.assets = [html](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return html;
    return std::nullopt;
  };
  // build_main_authority supplies the main window's grants. Its global "fs" scope is dereferenced
  // below, so that scope is expected to exist.
  auto authority = std::make_shared<permissions::CommandAuthority>(permissions::build_main_authority());
  o.authority = authority;
  auto app = App::create(std::move(o));
  if (!app) {
    ADD_FAILURE() << app.error();
    return results;
  }
  App& a = **app;
  // The same FsScope object is handed to core, fs and dialog. A path added by one of them, such as
  // a save-dialog pick or a drop, is therefore readable by the fs commands straight away.
  auto scope = std::make_shared<permissions::FsScope>(*authority->global_scope("fs"),
                                                      permissions::FsScope::default_base_dirs());
  // These three strings come back from plugin:app|name, version and identifier. The identifier
  // also names the AppData folder that appdata() rebuilds.
  extensions::register_core(a, {"Tovik", "1.1.0", "app.tovik.Desktop"}, scope);
  extensions::register_fs(a, scope);
  extensions::register_dialog(a, scope);
  extensions::register_notification(a, "Tovik");
  if (run.setup) run.setup(a, scope);
  // The router runs on the UI thread and captures locals by reference. Returning false leaves a
  // command unanswered here. `done` expects a JSON payload, and at_end runs before the reply and
  // the exit, so the window can still be inspected.
  a.set_router([&](const std::string&, const std::string&, wire::Call call, Responder r) {
    if (call.command != "done") return run.command ? run.command(call, r) : false;
    results = std::get<json>(call.payload);
    if (run.at_end) run.at_end(a);
    r.resolve(nullptr);
    // exit(0) is what makes a.run() return the 0 expected below; the watchdog's exit(2) makes that
    // expectation fail.
    a.exit(0);
    return true;
  });
  WindowOptions w;
  // Events and window queries address windows by label: the page emits to "main", and
  // get_all_windows lists exactly this one.
  w.label = "main";
  w.title = "extensions";
  EXPECT_TRUE(a.create_window(std::move(w)).ok());
  // Shared by the UI thread, the tick threads and the watchdog; it is set once the loop has
  // returned.
  std::atomic<bool> finished{false};
  std::function<void()> tick;
  // Each run does its work on the UI thread, then starts a detached thread that sleeps 50 ms and
  // posts the same function again. Ticks therefore continue until finished is set, and the flag is
  // checked both before the work and before reposting.
  tick = [&] {
    if (finished) return;
    if (run.tick) run.tick(a);
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!finished) a.post(tick);
    }).detach();
  };
  a.post(tick);
  // Polls for up to 300 × 100 ms = 30 s. If the page has not reported by then, the loop is ended
  // with code 2.
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) a.exit(2);
  });
  EXPECT_EQ(a.run(), 0);
  // Set only after run returns, so a tick posted afterwards returns at once. The 120 ms wait below
  // is longer than the 50 ms sleep of any tick thread still pending, and those threads capture
  // this frame by reference.
  finished = true;
  watchdog.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // let a last tick thread end
  return results;
}

// Both read the environment the test sets up. appdata() joins the data home with the identifier
// registered above, which is the folder resolve_directory("AppData") is expected to name.
fs::path home() { return fs::path(std::getenv("HOME")); }
fs::path appdata() { return fs::path(std::getenv("XDG_DATA_HOME")) / "app.tovik.Desktop"; }

// Writes a user-dirs.dirs under XDG_CONFIG_HOME so that the "Download" base directory resolves to
// $HOME/Downloads. It also creates that folder so a mkdir beneath it can succeed. The ofstream
// temporary is flushed and closed at the end of its statement.
void write_user_dirs() {
  fs::path cfg = std::getenv("XDG_CONFIG_HOME");
  fs::create_directories(cfg);
  std::ofstream(cfg / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  fs::create_directories(home() / "Downloads");
}

// JSON-encodes a string into a script string literal, so quotes, backslashes and non-ASCII
// characters survive being spliced into a page. For example, a/"b becomes "a/\"b", quotes
// included.
std::string js(const std::string& s) { return json(s).dump(); }

}  // namespace

TEST(Extensions, FileSystemWithinTheScope) {
  // Needed by the "exports" step, which creates a folder under the Download directory.
  write_user_dirs();
  // elsewhere lies in AppData but outside the granted folders. pack-store is the parent that the
  // baseDir write below needs.
  fs::create_directories(appdata() / "elsewhere");
  fs::create_directories(appdata() / "pack-store");
  std::ofstream(appdata() / "elsewhere" / "secret.txt") << "no";
  const std::string saved = (appdata() / "saved-state").string();
  const std::string body = R"(
  const data = await invoke("plugin:path|resolve_directory", {directory: "AppData"});
  const saved = data + "/saved-state";
  await t("dataDir", Promise.resolve(data));
  await t("mkdir", invoke("plugin:fs|mkdir", {path: saved, options: {recursive: true}}));
  await t("writeText", invoke("plugin:fs|write_text_file", {path: saved + "/notes/../a.txt", data: "x"}));
  await t("mkdirDeep", invoke("plugin:fs|mkdir", {path: saved + "/notes", options: {}}));
  await t("writeText2", invoke("plugin:fs|write_text_file", {path: saved + "/notes/a.txt", data: "h\u00e9llo"}));
  await t("append", invoke("plugin:fs|write_text_file", {path: saved + "/notes/a.txt", data: "!", options: {append: true}}));
  await t("readText", invoke("plugin:fs|read_text_file", {path: "file://" + saved + "/notes/a.txt"}));
  await t("writeBytes", invoke("plugin:fs|write_file", {path: saved + "/b.bin", data: [0, 1, 255]}));
  await t("readBytes", invoke("plugin:fs|read_file", {path: saved + "/b.bin"}));
  await t("baseDir", invoke("plugin:fs|write_text_file", {path: "pack-store/p.json", data: "{}", options: {baseDir: "AppData"}}));
  await t("exists", invoke("plugin:fs|exists", {path: saved + "/b.bin"}));
  await t("readDir", invoke("plugin:fs|read_dir", {path: saved}).then(es => es.map(e => e.name + (e.isDirectory ? "/" : "")).sort()));
  await t("hidden", invoke("plugin:fs|write_text_file", {path: saved + "/.hidden", data: "x"}));
  await t("outside", invoke("plugin:fs|read_text_file", {path: data + "/elsewhere/secret.txt"}));
  await t("sibling", invoke("plugin:fs|mkdir", {path: data + "/saved-state-old"}));
  await t("exports", invoke("plugin:fs|mkdir", {path: (await invoke("plugin:path|resolve_directory", {directory: "Download"})) + "/Tovik"}));
  await t("stat", invoke("plugin:fs|stat", {path: saved + "/b.bin"}));
  await t("rename", invoke("plugin:fs|rename", {oldPath: saved + "/b.bin", newPath: saved + "/c.bin"}));
  await t("lines", invoke("plugin:fs|read_text_file_lines", {path: saved + "/notes/a.txt"}));
  await t("badArgs", invoke("plugin:fs|write_file", {path: saved + "/d.bin", data: [256]}));
  await t("rawWrite", __TOVIK__.invoke("plugin:fs|write_file", new Uint8Array([7, 8, 9]),
                                       {headers: {path: encodeURIComponent(saved + "/raw é.bin")}}));
  await t("rawRead", invoke("plugin:fs|read_file", {path: saved + "/raw é.bin"}));
  await t("rawOutside", __TOVIK__.invoke("plugin:fs|write_file", new Uint8Array([1]),
                                         {headers: {path: encodeURIComponent(data + "/raw.bin")}}));
  await t("remove", invoke("plugin:fs|remove", {path: saved + "/b.bin"}));
  await t("gone", invoke("plugin:fs|exists", {path: saved + "/b.bin"}));
  await t("removeMissing", invoke("plugin:fs|remove", {path: saved + "/b.bin"}));
)";
  json r = run_page(body);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_FALSE(r.contains("__thrown")) << r.dump();
  EXPECT_EQ(r["dataDir"]["ok"], appdata().string());
  EXPECT_EQ(r["mkdir"]["ok"], nullptr) << r["mkdir"];
  // The `..` step is refused as written, even though it would resolve back inside saved-state. The
  // error repeats the path exactly as the page gave it.
  EXPECT_EQ(r["writeText"]["err"], "forbidden path: " + saved + "/notes/../a.txt");
  EXPECT_EQ(r["mkdirDeep"]["ok"], nullptr) << r["mkdirDeep"];
  EXPECT_EQ(r["readText"]["ok"], "héllo!");
  EXPECT_EQ(r["readBytes"]["ok"], json::parse("[0,1,255]"));
  // A relative path with baseDir AppData is joined onto the AppData folder, landing in
  // pack-store/p.json as checked next.
  EXPECT_EQ(r["baseDir"]["ok"], nullptr) << r["baseDir"];
  EXPECT_TRUE(fs::exists(appdata() / "pack-store" / "p.json"));
  EXPECT_EQ(r["exists"]["ok"], true);
  EXPECT_EQ(r["readDir"]["ok"], json::parse(R"(["b.bin","notes/"])"));  // listed before the raw write
  // A dot-file inside a granted folder is refused, and the last check confirms it was not created.
  EXPECT_EQ(r["hidden"]["err"], "forbidden path: " + saved + "/.hidden");
  EXPECT_EQ(r["outside"]["err"], "forbidden path: " + (appdata() / "elsewhere" / "secret.txt").string());
  // saved-state-old starts with the same characters as saved-state but is a different folder, so
  // the scope compares whole path components rather than string prefixes.
  EXPECT_EQ(r["sibling"]["err"], "forbidden path: " + (appdata() / "saved-state-old").string());
  EXPECT_EQ(r["exports"]["ok"], nullptr) << r["exports"];
  EXPECT_TRUE(fs::is_directory(home() / "Downloads" / "Tovik"));
  // The authority refuses these three commands with "<command> not allowed" before any path check,
  // whatever path is given.
  EXPECT_EQ(r["stat"]["err"], "plugin:fs|stat not allowed");
  EXPECT_EQ(r["rename"]["err"], "plugin:fs|rename not allowed");
  EXPECT_EQ(r["lines"]["err"], "plugin:fs|read_text_file_lines not allowed");
  // 256 does not fit in a byte, so the argument is rejected.
  EXPECT_TRUE(r["badArgs"].contains("err")) << r["badArgs"];
  // The raw form sends the bytes as the body and the path in a header, percent-encoded because of
  // the space and the é. The header is decoded before the scope check, and rawRead finds the three
  // bytes under the decoded name.
  EXPECT_EQ(r["rawWrite"]["ok"], nullptr) << r["rawWrite"];
  EXPECT_EQ(r["rawRead"]["ok"], json::parse("[7,8,9]"));
  // The header path goes through the same scope check, and the AppData root itself is not granted.
  EXPECT_EQ(r["rawOutside"]["err"], "forbidden path: " + (appdata() / "raw.bin").string());
  EXPECT_EQ(r["remove"]["ok"], nullptr);
  EXPECT_EQ(r["gone"]["ok"], false);
  // Removing a missing file is reported as an error rather than passing silently.
  EXPECT_TRUE(r["removeMissing"].contains("err"));
  EXPECT_FALSE(fs::exists(appdata() / "saved-state" / ".hidden"));
}

// saved-state is granted, but the link leads to a folder under HOME that is not. The write is
// refused under the name the page gave, and nothing appears at the link's target.
TEST(Extensions, SymlinkOutOfTheScopeCarriesNothingOut) {
  fs::create_directories(appdata() / "saved-state");
  fs::path outside = home() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, appdata() / "saved-state" / "link");
  const std::string body = "await t('write', invoke('plugin:fs|write_text_file', {path: " +
                           js((appdata() / "saved-state" / "link" / "new.txt").string()) + ", data: 'x'}));";
  json r = run_page(body);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["write"]["err"], "forbidden path: " + (appdata() / "saved-state" / "link" / "new.txt").string());
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

// Commands act on the path as the page names it; links are followed only to judge where it leads
// and where the operation itself follows them (reading and writing through a link).
TEST(Extensions, SymbolicLinksAreActedOnAsNamed) {
  write_user_dirs();
  // saved-state and pack-store are both granted; outside, under HOME, is not.
  const fs::path saved = appdata() / "saved-state", pack = appdata() / "pack-store", outside = home() / "outside";
  for (const auto& d : {saved / "tree", pack / "folder", pack / "kept-tree", outside}) fs::create_directories(d);
  auto put = [](const fs::path& f, const std::string& text) { std::ofstream(f) << text; };
  put(saved / "rm-target.txt", "target");
  put(pack / "kept.txt", "kept");
  put(pack / "folder" / "inner.txt", "inner");
  put(pack / "kept-tree" / "inner.txt", "inner");
  put(pack / "w.txt", "old");
  put(outside / "secret.txt", "secret");
  put(saved / "in-target.txt", "in");
  // Each link tests one rule. rm-link, pack-link, dir-link and dir-link2 lead to granted places.
  // sub-link sits inside a tree that is removed. out-link leads out, in-link lies outside but
  // leads in, dangling has no target, and w-link is read and written through.
  fs::create_symlink(saved / "rm-target.txt", saved / "rm-link");
  fs::create_symlink(pack / "kept.txt", saved / "pack-link");
  fs::create_symlink(pack / "folder", saved / "dir-link");
  fs::create_symlink(pack / "folder", saved / "dir-link2");
  fs::create_symlink(pack / "kept-tree", saved / "tree" / "sub-link");
  fs::create_symlink(outside / "secret.txt", saved / "out-link");
  fs::create_symlink(saved / "in-target.txt", outside / "in-link");  // lies outside, leads inside
  // saved/not-yet does not exist, so this link dangles, although its target would lie inside the
  // scope.
  fs::create_symlink(saved / "not-yet", saved / "dangling");
  fs::create_symlink(pack / "w.txt", saved / "w-link");

  // Describes one remove or mkdir call; ok says whether the page should get an answer rather than
  // an error.
  struct Case {
    const char* key;
    const char* command;
    fs::path path;
    const char* options;  // JSON
    bool ok;
  };
  // The first five cases each remove only the name given. A recursive remove of dir-link leaves
  // the folder's file in place. The empty element appended to dir-link2 gives it a trailing slash,
  // yet the link is still what goes. Removing tree deletes sub-link without descending into
  // kept-tree. liesOut is refused because the link itself lies outside, though it leads in. mkdir
  // on the dangling name is refused and creates nothing.
  const Case cases[] = {
      {"file", "remove", saved / "rm-link", "{}", true},
      {"otherFolder", "remove", saved / "pack-link", "{}", true},
      {"folderLink", "remove", saved / "dir-link", R"({"recursive": true})", true},
      {"trailingSlash", "remove", saved / "dir-link2" / "", R"({"recursive": true})", true},
      {"tree", "remove", saved / "tree", R"({"recursive": true})", true},
      {"leadsOut", "remove", saved / "out-link", "{}", false},
      {"liesOut", "remove", outside / "in-link", "{}", false},
      {"mkdirDangling", "mkdir", saved / "dangling", "{}", false},
  };
  std::string body;
  // The options are pasted as raw JSON text, which is also a valid object literal in the page.
  for (const auto& c : cases) {
    body += "await t(" + js(c.key) + ", invoke(\"plugin:fs|" + c.command + "\", {path: " + js(c.path.string()) +
            ", options: " + c.options + "}));\n";
  }
  body += "await t('writeThrough', invoke('plugin:fs|write_text_file', {path: " + js((saved / "w-link").string()) +
          ", data: 'new'}));\n";
  body += "await t('readThrough', invoke('plugin:fs|read_text_file', {path: " + js((saved / "w-link").string()) + "}));\n";
  json r = run_page(body);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_FALSE(r.contains("__thrown")) << r.dump();
  // Each case must produce the expected kind of answer; the value is printed on a mismatch.
  for (const auto& c : cases) EXPECT_EQ(r[c.key].contains("ok"), c.ok) << c.key << ": " << r[c.key];
  EXPECT_EQ(r["leadsOut"]["err"], "forbidden path: " + (saved / "out-link").string());
  EXPECT_EQ(r["liesOut"]["err"], "forbidden path: " + (outside / "in-link").string());

  // symlink_status does not follow the link, so this tests the name itself rather than what it
  // points at.
  auto is_link = [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); };
  // The links went, what they led to stayed.
  for (const char* gone : {"rm-link", "pack-link", "dir-link", "dir-link2", "tree"}) {
    // fs::exists on a symlink_status is false only when nothing, not even a link, is left under
    // that name; plain fs::exists would follow a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(saved / gone))) << gone;
  }
  for (const auto& kept : {saved / "rm-target.txt", pack / "kept.txt", pack / "folder" / "inner.txt",
                           pack / "kept-tree" / "inner.txt", outside / "secret.txt", saved / "in-target.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
  }
  // Refused removals left their links; mkdir did not create the dangling link's target.
  EXPECT_TRUE(is_link(saved / "out-link"));
  EXPECT_TRUE(is_link(outside / "in-link"));
  EXPECT_TRUE(is_link(saved / "dangling"));
  EXPECT_FALSE(fs::exists(saved / "not-yet"));
  // Reading and writing go through a link to its target, which stays a link.
  EXPECT_EQ(r["writeThrough"]["ok"], nullptr) << r["writeThrough"];
  EXPECT_EQ(r["readThrough"]["ok"], "new");
  EXPECT_TRUE(is_link(saved / "w-link"));
  // The write through w-link replaced the contents of pack-store/w.txt.
  std::ifstream w(pack / "w.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(w)), std::istreambuf_iterator<char>()), "new");
}

TEST(Extensions, SaveDialogPickJoinsTheScope) {
  fs::path picked_dir = home() / "picked";
  fs::create_directories(picked_dir);
  const fs::path picked = picked_dir / "report.pdf";
  // The defaultPath names a file in an existing folder under HOME, so accepting the dialog as
  // offered returns that path. Only that file joins the scope, not its folder, so writing a `.bak`
  // beside it is refused. plugin:dialog|open is not granted at all.
  const std::string body = R"(
  const p = await invoke("plugin:dialog|save", {options: {title: "Export", defaultPath: )" + js(picked.string()) + R"(,
                         filters: [{name: "PDF", extensions: ["pdf"]}]}});
  await t("picked", Promise.resolve(p));
  await t("write", invoke("plugin:fs|write_text_file", {path: p, data: "%PDF"}));
  await t("neighbour", invoke("plugin:fs|write_text_file", {path: p + ".bak", data: "x"}));
  await t("open", invoke("plugin:dialog|open", {}));
)";
  // Plays the user: while the save dialog is up, confirm the name it offers (the dialog holds an
  // answer back until it has loaded its folder, so ask again until it goes).
  bool answered = false;
  PageHooks run;
  // Ticks keep responding while the dialog stays mapped, since answered is not tested here. The
  // mapped check skips dialogs that exist but are not yet on screen.
  run.tick = [&](App&) {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        // The title comes from the options the page passed to save.
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(l->data)), "Export");
        answered = true;
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
        break;
      }
    }
    // Frees the list only; the windows themselves belong to GTK.
    g_list_free(tops);
  };
  json r = run_page(body, run);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_TRUE(answered);
  EXPECT_EQ(r["picked"]["ok"], picked.string());
  EXPECT_EQ(r["write"]["ok"], nullptr) << r["write"];
  EXPECT_EQ(r["neighbour"]["err"], "forbidden path: " + picked.string() + ".bak");
  // open is refused by the authority, unlike save.
  EXPECT_EQ(r["open"]["err"], "plugin:dialog|open not allowed");
  std::ifstream in(picked);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "%PDF");
}

namespace {
// Searches depth-first through GtkContainer children and stops at the first web view. It returns
// nullptr when the tree holds none. Only the children list is freed, not the widgets.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// Stands in for the web view's own modal: notes the dialog and dismisses it, so a page whose dialog
// gets this far is not left blocked.
gboolean note_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer seen) {
  // The message is copied into the vector before returning, and TRUE marks the signal as handled.
  // The handler is never disconnected, so the vector must live as long as the view; here it is a
  // local of the test that outlives run_page.
  static_cast<std::vector<std::string>*>(seen)->push_back(webkit_script_dialog_get_message(dialog));
  return TRUE;
}
}  // namespace

// The page's alert and confirm in the main window: the dialog extension's message command is not
// granted there, so no dialog shows, alert returns at once, confirm's promise is refused, and the
// page goes on running. A frame's own alert and confirm show nothing either.
TEST(Extensions, PageAlertAndConfirmShowNoDialog) {
  // The interval counter shows whether the page's event loop kept running: had a modal dialog
  // blocked it, ticks would not grow during the 300 ms wait. In the main frame alert returns
  // undefined and confirm returns a promise, while the frame's confirm answers false at once.
  const std::string body = R"(
  let ticks = 0;
  setInterval(() => ticks++, 10);
  out.alert = String(alert("x"));
  const asked = confirm("Proceed?");
  out.confirmIsPromise = asked instanceof Promise;
  await t("confirm", asked);
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  out.frameAlert = String(frame.contentWindow.alert("from a frame"));
  out.frameConfirm = frame.contentWindow.confirm("from a frame?");
  const before = ticks;
  await new Promise(r => setTimeout(r, 300));
  out.ticking = ticks > before;
)";
  std::vector<std::string> shown;
  bool watching = false;
  PageHooks run;
  // Connects once, to the first web view found among the toplevel windows. watching stops later
  // ticks from connecting a second handler.
  run.tick = [&](App&) {
    if (watching) return;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr && !watching; l = l->next) {
      if (WebKitWebView* view = find_web_view(GTK_WIDGET(l->data))) {
        g_signal_connect(view, "script-dialog", G_CALLBACK(note_script_dialog), &shown);
        watching = true;
      }
    }
    g_list_free(tops);
  };
  json r = run_page(body, run);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_FALSE(r.contains("__thrown")) << r.dump();
  EXPECT_TRUE(watching);
  EXPECT_EQ(r["alert"], "undefined");
  EXPECT_EQ(r["confirmIsPromise"], true);
  // The promise is refused by the authority because plugin:dialog|message is not granted.
  EXPECT_EQ(r["confirm"]["err"], "plugin:dialog|message not allowed") << r["confirm"];
  EXPECT_EQ(r["frameAlert"], "undefined");
  EXPECT_EQ(r["frameConfirm"], false);
  EXPECT_EQ(r["ticking"], true);
  // On failure, the count and the first message are printed.
  EXPECT_TRUE(shown.empty()) << shown.size() << " dialog(s), the first: " << (shown.empty() ? "" : shown[0]);
}

TEST(Extensions, CancelledSaveDialogAnswersNull) {
  bool answered = false;
  PageHooks run;
  // answered makes this cancel only once; unlike the save test, it stops looking after the first
  // response.
  run.tick = [&](App&) {
    if (answered) return;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        answered = true;
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
        break;
      }
    }
    g_list_free(tops);
  };
  json r = run_page("await t('save', invoke('plugin:dialog|save', {}));", run);
  ASSERT_TRUE(r.is_object()) << r.dump();
  // A cancelled save resolves with null, not with an error.
  EXPECT_EQ(r["save"]["ok"], nullptr);
}

TEST(Extensions, EventsPathsWindowAndApp) {
  // The listener resolves `arrived` after its second event, so the third emit, sent to
  // "elsewhere", must not have reached this window. After un(), the fourth emit is given 200 ms to
  // show that it does not arrive. Each event records its name, payload and source window.
  const std::string body = R"(
  const got = [];
  let seen;
  const arrived = new Promise(res => { seen = res; });
  const un = await __TOVIK__.listen("tool:done", e => { got.push([e.event, e.payload, e.source]); if (got.length === 2) seen(); });
  await t("emit", __TOVIK__.emit("tool:done", {n: 1}));
  await t("emitTo", __TOVIK__.emitTo("main", "tool:done", [2]));
  await t("emitToOther", __TOVIK__.emitTo("elsewhere", "tool:done", 3));
  await arrived;
  await un();
  await __TOVIK__.emit("tool:done", 4);
  await new Promise(res => setTimeout(res, 200));
  out.events = got;
  await t("badEvent", __TOVIK__.emit("no spaces", 1));
  await t("join", invoke("plugin:path|join", {paths: ["/a", "b/", "../c", "d.txt"]}));
  await t("normalize", invoke("plugin:path|normalize", {path: "/a/./b//c/"}));
  await t("dirname", invoke("plugin:path|dirname", {path: "/a/b/c.tar.gz"}));
  await t("basename", invoke("plugin:path|basename", {path: "/a/b/c.tar.gz", ext: ".gz"}));
  await t("extname", invoke("plugin:path|extname", {path: "/a/b/c.tar.gz"}));
  await t("isAbsolute", invoke("plugin:path|is_absolute", {path: "rel/x"}));
  await t("home", invoke("plugin:path|resolve_directory", {directory: "Home", path: "x"}));
  await t("badDir", invoke("plugin:path|resolve_directory", {directory: "Nowhere"}));
  await t("version", invoke("plugin:app|version"));
  await t("name", invoke("plugin:app|name"));
  await t("identifier", invoke("plugin:app|identifier"));
  await t("title", invoke("plugin:window|title"));
  await t("size", invoke("plugin:window|inner_size"));
  await t("maximized", invoke("plugin:window|is_maximized"));
  await t("windows", invoke("plugin:window|get_all_windows"));
  await t("zoom", invoke("plugin:webview|set_webview_zoom", {value: 1.5}));
  await t("zoomBad", invoke("plugin:webview|set_webview_zoom", {value: 0}));
  await t("close", invoke("plugin:window|close"));
  await t("menu", invoke("plugin:menu|new", {}));
  await t("activity", invoke("plugin:window|activity_name"));
)";
  double zoom = 0;
  PageHooks run;
  // Reads the zoom while the window still exists, before run_page ends the loop.
  run.at_end = [&](App& a) {
    if (auto i = a.window_info("main")) zoom = i->zoom;
  };
  json r = run_page(body, run);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_FALSE(r.contains("__thrown")) << r.dump();
  // Only the two events sent to all windows or to this one arrive, each with "main" as its source.
  EXPECT_EQ(r["events"], json::parse(R"([["tool:done",{"n":1},"main"],["tool:done",[2],"main"]])"));
  // An event name containing a space is rejected.
  EXPECT_TRUE(r["badEvent"].contains("err"));
  // /a joined with b/ gives /a/b/, then ../c steps back to /a/c, then d.txt is added: /a/c/d.txt.
  EXPECT_EQ(r["join"]["ok"], "/a/c/d.txt");
  EXPECT_EQ(r["normalize"]["ok"], "/a/b/c");
  EXPECT_EQ(r["dirname"]["ok"], "/a/b");
  // The ext argument strips only ".gz" from c.tar.gz; extname below gives the last extension
  // without its dot.
  EXPECT_EQ(r["basename"]["ok"], "c.tar");
  EXPECT_EQ(r["extname"]["ok"], "gz");
  EXPECT_EQ(r["isAbsolute"]["ok"], false);
  // The path argument is joined onto the resolved base directory.
  EXPECT_EQ(r["home"]["ok"], (home() / "x").string());
  EXPECT_EQ(r["badDir"]["err"], "unknown base directory: Nowhere");
  EXPECT_EQ(r["version"]["ok"], "1.1.0");
  EXPECT_EQ(r["name"]["ok"], "Tovik");
  EXPECT_EQ(r["identifier"]["ok"], "app.tovik.Desktop");
  EXPECT_EQ(r["title"]["ok"], "extensions");
  // The window was created without a size, so 800×600 is the size it opens with when WindowOptions
  // give none.
  EXPECT_EQ(r["size"]["ok"], json::parse(R"({"width":800,"height":600})"));
  EXPECT_EQ(r["maximized"]["ok"], false);
  EXPECT_EQ(r["windows"]["ok"], json::parse(R"(["main"])"));
  EXPECT_EQ(r["zoom"]["ok"], nullptr);
  // at_end read back the 1.5 the page set; a zoom of 0 is refused.
  EXPECT_DOUBLE_EQ(zoom, 1.5);
  EXPECT_TRUE(r["zoomBad"].contains("err"));
  EXPECT_EQ(r["close"]["err"], "plugin:window|close not allowed");
  // menu and activity_name are answered with this error rather than being refused by the
  // authority.
  EXPECT_EQ(r["menu"]["err"], "not supported on this system");
  EXPECT_EQ(r["activity"]["err"], "not supported on this system");
}

TEST(Extensions, NotificationsReachTheDesktopServer) {
  // Without a server on the bus the page hears why.
  json none = run_page("await t('n', invoke('plugin:notification|notify', {options: {title: 'T'}}));");
  ASSERT_TRUE(none.is_object());
  // rfind with position 0 can only match at the start, so this is a starts-with test.
  EXPECT_EQ(none["n"]["err"].get<std::string>().rfind("notification: ", 0), 0u) << none;

  // TOVIK_SOURCE_DIR comes from the build. The script reports on stdout: first a "ready" line,
  // then one JSON line per notification it receives.
  const std::string script = std::string(TOVIK_SOURCE_DIR) + "/tests/integration/webview/fake_notifications.py";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the read end is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
  pid_t pid = 0;
  // environ passes the test's environment to the child, so it uses the same session bus as the
  // App.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the write end means fgets sees end of file if the child exits,
  // instead of blocking.
  close(out[1]);
  FILE* server = fdopen(out[0], "r");
  // Kills and reaps the child and closes the stream on every way out of the test, including a
  // failed ASSERT.
  struct Stop {
    pid_t pid;
    FILE* f;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      fclose(f);
    }
  } stop{pid, server};
  char line[4096];
  ASSERT_NE(fgets(line, sizeof line, server), nullptr);
  // Waiting for "ready" makes sure the server is up before the page sends notify.
  ASSERT_STREQ(line, "ready\n");
  const std::string body = R"(
  await t("granted", invoke("plugin:notification|is_permission_granted"));
  await t("request", invoke("plugin:notification|request_permission"));
  await t("notify", invoke("plugin:notification|notify", {options: {title: "Export ready", body: "qr.png \u2713"}}));
  await t("noTitle", invoke("plugin:notification|notify", {options: {body: "x"}}));
)";
  json r = run_page(body);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["granted"]["ok"], true);
  // With a server present, permission is reported as granted without asking.
  EXPECT_EQ(r["request"]["ok"], "granted");
  EXPECT_EQ(r["notify"]["ok"], nullptr) << r["notify"];
  EXPECT_TRUE(r["noTitle"].contains("err"));
  // The notification sent by the "notify" step arrives as one JSON line.
  ASSERT_NE(fgets(line, sizeof line, server), nullptr);
  json got = json::parse(line);
  EXPECT_EQ(got["app"], "Tovik");
  EXPECT_EQ(got["summary"], "Export ready");
  // The ✓ escaped in the page arrives intact in the body.
  EXPECT_EQ(got["body"], "qr.png ✓");
}

namespace {
// The drag callback is given no user data, so the URIs it offers live in this global.
std::vector<std::string> g_drag_uris;
// Builds a null-terminated array of pointers into the strings' buffers; the array only has to last
// for the set_uris call.
void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (auto& u : g_drag_uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(sel, uris.data());
}
std::string file_uri(const fs::path& p) {
  // Escapes every reserved character except "/", so "drop zone" becomes "drop%20zone". FALSE keeps
  // non-ASCII bytes escaped as well.
  char* escaped = g_uri_escape_string(p.c_str(), "/", FALSE);
  std::string uri = std::string("file://") + escaped;
  g_free(escaped);
  return uri;
}
}  // namespace

// A real drag and drop under Xvfb: a drag source window of this process offers a folder and a file
// as text/uri-list, xdotool drags them onto the main window's web view; the folder joins the scope
// with everything below it, the file alone.
TEST(Extensions, DroppedFolderJoinsTheScope) {
  // The name has a space, which the URI must escape and the scope must match once decoded.
  const fs::path dropped = home() / "drop zone";
  fs::create_directories(dropped / "inner");
  std::ofstream(dropped / "inner" / "a.txt") << "dropped";
  std::ofstream(dropped / ".hidden") << "no";
  // "drop zone2" begins with the dropped folder's name, so it checks that the grant stops at the
  // folder's own boundary.
  fs::create_directories(home() / "drop zone2");
  std::ofstream(home() / "drop zone2" / "b.txt") << "no";
  const std::string body = R"(
  // As the application does: take drops itself (the web view's default would open the folder).
  for (const type of ["dragover", "drop"]) document.addEventListener(type, e => e.preventDefault());
  const file = )" + js((dropped / "inner" / "a.txt").string()) + R"(;
  out.before = await invoke("plugin:fs|read_text_file", {path: file}).catch(e => String(e));
  await invoke("drag_now", {});
  for (let i = 0; i < 100; i++) {
    try { out.after = await invoke("plugin:fs|read_text_file", {path: file}); break; }
    catch (e) { out.after = String(e); await new Promise(r => setTimeout(r, 100)); }
  }
  await t("hidden", invoke("plugin:fs|read_text_file", {path: )" + js((dropped / ".hidden").string()) + R"(}));
  await t("twin", invoke("plugin:fs|read_text_file", {path: )" + js((home() / "drop zone2" / "b.txt").string()) + R"(}));
  await t("single", invoke("plugin:fs|read_text_file", {path: )" + js((home() / "loose" / "one.txt").string()) + R"(}));
  await t("neighbour", invoke("plugin:fs|read_text_file", {path: )" + js((home() / "loose" / "two.txt").string()) + R"(}));
)";
  GtkWidget* source = nullptr;
  std::thread dragger;
  PageHooks run;
  // A file dropped on its own grants only that file; two.txt beside it stays outside.
  const fs::path single = home() / "loose" / "one.txt";
  fs::create_directories(single.parent_path());
  std::ofstream(single) << "one";
  std::ofstream(single.parent_path() / "two.txt") << "two";
  // Both URIs are offered in a single drag.
  g_drag_uris = {file_uri(dropped), file_uri(single)};
  run.setup = [&](App&, const std::shared_ptr<permissions::FsScope>&) {
    source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The source sits at 1000,100 and is 120×120, so the mousedown at 1060,160 below lands inside
    // it.
    gtk_window_move(GTK_WINDOW(source), 1000, 100);
    gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    // Drags start with button 1 and offer a copy of one target, text/uri-list.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_uri), nullptr);
    gtk_widget_show_all(source);
  };
  run.command = [&](const wire::Call& call, Responder& r) {
    // Any other command is left unanswered here.
    if (call.command != "drag_now") return false;
    // Press on the source, move past the drag threshold, carry it over the web view and let go.
    dragger = std::thread([] {
      std::system("xdotool mousemove 1060 160 mousedown 1 sleep 0.3 mousemove 1050 170 sleep 0.3 "
                  "mousemove 700 300 sleep 0.3 mousemove 400 300 sleep 0.5 mouseup 1");
    });
    r.resolve(nullptr);
    return true;
  };
  json r = run_page(body, run);
  // The thread is joined after the loop, and only then is the source window destroyed.
  if (dragger.joinable()) dragger.join();
  if (source != nullptr) gtk_widget_destroy(source);
  ASSERT_TRUE(r.is_object()) << r.dump();
  // Before the drop the file is refused; after it, the same read succeeds.
  EXPECT_EQ(r["before"], "forbidden path: " + (dropped / "inner" / "a.txt").string());
  EXPECT_EQ(r["after"], "dropped");
  // Dot-files under the dropped folder stay refused.
  EXPECT_EQ(r["hidden"]["err"], "forbidden path: " + (dropped / ".hidden").string());
  EXPECT_EQ(r["twin"]["err"], "forbidden path: " + (home() / "drop zone2" / "b.txt").string());
  EXPECT_EQ(r["single"]["ok"], "one");
  EXPECT_EQ(r["neighbour"]["err"], "forbidden path: " + (home() / "loose" / "two.txt").string());
}

// The updater's commands as the page calls them, against a manifest on 127.0.0.1 signed with a key
// made here: nothing is installed before a verified download, tampered bytes are refused.
TEST(Extensions, UpdaterCommandsFromThePage) {
  // Serves the manifest and the binary on 127.0.0.1. The keys sign the update and supply the
  // public key the updater checks against.
  LoopbackServer server;
  KeyPair keys;
  struct utsname u;
  // The machine name picks both the manifest's platform key and the URL path the endpoint template
  // expands to.
  uname(&u);
  const fs::path target = home() / "tovik-installed";
  // served is what the server hands out, and signed_bytes is what the signature covers; when they
  // differ, the download must fail to verify.
  auto publish = [&](const std::string& served, const std::string& signed_bytes) {
    server.set("/bin", served);
    json m = {{"version", "1.2.0"},
              {"notes", "fixes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms",
               {{std::string("linux-") + u.machine, {{"url", server.url("/bin")}, {"signature", keys.sign(signed_bytes)}}}}}};
    server.set(std::string("/linux/") + u.machine + "/latest.json", m.dump());
  };
  PageHooks run;
  run.setup = [&](App& a, const std::shared_ptr<permissions::FsScope>&) {
    updater::Settings s;
    // {{target}} and {{arch}} must expand to linux and the machine name to reach the path that
    // publish serves the manifest under.
    s.endpoints = {server.url("/{{target}}/{{arch}}/latest.json")};
    s.pubkey = keys.public_b64;
    s.current_version = "1.1.0";
    s.install_path = target;
    updater::register_updater(a, s);
  };
  const std::string body = R"(
  await t("installEarly", invoke("plugin:updater|install"));
  await t("check", invoke("plugin:updater|check"));
  await t("download", invoke("plugin:updater|download"));
  await t("install", invoke("plugin:updater|install"));
)";

  // The old contents show whether any install step wrote to the target.
  std::ofstream(target) << "old build";
  publish("new build, altered", "new build");
  // installEarly comes before any download, and install follows a download that failed to verify.
  // Both are refused, and the target keeps its old contents.
  json bad = run_page(body, run);
  ASSERT_TRUE(bad.is_object()) << bad.dump();
  EXPECT_EQ(bad["installEarly"]["err"], "updater: nothing has been downloaded; call download first");
  EXPECT_EQ(bad["check"]["ok"]["version"], "1.2.0");
  EXPECT_EQ(bad["download"]["err"], "updater: the signature of the update does not verify");
  EXPECT_EQ(bad["install"]["err"], "updater: nothing has been downloaded; call download first");
  std::ifstream still(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(still)), std::istreambuf_iterator<char>()), "old build");

  // run_page builds a fresh App, so setup registers a new updater with no download carried over
  // from the failed run.
  publish("new build", "new build");
  json good = run_page(body, run);
  ASSERT_TRUE(good.is_object()) << good.dump();
  // check reports the manifest's notes as body and pub_date as date, alongside the configured
  // current version.
  EXPECT_EQ(good["check"]["ok"], json::parse(R"({"version":"1.2.0","currentVersion":"1.1.0",
                                                  "date":"2026-12-01T00:00:00Z","body":"fixes"})"));
  EXPECT_EQ(good["download"]["ok"], nullptr) << good["download"];
  EXPECT_EQ(good["install"]["ok"], nullptr) << good["install"];
  std::ifstream now(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()), "new build");
  // Installing leaves the target executable by its owner.
  EXPECT_TRUE((fs::status(target).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST(Extensions, ImagesFromRgbaBytesAndFilesInTheScope) {
  fs::create_directories(appdata() / "saved-state");
  const std::string saved = (appdata() / "saved-state").string();
  const std::string body = R"JS(
  const saved = )JS" + js(saved) + R"JS(;
  const canvas = document.createElement("canvas");
  canvas.width = 3; canvas.height = 2;
  const g = canvas.getContext("2d");
  g.fillStyle = "rgb(255, 0, 0)"; g.fillRect(0, 0, 3, 2);
  const png = new Uint8Array(await (await new Promise(r => canvas.toBlob(r, "image/png"))).arrayBuffer());
  const made = await invoke("plugin:image|new", {rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1});
  await t("size", invoke("plugin:image|size", {rid: made}));
  await t("rgba", invoke("plugin:image|rgba", {rid: made}));
  await t("mismatch", invoke("plugin:image|new", {rgba: [1, 2, 3], width: 2, height: 1}));
  const decoded = await invoke("plugin:image|from_bytes", {bytes: Array.from(png)});
  await t("decodedSize", invoke("plugin:image|size", {rid: decoded}));
  await t("firstPixel", invoke("plugin:image|rgba", {rid: decoded}).then(px => px.slice(0, 4)));
  await t("garbage", invoke("plugin:image|from_bytes", {bytes: [1, 2, 3, 4]}));
  await invoke("plugin:fs|write_file", {path: saved + "/p.png", data: Array.from(png)});
  await t("fromPath", invoke("plugin:image|from_path", {path: saved + "/p.png"}).then(rid => invoke("plugin:image|size", {rid})));
  await t("outside", invoke("plugin:image|from_path", {path: "/etc/passwd"}));
  await t("close", invoke("plugin:resources|close", {rid: made}));
  await t("closed", invoke("plugin:image|size", {rid: made}));
  await t("closeAgain", invoke("plugin:resources|close", {rid: made}));
)JS";
  json r = run_page(body);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_FALSE(r.contains("__thrown")) << r.dump();
  // The 8 bytes, four per RGBA pixel, exactly fill 2×1.
  EXPECT_EQ(r["size"]["ok"], json::parse(R"({"width":2,"height":1})"));
  EXPECT_EQ(r["rgba"]["ok"], json::parse("[1,2,3,4,5,6,7,8]"));
  // 3 bytes cannot fill 2 × 1 × 4 = 8, so the image is refused.
  EXPECT_EQ(r["mismatch"]["err"], "invalid image: the RGBA data does not match the size");
  // The canvas PNG decodes back to the 3×2 size it was drawn at, and its first pixel is the opaque
  // red it was filled with.
  EXPECT_EQ(r["decodedSize"]["ok"], json::parse(R"({"width":3,"height":2})"));
  EXPECT_EQ(r["firstPixel"]["ok"], json::parse("[255,0,0,255]"));
  // Bytes that do not decode get an error starting with "invalid image: ".
  EXPECT_EQ(r["garbage"]["err"].get<std::string>().rfind("invalid image: ", 0), 0u) << r["garbage"];
  // A PNG written into saved-state can be opened by path, while /etc/passwd is refused by the
  // scope.
  EXPECT_EQ(r["fromPath"]["ok"], json::parse(R"({"width":3,"height":2})")) << r["fromPath"];
  EXPECT_EQ(r["outside"]["err"], "forbidden path: /etc/passwd");
  // After close the image is gone: size reports "unknown image", and a second close reports
  // "unknown resource".
  EXPECT_EQ(r["close"]["ok"], nullptr);
  EXPECT_EQ(r["closed"]["err"], "unknown image");
  EXPECT_EQ(r["closeAgain"]["err"], "unknown resource");
}
