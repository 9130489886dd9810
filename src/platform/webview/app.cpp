// The application on GTK 3 and WebKitGTK 4.1: windows by label, the asset scheme, the command bridge.
#include "platform/webview/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/rand.h>

#include "platform/webview/bytes_stream.hpp"

#include "context/permissions/authority.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/process.hpp"
#include "platform/core/trace.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/webview/bridge_script.hpp"
#include "platform/wire/byte_lists.hpp"
#include "platform/webview/menubar_gtk.hpp"

namespace tovik::webview {
namespace fs = std::filesystem;
using wire::json;
using wire::ordered_json;

// ---------------------------------------------------------------------------------------------
// Responder

struct Responder::State {
  // Set by the first settle; the exchange makes settling happen once even when two threads race,
  // so the page never gets two answers to one call.
  std::atomic<bool> settled{false};
  // Delivers the answer; runs on whatever thread settles, must carry the work to the UI thread.
  std::function<void(bool ok, std::string body)> deliver;

  // Moves `deliver` out and clears the member before calling it, so whatever it captured (a held
  // request or reply) is released when the answer goes out rather than when the last Responder
  // copy dies.
  void settle(bool ok, std::string body) {
    if (settled.exchange(true)) return;
    auto d = std::move(deliver);
    deliver = nullptr;
    if (d) d(ok, std::move(body));
  }
  // When the last Responder sharing this state is dropped unanswered, the page still gets a
  // rejection instead of a call that never returns; the body is a JSON string, like reject's.
  ~State() {
    if (!settled.load()) settle(false, ordered_json("command ended without an answer").dump());
  }
};

namespace {
// Compact one-line JSON; the `replace` error handler swaps invalid UTF-8 for U+FFFD instead of
// throwing, so a value holding bad bytes cannot turn resolve or reject into an exception.
std::string dump(const ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
}  // namespace

// A Responder without state does nothing; otherwise the value is serialised and delivered as a
// success.
void Responder::resolve(ordered_json value) const {
  if (state_) state_->settle(true, dump(value));
}
// The text goes out untouched, so it must already be valid JSON: the message channel splices it
// into a larger JSON text and the page parses the result.
void Responder::resolve_json(std::string json_text) const {
  if (state_) state_->settle(true, std::move(json_text));
}
// The message becomes a JSON string, e.g. `not allowed` → `"not allowed"`, the body shape every
// rejection in this file has.
void Responder::reject(std::string message) const {
  if (state_) state_->settle(false, dump(ordered_json(std::move(message))));
}
// A Responder without state counts as settled, so callers such as dispatch do not try to reject it
// again.
bool Responder::settled() const { return !state_ || state_->settled.load(); }

// Builds a fresh State around `deliver`; that function then runs on whichever thread settles the
// Responder.
Responder Responder::to(std::function<void(bool ok, std::string json_body)> deliver) {
  auto state = std::make_shared<State>();
  state->deliver = std::move(deliver);
  return Responder(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Windows

namespace {

// One per open window, owned by Impl::windows through a unique_ptr; the raw pointers the find
// functions return stay valid until on_destroy takes the window out of that list.
struct Window {
  std::string label;
  std::uint64_t id = 0;  // never reused, so a later window with the same label is told apart
  WindowOptions options;
  // The top-level or offscreen GtkWindow; find_widget matches window signals back to their Window
  // by this pointer.
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  // find_view matches web view signals and scheme requests back to their Window by this pointer.
  WebKitWebView* view = nullptr;
  // The window holds one reference, whether it was made by make_content_manager or taken with
  // g_object_ref from the opener; on_destroy drops it.
  WebKitUserContentManager* content_manager = nullptr;
  // A window made for window.open: its web view is related to the opener's and WebKit gives it the
  // opener's content manager (`content_manager` above is then that one). Its own initialization
  // scripts live in that shared manager, guarded to documents that have an opener, until the window
  // goes away.
  bool related = false;
  WebKitWebView* opener = nullptr;  // for a related window: the web view that opened it
  // Each script this window added to the opener's shared manager, with the reference from
  // webkit_user_script_new kept, so on_destroy can remove it from that manager and unref it.
  std::vector<WebKitUserScript*> shared_scripts;
  // Geometry kept up to date from configure events (the window is gone by the time it is stored).
  int x = 0, y = 0, width = 0, height = 0;
  // Copied from window-state and focus events; `minimized` and `fullscreen` are only known this
  // way, which is why window_info reads them from here.
  bool maximized = false, minimized = false, fullscreen = false, focused = false;
  // Set by the first configure or window-state event; remember skips windows that never had one,
  // so sizes taken only from the options are not stored as if the user had chosen them.
  bool geometry_known = false;
  // Filled by on_drag_data and read by on_drag_drop, which fires after it for the same drag.
  std::vector<std::string> last_drag_uris;
};

bool is_absolute_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    // The cast to unsigned char keeps isalnum defined for bytes above 127.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// Absolute URLs pass through; anything else is a path under the app origin with its leading
// slashes dropped, so "/index.html" and "index.html" both give kAppOrigin + "/index.html", and ""
// gives kAppOrigin + "/".
std::string app_url(std::string_view url) {
  if (is_absolute_url(url)) return std::string(url);
  std::string path(url);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kAppOrigin) + "/" + path;
}

// Local content: the built-in web application under the app scheme.
bool is_local_url(std::string_view url) {
  // A bare prefix test would also accept a longer host that merely starts with the origin, so the
  // character after the origin must end it: '/', '?', '#' or the end of the text. kAppOrigin +
  // "x/" is therefore not local.
  const std::string origin(kAppOrigin);
  if (url.rfind(origin, 0) != 0) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

// 24 random bytes from OpenSSL written as 48 lowercase hex digits; this is the key the bridge
// script carries and that makes a call count as local.
std::string random_key() {
  unsigned char buf[24];
  // Without random bytes there is no key to tell the bridge's calls from others, so the process
  // stops here instead of going on.
  if (RAND_bytes(buf, sizeof buf) != 1) {
    std::fprintf(stderr, "tovik: no randomness for the bridge key\n");
    std::abort();
  }
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : buf) {
    // High nibble first, then low: the byte 0xa7 gives "a7".
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace

// All state of one App; the static signal and scheme handlers below get it back from their `data`
// pointer, so `this` must outlive every window and every pending request that names it.
struct App::Impl {
  App* self = nullptr;
  Options options;
  // Fresh for each App; a call counts as local only when it carries exactly this text.
  std::string bridge_secret;
  // The script made from the secret; make_content_manager injects it before any other script.
  std::string bridge;
  std::vector<std::string> page_scripts;  // the extensions', after the bridge
  // Read on each script-dialog signal; -1 leaves every dialog to WebKit.
  std::atomic<int> silent_script_dialogs{-1};  // -1 none, else a SilentDialogs value
  // The process-wide default context, set up once in create.
  WebKitWebContext* context = nullptr;
  WebKitWebView* shared_process_view = nullptr;  // holds the shared web process (share_web_process)

  mutable std::mutex mu;  // guards `windows` membership and labels for other threads
  std::vector<std::unique_ptr<Window>> windows;

  // Answers calls the decision marks as the app's own; it returns false when it did not take the
  // call.
  Router router;
  // `std::less<>` allows lookups by string_view or std::string without building a new key.
  std::map<std::string, ExtensionHandler, std::less<>> extensions;
  std::function<void(const std::string&, const std::vector<fs::path>&)> drop_handler;
  // Run once, by finish_run, each in a try block.
  std::vector<std::function<void()>> exit_hooks;

  // True only while run is inside gtk_main; quit calls gtk_main_quit only then.
  std::atomic<bool> running{false};
  // Set once by quit; later quits are ignored and run returns at once.
  std::atomic<bool> exiting{false};
  int exit_status = 0;
  // Keyed by window label; each entry may hold x, y, width, height and maximized.
  json saved_state = json::object();

  // --- registry -------------------------------------------------------------------------------
  Window* find(std::string_view label) const {
    // A linear scan under `mu`; the pointer is used after the lock is released, so it is only good
    // until that window's on_destroy.
    std::lock_guard lock(mu);
    for (const auto& w : windows) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }
  Window* find_view(WebKitWebView* view) const {
    std::lock_guard lock(mu);
    for (const auto& w : windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }
  Window* find_widget(GtkWidget* widget) const {
    std::lock_guard lock(mu);
    for (const auto& w : windows) {
      if (w->window == widget) return w.get();
    }
    return nullptr;
  }

  // --- window state ---------------------------------------------------------------------------
  void load_state() {
    // Without a configured file, state is neither loaded nor stored.
    if (!options.window_state_file) return;
    std::ifstream in(*options.window_state_file);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing without exceptions turns bad text into a discarded value, which is not an object, so
    // a corrupt file leaves saved_state empty.
    json j = json::parse(ss.str(), nullptr, false);
    if (j.is_object()) saved_state = std::move(j);
  }
  void remember(const Window& w) {
    // Offscreen windows and windows with no reported geometry leave their saved entry untouched.
    if (!options.window_state_file || !w.geometry_known || w.options.offscreen) return;
    json& e = saved_state[w.label];
    if (!e.is_object()) e = json::object();
    // Geometry is written only in the normal state, so maximizing or going fullscreen keeps the
    // last normal size and position while still recording the maximized flag.
    if (!w.maximized && !w.fullscreen && !w.minimized) {
      e["x"] = w.x;
      e["y"] = w.y;
      e["width"] = w.width;
      e["height"] = w.height;
    }
    e["maximized"] = w.maximized;
  }
  // Updates every open window's entry, then writes the whole object, so labels of windows already
  // closed keep their earlier entries.
  void store_state() {
    if (!options.window_state_file) return;
    {
      std::lock_guard lock(mu);
      for (const auto& w : windows) remember(*w);
    }
    const fs::path& file = *options.window_state_file;
    std::error_code ec;
    // With an error_code nothing here throws; a directory that cannot be made just makes the
    // ofstream below fail.
    fs::create_directories(file.parent_path(), ec);
    fs::path tmp = file;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      if (!out) return;
      out << saved_state.dump(2);
      if (!out) return;
    }
    fs::rename(tmp, file, ec);
  }
  // Labels without an entry, missing keys and non-integer values are ignored; each pair applies
  // only as a whole.
  void apply_state(Window& w) {
    auto it = saved_state.find(w.label);
    if (it == saved_state.end() || !it->is_object()) return;
    const json& e = *it;
    auto num = [&](const char* k) -> std::optional<int> {
      auto f = e.find(k);
      if (f == e.end() || !f->is_number_integer()) return std::nullopt;
      return f->get<int>();
    };
    auto width = num("width"), height = num("height"), x = num("x"), y = num("y");
    // The size needs both values positive, e.g. {"width": 800, "height": 0} leaves the options'
    // size in place.
    if (width && height && *width > 0 && *height > 0) {
      gtk_window_set_default_size(GTK_WINDOW(w.window), *width, *height);
      // The Window fields are updated too, so the first configure event compares against the
      // restored values and reports no Moved or Resized for them.
      w.width = *width;
      w.height = *height;
    }
    if (x && y) {
      gtk_window_move(GTK_WINDOW(w.window), *x, *y);
      w.x = *x;
      w.y = *y;
    }
    auto m = e.find("maximized");
    if (m != e.end() && m->is_boolean() && m->get<bool>()) gtk_window_maximize(GTK_WINDOW(w.window));
  }

  // --- exit -----------------------------------------------------------------------------------
  void finish_run() {
    store_state();
    auto hooks = std::move(exit_hooks);
    exit_hooks.clear();
    for (auto& h : hooks) {
      try {
        h();
      } catch (...) {
      }
    }
  }
  void quit(int status) {
    // Only the first call does anything, so two quits cannot run the exit hooks twice or overwrite
    // the first status.
    if (exiting.exchange(true)) return;
    exit_status = status;
    finish_run();
    // Before run has entered the loop there is nothing to quit; run then returns exit_status at
    // once because `exiting` is already set.
    if (running) gtk_main_quit();
  }

  // --- creation -------------------------------------------------------------------------------
  WebKitUserContentManager* make_content_manager(const WindowOptions& o) {
    // Scripts are added in this order, bridge first, then page scripts, then the window's own, all
    // in the top frame at document start; later add_page_script calls only reach managers made
    // afterwards.
    WebKitUserContentManager* content_manager = webkit_user_content_manager_new();
    auto add = [&](const std::string& src) {
      WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_manager, s);
      // The manager keeps its own reference to the added script, so this one is dropped at once.
      webkit_user_script_unref(s);
    };
    add(bridge);
    for (const auto& s : page_scripts) add(s);
    for (const auto& s : o.init_scripts) add(s);
    // Messages posted to "tovikIpc" expect a reply and arrive at on_script_message with this Impl.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, "tovikIpc", nullptr);
    g_signal_connect(content_manager, "script-message-with-reply-received::tovikIpc", G_CALLBACK(on_script_message),
                     this);
    return content_manager;
  }

  // `related`: the web view whose process the new one shares; `opener`: it is also the page that
  // opened the new window with window.open.
  Result<Window*> build(WindowOptions o, WebKitWebView* related, bool opened_by_page) {
    // Labels must be non-empty and unique among open windows; the error text is what create_window
    // and on_create pass on.
    if (o.label.empty()) return err("a window needs a label");
    if (find(o.label) != nullptr) return err("a window with the label `" + o.label + "` already exists");
    auto w = std::make_unique<Window>();
    // Static across every App in the process and starting at 1, so an id is never given twice,
    // even to a window that reuses a label.
    static std::atomic<std::uint64_t> next_id{1};
    w->id = next_id.fetch_add(1);
    w->label = o.label;
    GtkWidget* view_widget = nullptr;
    if (related != nullptr && opened_by_page) {
      // WebKit hands a window.open view its opener's content manager whatever it is given, so the
      // window's scripts join that manager, each run only where the document has an opener (the
      // opener's own documents have none).
      w->related = true;
      w->opener = related;
      w->content_manager = webkit_web_view_get_user_content_manager(related);
      g_object_ref(w->content_manager);
      for (const auto& src : o.init_scripts) {
        // E.g. an init script `init()` becomes "if (window.opener !== null) {\ninit()\n}", so it
        // runs in the popup's documents but not in the opener's, which share the manager.
        const std::string guarded = "if (window.opener !== null) {\n" + src + "\n}";
        WebKitUserScript* script = webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content_manager, script);
        // Unlike make_content_manager this keeps the script's reference; on_destroy uses it to
        // remove the script from the shared manager.
        w->shared_scripts.push_back(script);
      }
      // The popup is related to its opener, uses the opener's manager and shares the opener's
      // settings object.
      view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                            w->content_manager, "settings", webkit_web_view_get_settings(related),
                                            nullptr));
    } else if (related != nullptr) {
      w->content_manager = make_content_manager(o);
      view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                            w->content_manager, nullptr));
    } else {
      w->content_manager = make_content_manager(o);
      view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            w->content_manager, nullptr));
    }
    if (view_widget == nullptr) return err("the web view could not be created");
    w->view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    // Pages may open windows without a user gesture; developer extras enable the inspector that
    // toggle_devtools opens.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, TRUE);

    // Offscreen windows never reach the screen, so every window-manager option below is skipped
    // for them.
    w->window = o.offscreen ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, o.title.c_str());
    const int width = static_cast<int>(o.width), height = static_cast<int>(o.height);
    if (o.offscreen) {
      // The size goes on the view as a size request, since an offscreen window takes its child's
      // size.
      gtk_widget_set_size_request(view_widget, width, height);
    } else {
      gtk_window_set_default_size(win, width, height);
      gtk_window_set_resizable(win, o.resizable);
      gtk_window_set_decorated(win, o.decorations);
      // Hints are set only when some bound is given; an unset minimum is 0 and an unset maximum is
      // G_MAXSHORT, e.g. max_width 800 alone gives a maximum of 800 by 32767.
      if (o.min_width || o.min_height || o.max_width || o.max_height) {
        GdkGeometry g{};
        int mask = 0;
        if (o.min_width || o.min_height) {
          g.min_width = static_cast<int>(o.min_width.value_or(0));
          g.min_height = static_cast<int>(o.min_height.value_or(0));
          mask |= GDK_HINT_MIN_SIZE;
        }
        if (o.max_width || o.max_height) {
          g.max_width = static_cast<int>(o.max_width.value_or(G_MAXSHORT));
          g.max_height = static_cast<int>(o.max_height.value_or(G_MAXSHORT));
          mask |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(mask));
      }
      // A position is applied only when both coordinates are given.
      if (o.x && o.y) gtk_window_move(win, static_cast<int>(*o.x), static_cast<int>(*o.y));
      if (!o.focus) gtk_window_set_focus_on_map(win, FALSE);
    }
    // The starting size, against which on_configure decides whether a window was resized.
    w->width = width;
    w->height = height;
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The view expands to fill the box.
    gtk_box_pack_end(GTK_BOX(w->box), view_widget, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);
    if (o.menu && !o.offscreen) attach_menu_bar(self, win, GTK_BOX(w->box));

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // Connected only when tracing is on at the time the window is built.
    if (trace::on()) g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), this);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), this);

    // The options are moved in only now because `o` was read all through the steps above; from
    // here on only raw->options holds them.
    w->options = std::move(o);
    Window* raw = w.get();
    {
      std::lock_guard lock(mu);
      windows.push_back(std::move(w));
    }
    // Saved state comes after the options' own size and position and so overrides them; the
    // maximized option then applies on top.
    if (raw->options.restore_state && !raw->options.offscreen) apply_state(*raw);
    if (raw->options.maximized && !raw->options.offscreen) gtk_window_maximize(win);
    return raw;
  }

  // Offscreen windows are always shown, as they never appear on screen; a hidden window shows only
  // its box, so the view is realised and loads while the window stays unmapped until App::show.
  void show_window(Window& w) {
    if (w.options.offscreen) {
      gtk_widget_show_all(w.window);
    } else if (w.options.visible) {
      gtk_widget_show_all(w.window);
    } else {
      gtk_widget_show_all(w.box);  // realise the content; the window itself stays unmapped
    }
  }

  // --- dispatch -------------------------------------------------------------------------------
  void dispatch(const std::string& label, const std::string& origin, bool local, wire::Call call, Responder r) {
    // Copied because `call` is moved into the handler, and the name is still needed for the error
    // texts.
    const std::string name = call.command;
    try {
      permissions::Decision d;
      // An authority decides when one is set; without one, a local page may call any command not
      // starting with "plugin:" as the app's own, e.g. "save" from a local page goes to the router
      // while "plugin:x" or a call from a remote page is refused.
      if (options.authority) {
        d = options.authority->decide(name, label, label, permissions::Origin{local, origin});
      } else if (local && name.rfind("plugin:", 0) != 0) {
        d.outcome = permissions::Decision::Outcome::OwnCommand;
      } else {
        d.message = permissions::CommandAuthority::not_allowed_message(name);
      }
      switch (d.outcome) {
        case permissions::Decision::Outcome::NotAllowed:
          r.reject(d.message);
          return;
        case permissions::Decision::Outcome::BuiltIn: {
          // The decision names the extension; if none is registered under that name the call is
          // answered as not found.
          auto it = extensions.find(d.extension);
          if (it == extensions.end()) {
            r.reject(wire::command_not_found(name));
            return;
          }
          it->second(Invocation{*self, label, origin, d.command, std::move(call)}, r);
          return;
        }
        case permissions::Decision::Outcome::OwnCommand:
          // The router may keep `r` and answer later; when it returns false it did not take the
          // call, and the not-found rejection is sent only if nothing was answered yet.
          if (!router || !router(label, origin, std::move(call), r)) {
            if (!r.settled()) r.reject(wire::command_not_found(name));
          }
          return;
      }
    } catch (const std::exception& e) {
      r.reject(std::string("command failed: ") + e.what());
    } catch (...) {
      r.reject("command failed");
    }
  }

  // Is the calling page local? Both the web view's document and the request's Origin (when sent) must
  // be the app scheme; the origin reported is the one that is not.
  static std::pair<bool, std::string> classify(WebKitWebView* view, const char* origin_header) {
    // Both checks must pass: the view's document must be local, and an Origin header, when present
    // and non-empty, must be exactly kAppOrigin; e.g. a local page with Origin "null" is not local
    // and is reported as "null".
    const char* uri = webkit_web_view_get_uri(view);
    std::string page = uri != nullptr ? uri : "";
    if (!is_local_url(page)) return {false, page};
    if (origin_header != nullptr && *origin_header != '\0' && std::string_view(origin_header) != kAppOrigin) {
      return {false, origin_header};
    }
    return {true, page};
  }

  // A popup's "about:blank" document belongs to its opener's origin, so it is local when its
  // opener's page is; every other document by its own address.
  std::pair<bool, std::string> classify_window(const Window& w, const char* origin_header) const {
    // Only a non-local "about:blank" in a popup is looked at again; an Origin header other than
    // the app's still keeps it non-local.
    auto result = classify(w.view, origin_header);
    if (result.first || !w.related || result.second != "about:blank") return result;
    if (origin_header != nullptr && *origin_header != '\0' && std::string_view(origin_header) != kAppOrigin) {
      return result;
    }
    // The opener is found through its view, so once the opener's window is closed the popup's
    // blank document stays non-local.
    Window* opener = w.opener != nullptr ? find_view(w.opener) : nullptr;
    if (opener == nullptr) return result;
    const char* uri = webkit_web_view_get_uri(opener->view);
    if (uri != nullptr && is_local_url(uri)) return {true, "about:blank"};
    return result;
  }

  // One timing mark per call (TOVIK_TRACE): the page's stamps (entered invoke, handed over), when
  // the native side had it, when its text was in hand, and now (its arguments parsed).
  static void trace_call(const char* road, const std::string& name, const std::string& page_stamps,
                         std::size_t size, double arrived, double read) {
    // E.g. " size=12 arrived=1.234 read=1.250" for a 12-byte body; the page stamps go in as sent,
    // or "-" when none came.
    char buf[160];
    std::snprintf(buf, sizeof buf, " size=%zu arrived=%.3f read=%.3f", size, arrived, read);
    trace::mark(std::string("call ") + road + " " + name + " page=" + (page_stamps.empty() ? "-" : page_stamps) +
                buf);
  }

  // --- the ipc scheme -------------------------------------------------------------------------
  // An answer given on the UI thread goes out at once (a round trip saves a turn of the loop);
  // from any other thread it is carried over.
  static void on_ui_thread(std::function<void()> task) {
    // The thread owning the default main context is the one running the GTK loop.
    if (g_main_context_is_owner(g_main_context_default())) {
      task();
    } else {
      runtime::post_ui(std::move(task));
    }
  }

  // The HTTP status is always 200; success or failure travels in the Tovik-Ipc-Status header,
  // which the expose header makes readable to the page's cross-origin fetch.
  static void finish_ipc(WebKitURISchemeRequest* request, std::string origin, bool ok, const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The caller's Origin is echoed back, or "*" when the request carried none.
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin.c_str());
    soup_message_headers_append(h, "Access-Control-Expose-Headers", "Tovik-Ipc-Status");
    soup_message_headers_append(h, "Tovik-Ipc-Status", ok ? "ok" : "error");
    soup_message_headers_append(h, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds what it still needs, so the local references to response, stream and
    // bytes are dropped.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Runs for each request to the ipc scheme: answers preflights, builds a Responder that finishes
  // this request, reads the command name, headers and body into a wire::Call and hands it to
  // dispatch.
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    SoupMessageHeaders* in_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = in_headers ? soup_message_headers_get_one(in_headers, "Origin") : nullptr;
    std::string cors_origin = origin_header ? origin_header : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Preflights are answered at once with 204 and no key check, and a browser may cache the
    // answer for 86400 s (one day).
    if (method != nullptr && std::strcmp(method, "OPTIONS") == 0) {
      // A preflight: allow the bridge's own headers; the call itself is checked when it comes.
      GInputStream* stream = g_memory_input_stream_new();
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
      webkit_uri_scheme_response_set_status(response, 204, nullptr);
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(h, "Access-Control-Allow-Origin", cors_origin.empty() ? "*" : cors_origin.c_str());
      soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
      soup_message_headers_append(h, "Access-Control-Allow-Headers", "*");
      soup_message_headers_append(h, "Access-Control-Max-Age", "86400");
      webkit_uri_scheme_response_set_http_headers(response, h);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      return;
    }
    const double arrived = trace::on() ? trace::now_ms() : 0;
    Window* w = view ? impl->find_view(view) : nullptr;
    // The request is kept alive until the delivered answer finishes it and drops this reference,
    // since the command may answer after this function returns.
    g_object_ref(request);
    auto state = std::make_shared<Responder::State>();
    // The answer may come from any thread; on_ui_thread carries the finishing of the request to
    // the UI thread.
    state->deliver = [request, cors_origin](bool ok, std::string body) {
      on_ui_thread([request, cors_origin, ok, body = std::move(body)] {
        finish_ipc(request, cors_origin, ok, body);
        g_object_unref(request);
        if (trace::on()) trace::mark("answered post " + std::to_string(body.size()));
      });
    };
    Responder responder(state);
    // From here the Responder holds the only reference, so dropping it unanswered ends in ~State's
    // rejection and the request is still finished.
    state.reset();
    // An unknown view still gets an answer, so its request is not left pending.
    if (w == nullptr) {
      responder.reject("the calling web view is unknown");
      return;
    }
    // The command name is the path after "/", percent-decoded.
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string name;
    if (path != nullptr) {
      // The leading '/' is dropped and the rest percent-decoded, e.g. "/plugin%3Ax" → "plugin:x";
      // for escapes GLib cannot decode it returns null and the name stays empty.
      char* unescaped = g_uri_unescape_string(path[0] == '/' ? path + 1 : path, nullptr);
      if (unescaped != nullptr) {
        name = unescaped;
        g_free(unescaped);
      }
    }
    auto [local, origin] = impl->classify_window(*w, origin_header);
    const char* key = in_headers ? soup_message_headers_get_one(in_headers, "Tovik-Invoke-Key") : nullptr;
    // Local needs both the page classification and the exact bridge key in the Tovik-Invoke-Key
    // header.
    if (key == nullptr || impl->bridge_secret != key) local = false;

    wire::Call call;
    call.command = name;
    call.view_id = w->id;
    std::string content_type;
    std::string page_stamps;
    std::string layout;
    if (in_headers != nullptr) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, in_headers);
      const char *hn, *hv;
      // Header names are compared without case; the key is never passed to handlers, the trace and
      // layout headers are taken out, and Content-Type is both remembered and passed on.
      while (soup_message_headers_iter_next(&it, &hn, &hv)) {
        if (g_ascii_strcasecmp(hn, "Tovik-Invoke-Key") == 0) continue;
        if (g_ascii_strcasecmp(hn, "Tovik-Trace") == 0) {
          page_stamps = hv;
          continue;
        }
        if (g_ascii_strcasecmp(hn, wire::kPackedLayoutHeader.data()) == 0) {
          layout = hv;
          continue;
        }
        if (g_ascii_strcasecmp(hn, "Content-Type") == 0) content_type = hv;
        call.headers.emplace_back(hn, hv);
      }
    }
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    std::size_t size = 0;
    // Returns the bytes read, 0 at the end or when there is no body, and -1 on a read error;
    // `size` totals the bytes for the trace mark.
    const wire::BodyReader read_body = [in, &size](void* into, std::size_t n) -> std::ptrdiff_t {
      if (in == nullptr) return 0;
      const gssize got = g_input_stream_read(in, into, n, nullptr, nullptr);
      if (got > 0) size += static_cast<std::size_t>(got);
      return got < 0 ? -1 : got;
    };
    // Only an exact match takes the packed path, which reads the body piece by piece according to
    // `layout`.
    if (content_type == wire::kPackedContentType) {
      // Each byte list goes from the body straight into its own bytes.
      auto args = wire::read_packed_call(name, layout, read_body);
      // The body stream is released once it has been read.
      if (in != nullptr) g_object_unref(in);
      if (trace::on()) trace_call("packed", name, page_stamps, size, arrived, trace::now_ms());
      if (!args) return responder.reject(args.error());
      call.payload = std::move(*args);
    } else {
      std::string body;
      char buf[65536];
      std::ptrdiff_t n;
      while ((n = read_body(buf, sizeof buf)) > 0) body.append(buf, static_cast<std::size_t>(n));
      if (in != nullptr) g_object_unref(in);
      const double read = trace::on() ? trace::now_ms() : 0;
      // A prefix test, so "application/json; charset=utf-8" counts; an empty body gives {} and
      // unparsable text is refused before any handler runs.
      if (content_type.rfind("application/json", 0) == 0) {
        json payload = body.empty() ? json::object() : json::parse(body, nullptr, false);
        if (trace::on()) trace_call("post", name, page_stamps, body.size(), arrived, read);
        if (payload.is_discarded()) return responder.reject(wire::invalid_json_arguments(name));
        call.payload = std::move(payload);
      } else {
        // Any other type passes the raw body bytes on as a string.
        call.payload = std::move(body);
      }
    }
    impl->dispatch(w->label, origin, local, std::move(call), std::move(responder));
  }

  // The message channel (JSON calls): one JSON text {cmd, key, json | raw (Base64), headers}.
  static gboolean on_script_message(WebKitUserContentManager* content_manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const double arrived = trace::on() ? trace::now_ms() : 0;
    // The message is read once: its text can be large.
    char* text = jsc_value_to_string(value);
    const double read = trace::on() ? trace::now_ms() : 0;
    const std::size_t text_size = text != nullptr ? std::strlen(text) : 0;
    // Text that is not JSON becomes a discarded value; it is refused as malformed only after the
    // Responder exists, so the page still gets a reply.
    json msg = json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    // The bridge says whether its document has an opener: a manager shared with a window.open
    // popup serves both, and only that tells them apart (routing, not a wall: the popup's content
    // comes from its opener).
    const bool from_popup =
        msg.is_object() && msg.contains("opened") && msg["opened"].is_boolean() && msg["opened"].get<bool>();
    Window* w = nullptr;
    {
      std::lock_guard lock(impl->mu);
      for (const auto& win : impl->windows) {
        // The opener's windows have `related` false and its popups true, so the "opened" flag
        // selects which side of a shared manager sent the message.
        if (win->content_manager == content_manager && win->related == from_popup) w = win.get();
      }
    }
    // The reply and the JS context are held until the delivered answer has been returned through
    // them.
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    auto state = std::make_shared<Responder::State>();
    state->deliver = [reply, ctx](bool ok, std::string body) {
      on_ui_thread([reply, ctx, ok, body = std::move(body)] {
        // The body is spliced in as JSON, e.g. success with `42` gives {"ok":true,"value":42} and
        // failure with `"no"` gives {"ok":false,"error":"no"}; the page receives this as a string.
        std::string text = std::string("{\"ok\":") + (ok ? "true,\"value\":" : "false,\"error\":") + body + "}";
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
        if (trace::on()) trace::mark("answered message " + std::to_string(text.size()));
      });
    };
    Responder responder(state);
    state.reset();
    if (w == nullptr) {
      responder.reject("the calling web view is unknown");
      // TRUE marks the message as handled here; the reply itself has already gone through the
      // Responder.
      return TRUE;
    }
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      responder.reject(std::string(wire::kMalformedCall));
      return TRUE;
    }
    auto [local, origin] = impl->classify_window(*w, nullptr);
    // As on the ipc scheme, local needs the exact bridge key in the message's "key" field.
    if (!msg.contains("key") || !msg["key"].is_string() || msg["key"].get<std::string>() != impl->bridge_secret) {
      local = false;
    }
    wire::Call call;
    call.command = msg["cmd"].get<std::string>();
    call.view_id = w->id;
    if (trace::on()) {
      std::string stamps;
      // Stamps are taken only from an array of exactly two numbers.
      if (auto t = msg.find("trace"); t != msg.end() && t->is_array() && t->size() == 2)
        if ((*t)[0].is_number() && (*t)[1].is_number())
          stamps = wire::float_text((*t)[0].get<double>()) + " " + wire::float_text((*t)[1].get<double>());
      trace_call("message", call.command, stamps, text_size, arrived, read);
    }
    // Only string values are kept as headers; others are dropped silently.
    if (auto h = msg.find("headers"); h != msg.end() && h->is_object()) {
      for (auto& [k, v] : h->items()) {
        if (v.is_string()) call.headers.emplace_back(k, v.get<std::string>());
      }
    }
    // "raw" wins over "json": its Base64 becomes the byte payload, and text that does not decode
    // is refused as malformed; with neither field the payload is {}.
    if (auto raw = msg.find("raw"); raw != msg.end() && raw->is_string()) {
      auto bytes = base64::decode(raw->get<std::string>());
      if (!bytes) {
        responder.reject(std::string(wire::kMalformedCall));
        return TRUE;
      }
      call.payload = std::string(bytes->begin(), bytes->end());
    } else if (auto j = msg.find("json"); j != msg.end()) {
      call.payload = *j;
    } else {
      call.payload = json::object();
    }
    impl->dispatch(w->label, origin, local, std::move(call), std::move(responder));
    return TRUE;
  }

  // --- the asset scheme -----------------------------------------------------------------------
  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    // Runs for each request to the asset scheme; the lookup is copied so the worker thread reads
    // its own copy, not the options.
    auto* impl = static_cast<Impl*>(data);
    const char* p = webkit_uri_scheme_request_get_path(request);
    std::string path = p != nullptr ? p : "";
    if (trace::on()) trace::mark("asset asked " + path);
    g_object_ref(request);
    // Decompressing a large asset must not hold the UI thread.
    AssetLookup lookup = impl->options.assets;
    runtime::Runtime::shared().spawn([request, path = std::move(path), lookup = std::move(lookup)] {
      // A shared_ptr keeps the task below copyable, as std::function needs, without copying the
      // asset bytes.
      auto served = std::make_shared<std::optional<ServedAsset>>(serve_asset(path, lookup));
      runtime::post_ui([request, served] {
        // An unknown path is answered with a not-found error instead of being left pending.
        if (!served->has_value()) {
          GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for this path");
          webkit_uri_scheme_request_finish_error(request, e);
          g_error_free(e);
        } else {
          // The bytes move into a heap string that the GBytes owns; the free function deletes it
          // when the last reference to the bytes is dropped, after WebKit has read them.
          auto* holder = new std::string(std::move((*served)->bytes));
          GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                                     [](gpointer d) { delete static_cast<std::string*>(d); }, holder);
          // WebKit hands each read on to the web process as one message; pieces of 2 KiB measured
          // quicker than its own 8 KiB reads (bench/webview).
          GInputStream* stream = bytes_stream_new(bytes, 2048);
          WebKitURISchemeResponse* response =
              webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
          webkit_uri_scheme_response_set_status(response, 200, nullptr);
          const char* type = (*served)->content_type.c_str();
          webkit_uri_scheme_response_set_content_type(response, type);
          // The type above only tells WebKit how to load the asset; the page sees (in fetch, Blob
          // types and WebAssembly's streaming compile) the response's headers alone.
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          // The page reads the type only from these headers, so it is set here as well as on the
          // response.
          soup_message_headers_replace(headers, "Content-Type", type);
          webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
          webkit_uri_scheme_request_finish_with_response(request, response);
          g_object_unref(response);
          g_object_unref(stream);
          g_bytes_unref(bytes);
        }
        g_object_unref(request);
      });
    });
  }

  // --- signals --------------------------------------------------------------------------------
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Only navigation actions reach the callback; FALSE leaves every other decision to WebKit's
    // default.
    auto* impl = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    Window* w = impl->find_view(view);
    if (w == nullptr || !w->options.on_navigation) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    bool allow = true;
    try {
      // A throwing callback blocks the navigation.
      allow = w->options.on_navigation(uri != nullptr ? uri : "");
    } catch (...) {
      allow = false;
    }
    if (!allow) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Indexed by the WebKitLoadEvent value, which runs from started to finished.
    static const char* const names[] = {"started", "redirected", "committed", "finished"};
    Window* w = static_cast<Impl*>(data)->find_view(view);
    trace::mark(std::string("load ") + names[event] + " " + (w != nullptr ? w->label : "?"));
  }

  // Runs for window.open; returning null refuses the popup. An accepted popup is built related to
  // the opener's view and shown only at ready-to-show, once WebKit has set its window properties.
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* opener = impl->find_view(view);
    if (opener == nullptr || !opener->options.on_new_window) return nullptr;
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    NewWindowRequest nr;
    nr.url = uri != nullptr ? uri : "";
    std::optional<WindowOptions> answer;
    try {
      answer = opener->options.on_new_window(nr);
    } catch (...) {
      answer.reset();
    }
    if (!answer) return nullptr;
    // Copied before the options are moved into build, which may fail.
    auto on_failed = answer->on_open_failed;
    auto built = impl->build(std::move(*answer), view, true);
    if (!built) {
      if (on_failed) {
        on_failed(built.error());
      } else {
        std::fprintf(stderr, "tovik: window could not open: %s\n", built.error().c_str());
      }
      return nullptr;
    }
    // The window is shown from on_ready_to_show, not here.
    g_signal_connect((*built)->view, "ready-to-show", G_CALLBACK(on_ready_to_show), impl);
    return GTK_WIDGET((*built)->view);
  }

  // A window made for window.open: take the requested geometry, then show it.
  static void on_ready_to_show(WebKitWebView* view, gpointer data) {
    // Applies the geometry asked for by window.open: a width or height of 0 means none was asked
    // and the options' value is used, then the minimum applies, e.g. width=200 with min_width 300
    // gives 300.
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_view(view);
    if (w == nullptr) return;
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
    GdkRectangle g{};
    webkit_window_properties_get_geometry(props, &g);
    if (!w->options.offscreen) {
      int width = g.width > 0 ? g.width : static_cast<int>(w->options.width);
      int height = g.height > 0 ? g.height : static_cast<int>(w->options.height);
      width = std::max(width, static_cast<int>(w->options.min_width.value_or(0)));
      height = std::max(height, static_cast<int>(w->options.min_height.value_or(0)));
      gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
      // A position is used only when one was asked, i.e. not (0, 0).
      if (g.x != 0 || g.y != 0) gtk_window_move(GTK_WINDOW(w->window), g.x, g.y);
    }
    impl->show_window(*w);
  }

  // TRUE means handled, so the page sees no dialog: an alert just returns, a confirm returns
  // false, and prompts and leave-page checks are silenced only in All mode, where leaving is
  // confirmed.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    const int silent = static_cast<Impl*>(data)->silent_script_dialogs;
    if (silent < 0) return FALSE;
    const bool all = silent == static_cast<int>(App::SilentDialogs::All);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        return TRUE;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        return TRUE;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        return all ? TRUE : FALSE;  // handled without text: the page's prompt returns null
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        if (!all) return FALSE;
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
      default:
        return FALSE;
    }
  }
  // The title callback's exceptions are swallowed, as are those of the other window callbacks.
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_view(view);
    if (w == nullptr || !w->options.on_title) return;
    const char* t = webkit_web_view_get_title(view);
    try {
      w->options.on_title(t != nullptr ? t : "");
    } catch (...) {
    }
  }

  // Stores the URIs of the data just received; the list is cleared first, so data without URIs
  // leaves none behind.
  static void on_drag_data(GtkWidget* widget, GdkDragContext*, gint, gint, GtkSelectionData* sel, guint, guint,
                           gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_view(WEBKIT_WEB_VIEW(widget));
    if (w == nullptr) return;
    w->last_drag_uris.clear();
    if (gchar** uris = gtk_selection_data_get_uris(sel)) {
      for (gchar** u = uris; *u != nullptr; ++u) w->last_drag_uris.emplace_back(*u);
      g_strfreev(uris);
    }
  }

  // Turns the stored URIs into local paths; URIs that are not file URIs give no path and are
  // skipped, and the handler runs only when at least one path remains.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext*, gint, gint, guint, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_view(WEBKIT_WEB_VIEW(widget));
    if (w == nullptr || !w->options.drag_drop || !impl->drop_handler) return FALSE;
    std::vector<fs::path> paths;
    for (const auto& u : w->last_drag_uris) {
      if (gchar* file = g_filename_from_uri(u.c_str(), nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    if (!paths.empty()) impl->drop_handler(w->label, paths);
    return FALSE;  // the page still gets its drop
  }

  // Accepts a null window, so callers can pass a lookup result straight in.
  static void emit_event(Window* w, WindowEvent e) {
    if (w == nullptr || !w->options.on_window_event) return;
    try {
      w->options.on_window_event(e);
    } catch (...) {
    }
  }

  // Geometry is remembered while the window still exists; FALSE lets GTK go on and destroy it.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_widget(widget);
    if (w != nullptr) impl->remember(*w);
    emit_event(w, WindowEvent::CloseRequested);
    return FALSE;
  }

  // Takes the window out of the list, undoes its shared scripts and its manager reference, reports
  // Destroyed, stores state, and quits when this was the last window and exit_on_last_window is
  // set.
  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_widget(widget);
    if (w == nullptr) return;
    impl->remember(*w);
    // Ownership moves here, so the Window outlives its list entry until this function returns.
    std::unique_ptr<Window> owned;
    {
      std::lock_guard lock(impl->mu);
      for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
        if (it->get() == w) {
          owned = std::move(*it);
          impl->windows.erase(it);
          break;
        }
      }
    }
    // The popup's scripts leave the shared manager, so later documents of that manager no longer
    // receive them.
    for (WebKitUserScript* script : owned->shared_scripts) {
      if (owned->content_manager != nullptr) webkit_user_content_manager_remove_script(owned->content_manager, script);
      webkit_user_script_unref(script);
    }
    if (owned->content_manager != nullptr) g_object_unref(owned->content_manager);
    emit_event(owned.get(), WindowEvent::Destroyed);
    if (impl->options.window_state_file && !owned->options.offscreen) impl->store_state();
    bool none_left;
    {
      std::lock_guard lock(impl->mu);
      none_left = impl->windows.empty();
    }
    // `running` stops a quit from a destroy that happens outside run, such as in ~App.
    if (none_left && impl->options.exit_on_last_window && impl->running) impl->quit(0);
  }

  // Geometry is recorded only in the normal state, so remember keeps the unmaximized size; Moved
  // and Resized are still reported while maximized.
  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_widget(widget);
    if (w == nullptr) return FALSE;
    int x, y, width, height;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    bool moved = x != w->x || y != w->y;
    bool resized = width != w->width || height != w->height;
    if (!w->maximized && !w->fullscreen) {
      w->x = x;
      w->y = y;
      w->width = width;
      w->height = height;
      w->geometry_known = true;
    }
    if (moved) emit_event(w, WindowEvent::Moved);
    if (resized) emit_event(w, WindowEvent::Resized);
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* e, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_widget(widget);
    if (w == nullptr) return FALSE;
    // Each flag is read from the new state bits, so leaving a state clears it.
    w->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w->geometry_known = true;
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_widget(widget);
    if (w != nullptr) w->focused = true;
    // The event is sent even for an unknown window; emit_event ignores null.
    emit_event(w, WindowEvent::Focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_widget(widget);
    if (w != nullptr) w->focused = false;
    emit_event(w, WindowEvent::Unfocused);
    return FALSE;
  }
};

