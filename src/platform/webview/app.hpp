#pragma once
// The application: GTK 3 event loop, windows with one WebKitGTK web view each (window and web view
// share a label), the built-in assets served under the application's own scheme, and the command
// bridge that hands every page call to the command authority, the registered extensions and the
// running mode's router. Plain C++ on purpose: no GTK or WebKit type crosses this header.
//
// Threads: construct, run and call the window operations on the UI thread (the thread that calls
// `run`). `post`, `eval`, `exit`, `has_window`, `labels` and every Responder are safe from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/menu.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::permissions {
class CommandAuthority;
}

namespace tovik::webview {

// The application's own origin: pages of the built-in web application live under it.
inline constexpr std::string_view kAppScheme = "tovik-app";
inline constexpr std::string_view kAppOrigin = "tovik-app://localhost";
// The page bridge posts calls to "ipc://localhost/<command>".
inline constexpr std::string_view kIpcScheme = "ipc";

// Settles one page promise exactly once, from any thread; the reply is carried to the UI thread.
// A responder dropped without an answer rejects the promise, so no call is left hanging.
class Responder {
 public:
  void resolve(wire::ordered_json value) const;
  // Resolves with an answer already written as compact JSON text (large answers skip the JSON
  // value). The text must be valid JSON.
  void resolve_json(std::string json_text) const;
  void reject(std::string message) const;
  // Either of the two above from a result.
  template <class T>
  void settle(Result<T> r) const {
    if (r) {
      resolve(wire::ordered_json(std::move(*r)));
    } else {
      reject(r.error());
    }
  }
  // Resolves with JSON text already written (large answers never become a JSON value), or rejects.
  void settle_json(Result<std::string> json_text) const {
    if (json_text) {
      resolve_json(std::move(*json_text));
    } else {
      reject(json_text.error());
    }
  }
  bool settled() const;

  // A responder whose answer goes to `deliver` (ok, the answer as JSON text) on the settling thread:
  // for routers driven without a web view.
  static Responder to(std::function<void(bool ok, std::string json_body)> deliver);

  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The running mode's router: returns true when it answered the call (or will, from a task) and false
// when the name is not one of its commands; the bridge then rejects with wire::command_not_found.
using Router = std::function<bool(const std::string& label, const std::string& origin, wire::Call call,
                                  Responder responder)>;

class App;

// A built-in command that the authority admitted, as its extension receives it.
struct Invocation {
  App& app;
  std::string label;    // window (= web view) label
  std::string origin;   // the calling page's URL
  std::string command;  // the text after "plugin:<extension>|"
  wire::Call call;      // call.command is the full name
};
using ExtensionHandler = std::function<void(Invocation invocation, Responder responder)>;

struct NewWindowRequest {
  std::string url;  // as the page asked, e.g. "about:blank"
  std::optional<double> x, y, width, height;
};

enum class WindowEvent { Focused, Unfocused, Moved, Resized, CloseRequested, Destroyed };

struct WindowOptions {
  std::string label;
  // A path inside the built-in assets ("index.html", "index.html#/tool") or an absolute URL
  // ("about:blank", "http://127.0.0.1:8000/").
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool maximized = false;
  bool offscreen = false;    // an off-screen window: renders and runs scripts, never mapped
  bool drag_drop = true;     // dropped files reach the drop handler (and the file-system scope)
  bool restore_state = true; // apply the saved window state, when the window-state store is on
  // Run in every document of the top frame before the page's own scripts, in this order.
  std::vector<std::string> init_scripts;
  // The window shows the application's menu bar (App::set_menu) above its web view.
  bool menu = false;

  // window.open from this web view: return the new window's options to create it (related to this
  // web view, so the opener controls it) or nothing to refuse.
  std::function<std::optional<WindowOptions>(const NewWindowRequest&)> on_new_window;
  // Every navigation of the top frame (the first load included): false refuses it.
  std::function<bool(const std::string& url)> on_navigation;
  std::function<void(const std::string& title)> on_title;
  std::function<void(WindowEvent)> on_window_event;
  // For a window returned by on_new_window: told why it could not be made (the request is then
  // refused); without it the failure is one generic line on standard error.
  std::function<void(const std::string& error)> on_open_failed;
};

struct WindowInfo {
  std::string label;
  std::string title;
  std::string url;
  int x = 0, y = 0, width = 0, height = 0;  // outer position, inner size in logical pixels
  bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false;
  bool resizable = true, decorated = true;
  double scale_factor = 1.0;
  double zoom = 1.0;
};

// Looks up a built-in asset by path with its leading "/"; nothing when absent.
using AssetLookup = std::function<std::optional<std::string>(std::string_view path)>;

class App {
 public:
  struct Options {
    // Pages of the built-in web application; without it the app scheme answers every path with 404.
    AssetLookup assets;
    // Decides every call; without it only own commands from the app scheme reach the router.
    std::shared_ptr<const permissions::CommandAuthority> authority;
    // The application ends with status 0 when its last window has been destroyed.
    bool exit_on_last_window = true;
    // ".window-state.json" (or another file): sizes, positions and maximized state of the windows are
    // restored from it at creation and stored at exit and when a window closes.
    std::optional<std::filesystem::path> window_state_file;
    // Top-level windows share one web process that a hidden, never-shown web view keeps alive, so
    // a new window does not pay for starting a process (the render server opens one per request).
    bool share_web_process = false;
  };