// ---------------------------------------------------------------------------------------------
// App

namespace {
// The schemes are registered once per process and answer for the App that is alive.
void* live_app_impl = nullptr;  // App::Impl*
// Scheme requests that arrive with no App alive are ended with a closed error instead of being
// left waiting.
void finish_gone(WebKitURISchemeRequest* r) {
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
  webkit_uri_scheme_request_finish_error(r, e);
  g_error_free(e);
}
}  // namespace

// `self` lets the Impl hand the App to extension handlers and the menu bar.
App::App() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

App::~App() {
  // Cleared first, so scheme requests from here on are refused rather than handed to this Impl.
  if (live_app_impl == impl_.get()) live_app_impl = nullptr;
  std::vector<GtkWidget*> widgets;
  {
    std::lock_guard lock(impl_->mu);
    // Widgets are collected under the lock and destroyed outside it, since on_destroy takes the
    // same non-recursive mutex.
    for (const auto& w : impl_->windows) widgets.push_back(w->window);
  }
  impl_->running = false;
  // Keeps the destroys below from calling quit and its exit hooks.
  impl_->options.exit_on_last_window = false;
  for (GtkWidget* w : widgets) gtk_widget_destroy(w);
  forget_menu_bar(this);
  // Drops the reference taken with g_object_ref_sink in create.
  if (impl_->shared_process_view != nullptr) g_object_unref(impl_->shared_process_view);
}

Result<std::unique_ptr<App>> App::create(Options options) {
  // GTK is set up once per process; its result is kept, so every later create fails the same way
  // without a display.
  static std::once_flag gtk_once;
  static bool gtk_ok = false;
  std::call_once(gtk_once, [] { gtk_ok = gtk_init_check(nullptr, nullptr); });
  if (!gtk_ok) return err("cannot open display");
  std::unique_ptr<App> app(new App());
  Impl& impl = *app->impl_;
  impl.options = std::move(options);
  // Each App gets its own key, built into its own bridge script.
  impl.bridge_secret = random_key();
  impl.bridge = make_bridge_script(impl.bridge_secret, trace::on());
  impl.load_state();
  // With tracing on, the asset lookup is wrapped to mark each asset found with its size.
  if (trace::on() && impl.options.assets) {
    // Each asset found, with its size: the other half of an "asset asked" mark.
    impl.options.assets = [lookup = std::move(impl.options.assets)](std::string_view path) {
      auto bytes = lookup(path);
      if (bytes) trace::mark("asset found " + std::string(path) + " " + std::to_string(bytes->size()));
      return bytes;
    };
  }

  // One web context for the process; its schemes are registered once.
  static WebKitWebContext* context = nullptr;
  // Set on every create, so the most recently created App receives scheme requests.
  live_app_impl = &impl;
  if (context == nullptr) {
    context = webkit_web_context_get_default();
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    // Both schemes count as secure and CORS-enabled.
    for (const char* scheme : {"tovik-app", "ipc"}) {
      webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
    }
    // The schemes go to whichever App is alive (one per process in practice; tests make several).
    webkit_web_context_register_uri_scheme(
        context, "tovik-app", [](WebKitURISchemeRequest* r, gpointer) { 
          if (live_app_impl == nullptr) return finish_gone(r);
          Impl::on_app_request(r, static_cast<Impl*>(live_app_impl));
        }, nullptr,
        nullptr);
    webkit_web_context_register_uri_scheme(
        context, "ipc", [](WebKitURISchemeRequest* r, gpointer) { 
          if (live_app_impl == nullptr) return finish_gone(r);
          Impl::on_ipc_request(r, static_cast<Impl*>(live_app_impl));
        }, nullptr,
        nullptr);
  }
  impl.context = context;
  // A hidden view on about:blank; windows made by create_window are related to it and so share its
  // web process.
  if (impl.options.share_web_process) {
    // A web view starts with a floating reference; ref_sink makes it the App's own, dropped in
    // ~App.
    impl.shared_process_view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                                              context, nullptr)));
    webkit_web_view_load_uri(impl.shared_process_view, "about:blank");
  }
  return app;
}