  // Fails without a display ("cannot open display") or when WebKit cannot be set up.
  static Result<std::unique_ptr<App>> create(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void set_router(Router router);
  // Built-in commands of one extension ("fs", "dialog", "window", …); a granted command of an
  // extension that nobody registered is answered as unknown.
  void register_extension(std::string name, ExtensionHandler handler);
  bool has_extension(std::string_view name) const;
  // Files and folders dropped onto a window (after the page has been told); paths are local.
  void on_drop(std::function<void(const std::string& label, const std::vector<std::filesystem::path>& paths)> handler);
  // Runs at exit, before the loop returns (the window state is stored before these).
  void on_exit(std::function<void()> hook);
  // An extension's page script: runs, like the bridge, in the top frame of every document of every
  // web view created from now on, after the bridge and before the window's own init_scripts.
  void add_page_script(std::string script);
  // Which of the page's own dialogs (WebKit's modals) are answered at once instead of shown.
  enum class SilentDialogs { AlertAndConfirm, All };
  // From now on no web view shows the chosen dialogs: an alert is dismissed, a confirm answered
  // false, and with All a prompt cancelled and a leave-page question answered "leave", so nothing
  // blocks the page (an off-screen window has nobody to answer them).
  void silence_script_dialogs(SilentDialogs which = SilentDialogs::AlertAndConfirm);

  // UI thread. Fails when the label is taken or the web view cannot be made.
  Status create_window(WindowOptions options);
  bool has_window(std::string_view label) const;  // any thread
  // The identity the bridge puts into each call from this window's web view (wire::Call::view_id).
  std::optional<std::uint64_t> view_id(std::string_view label) const;  // any thread
  std::vector<std::string> labels() const;        // any thread, in creation order
  std::optional<WindowInfo> window_info(std::string_view label) const;  // UI thread

  // UI thread, carried out at once; false when there is no such window.
  bool show(std::string_view label);
  bool hide(std::string_view label);
  bool focus(std::string_view label);
  bool unminimize(std::string_view label);
  bool set_title(std::string_view label, std::string_view title);
  bool set_zoom(std::string_view label, double factor);
  bool toggle_maximize(std::string_view label);
  bool navigate(std::string_view label, std::string_view url);
  bool toggle_devtools(std::string_view label);
  // Queued to the event loop: ask to close (as if the user did) / destroy without asking.
  void close(std::string_view label);
  void destroy(std::string_view label);

  // UI thread. Replaces the menu bar of every window created with WindowOptions::menu (and of such
  // windows created later); `on_click` gets the id of each clicked own item on the UI thread.
  // Standard items (menu::Standard) act by themselves. Fails on an accelerator it cannot read, and
  // then leaves the installed menu bar as it was.
  Status set_menu(menu::Bar bar, std::function<void(const std::string& id)> on_click);

  // Runs `script` in the page of `label` (any thread); `done` (optional) gets the result converted to
  // JSON, or the exception's message, on the UI thread.
  void eval(std::string label, std::string script,
            std::function<void(Result<wire::json>)> done = nullptr);

  void post(std::function<void()> task);  // any thread: run on the UI thread, in order

  // Runs the event loop until `exit` (or the last window, see Options); returns the exit status.
  int run();
  void exit(int status);  // any thread
  // Stores the window state and releases what on_exit hooks release, then replaces the process with a
  // new start of the same executable and arguments. Returns only on failure.
  Status restart();

  // The page global's script (the command bridge); installed into every web view automatically.
  const std::string& bridge_script() const;

 private:
  App();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

// What the asset scheme answers for a request path: the path without one trailing "/", percent-
// decoded (invalid UTF-8 becomes U+FFFD), "" → "index.html"; then the first asset that exists of the
// path, the path + ".html", the path + "/index.html" and "/index.html". The content type is the served
// key's (mime::content_type, by its name and bytes). Nothing only when "/index.html" is missing too.
struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
};
std::optional<ServedAsset> serve_asset(std::string_view request_path, const AssetLookup& lookup);

}  // namespace tovik::webview