void App::set_router(Router router) { impl_->router = std::move(router); }

void App::register_extension(std::string name, ExtensionHandler handler) {
  // Registering a name again replaces the earlier handler.
  impl_->extensions[std::move(name)] = std::move(handler);
}

bool App::has_extension(std::string_view name) const { return impl_->extensions.find(name) != impl_->extensions.end(); }

void App::on_drop(std::function<void(const std::string&, const std::vector<fs::path>&)> handler) {
  impl_->drop_handler = std::move(handler);
}

// Hooks run in the order added.
void App::on_exit(std::function<void()> hook) { impl_->exit_hooks.push_back(std::move(hook)); }

// Read by make_content_manager, so only windows built afterwards get the script.
void App::add_page_script(std::string script) { impl_->page_scripts.push_back(std::move(script)); }

void App::silence_script_dialogs(SilentDialogs which) { impl_->silent_script_dialogs = static_cast<int>(which); }

Status App::create_window(WindowOptions options) {
  // The URL is resolved before the options are moved into build.
  std::string url = app_url(options.url);
  // Windows made here are never treated as opened by a page; they share the process only when
  // share_web_process made a shared view.
  auto built = impl_->build(std::move(options), impl_->shared_process_view, false);
  if (!built) return std::move(built).take_error();
  Window* w = *built;
  webkit_web_view_load_uri(w->view, url.c_str());
  impl_->show_window(*w);
  return {};
}

bool App::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

std::optional<std::uint64_t> App::view_id(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& w : impl_->windows)
    if (w->label == label) return w->id;
  return std::nullopt;
}

std::vector<std::string> App::labels() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& w : impl_->windows) out.push_back(w->label);
  return out;
}

// Most fields are read live from GTK and WebKit; minimized and fullscreen come from the last
// window-state event.
std::optional<WindowInfo> App::window_info(std::string_view label) const {
  Window* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  WindowInfo i;
  i.label = w->label;
  const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
  i.title = t != nullptr ? t : "";
  const char* u = webkit_web_view_get_uri(w->view);
  i.url = u != nullptr ? u : "";
  gtk_window_get_position(GTK_WINDOW(w->window), &i.x, &i.y);
  gtk_window_get_size(GTK_WINDOW(w->window), &i.width, &i.height);
  i.visible = gtk_widget_get_visible(w->window);
  i.focused = gtk_window_is_active(GTK_WINDOW(w->window));
  i.maximized = gtk_window_is_maximized(GTK_WINDOW(w->window));
  i.minimized = w->minimized;
  i.fullscreen = w->fullscreen;
  i.resizable = gtk_window_get_resizable(GTK_WINDOW(w->window));
  i.decorated = gtk_window_get_decorated(GTK_WINDOW(w->window));
  i.scale_factor = gtk_widget_get_scale_factor(w->window);
  i.zoom = webkit_web_view_get_zoom_level(w->view);
  return i;
}

bool App::show(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  // Recorded in the options, which show_window reads.
  w->options.visible = true;
  gtk_widget_show_all(w->window);
  return true;
}
bool App::hide(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_hide(w->window);
  return true;
}
bool App::focus(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}
bool App::unminimize(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}
bool App::set_title(std::string_view label, std::string_view title) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  // Copied because GTK needs a NUL-terminated title.
  gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
  return true;
}
bool App::set_zoom(std::string_view label, double factor) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  // The factor is WebKit's zoom level, where 1.0 is normal size.
  webkit_web_view_set_zoom_level(w->view, factor);
  return true;
}
bool App::toggle_maximize(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  if (gtk_window_is_maximized(GTK_WINDOW(w->window))) {
    gtk_window_unmaximize(GTK_WINDOW(w->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(w->window));
  }
  return true;
}
bool App::navigate(std::string_view label, std::string_view url) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  // Relative URLs resolve through app_url, e.g. "settings.html" → kAppOrigin + "/settings.html".
  webkit_web_view_load_uri(w->view, app_url(url).c_str());
  return true;
}

bool App::toggle_devtools(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
  // The inspector has a web view only while it is open.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return true;
}

void App::close(std::string_view label) {
  std::string l(label);
  // Posted to the UI thread, so it may be called from any thread; closing goes through
  // delete-event, so CloseRequested is reported before Destroyed.
  post([this, l] {
    if (Window* w = impl_->find(l)) gtk_window_close(GTK_WINDOW(w->window));
  });
}

void App::destroy(std::string_view label) {
  std::string l(label);
  // Unlike close, destroying skips delete-event, so no CloseRequested is sent.
  post([this, l] {
    if (Window* w = impl_->find(l)) gtk_widget_destroy(w->window);
  });
}

namespace {
// Carries the callback through WebKit's async call; eval_finished frees it.
struct EvalData {
  std::function<void(Result<json>)> done;
};
void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Owned from here, so it is freed on every path out.
  std::unique_ptr<EvalData> d(static_cast<EvalData*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!d->done) {
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    return;
  }
  if (value == nullptr) {
    std::string msg = error != nullptr ? error->message : "script failed";
    if (error) g_error_free(error);
    d->done(err(msg));
    return;
  }
  json out = nullptr;
  // Undefined and null give JSON null; other values go through JSON text, and text that does not
  // parse also gives null.
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      out = json::parse(text, nullptr, false);
      if (out.is_discarded()) out = nullptr;
      g_free(text);
    }
  }
  g_object_unref(value);
  d->done(std::move(out));
}
}  // namespace

void App::eval(std::string label, std::string script, std::function<void(Result<json>)> done) {
  // Posted to the UI thread; an unknown label is answered with an error, when a callback was
  // given.
  post([this, label = std::move(label), script = std::move(script), done = std::move(done)]() mutable {
    Window* w = impl_->find(label);
    if (w == nullptr) {
      if (done) done(err("no window labelled `" + label + "`"));
      return;
    }
    auto* d = new EvalData{std::move(done)};
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, eval_finished, d);
  });
}

void App::post(std::function<void()> task) { runtime::post_ui(std::move(task)); }

int App::run() {
  // When quit has already run, the loop is not entered and the stored status is returned.
  if (impl_->exiting) return impl_->exit_status;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_status;
}

void App::exit(int status) {
  // Posted, so the quit runs on the UI thread inside the loop.
  post([this, status] { impl_->quit(status); });
}

Status App::restart() {
  // State is stored and exit hooks run before the process image is replaced.
  impl_->finish_run();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  // The arguments are NUL-separated, e.g. "app\0--x\0" gives ["app", "--x"].
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (args.empty()) return err("restart: the process's arguments are unknown");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // After an update has replaced the executable, /proc/self/exe still names the old, deleted file:
  // start what now lies at its path instead.
  std::string exe = "/proc/self/exe";
  // The path is used only when it exists and is executable; otherwise /proc/self/exe.
  if (auto path = process::executable_path(); path && ::access(path->c_str(), X_OK) == 0) exe = path->string();
  // execv returns only on failure, leaving errno for the error text.
  execv(exe.c_str(), argv.data());
  return err(std::string("restart: ") + std::strerror(errno));
}

const std::string& App::bridge_script() const { return impl_->bridge; }

}  // namespace tovik::webview
