// The file-system extension, limited to its scope, and the save dialog that widens it by one file.
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/core/base64.hpp"
#include "platform/core/dirs.hpp"
#include "platform/core/text.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/webview/ext_common.hpp"
#include "platform/webview/extensions.hpp"

namespace tovik::webview::extensions {
namespace fs = std::filesystem;
using wire::json;
using wire::ordered_json;

// Maps a base-directory name to a path from the platform directory helpers. AppData and
// AppLocalData share one place, as do Data and LocalData, and AppLog is the logs folder under the
// app data directory. An unknown name and a known one this system does not provide fail with
// different messages.
Result<fs::path> base_directory(std::string_view name) {
  std::optional<fs::path> p;
  if (name == "AppData" || name == "AppLocalData") p = dirs::app_data_dir();
  else if (name == "AppConfig") p = dirs::app_config_dir();
  else if (name == "AppCache") p = dirs::app_cache_dir();
  else if (name == "AppLog") p = dirs::app_data_dir() ? std::optional<fs::path>(*dirs::app_data_dir() / "logs") : std::nullopt;
  else if (name == "Home") p = dirs::home();
  else if (name == "Data" || name == "LocalData") p = dirs::data_home();
  else if (name == "Config") p = dirs::config_home();
  else if (name == "Cache") p = dirs::cache_home();
  else if (name == "Download") p = dirs::user_dir("DOWNLOAD");
  else if (name == "Document") p = dirs::user_dir("DOCUMENTS");
  else if (name == "Picture") p = dirs::user_dir("PICTURES");
  else if (name == "Desktop") p = dirs::user_dir("DESKTOP");
  else if (name == "Audio") p = dirs::user_dir("MUSIC");
  else if (name == "Video") p = dirs::user_dir("VIDEOS");
  else if (name == "Public") p = dirs::user_dir("PUBLICSHARE");
  else if (name == "Template") p = dirs::user_dir("TEMPLATES");
  else if (name == "Temp") p = fs::temp_directory_path();
  else return err("unknown base directory: " + std::string(name));
  if (!p) return err("the base directory " + std::string(name) + " is not set on this system");
  return *p;
}

namespace {

// Open descriptors of fs|open, keyed by resource id; the lock guards the map, not the writes made
// through a descriptor.
struct Handles {
  std::mutex mu;
  std::map<std::uint32_t, int> fds;
} g_handles;

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno. For example: "failed to open file /tmp/x: No such file or directory".
std::string errno_text(const char* step, const fs::path& p) {
  return std::string(step) + " " + p.string() + ": " + std::strerror(errno);
}

// The path argument as the page names it: a file URL turned into its path, joined to
// `options.baseDir` when given.
Result<fs::path> named_path(const wire::Call& call, std::string_view key = "path") {
  // For a raw body the path travels in a header named after `key`; otherwise it is a string
  // argument.
  std::string raw;
  if (const std::string* body = call.raw_body()) {
    (void)body;
    auto h = call.header(key);
    if (!h) return err(call.invalid_args(key, "missing header `" + std::string(key) + "`"));
    raw = text::utf8_lossy(*h);
    // Header values travel percent-encoded.
    if (char* u = g_uri_unescape_string(raw.c_str(), nullptr)) {
      raw = u;
      g_free(u);
    }
  } else {
    auto p = call.arg<std::string>(key, wire::as_string);
    if (!p) return std::move(p).take_error();
    raw = std::move(*p);
  }
  fs::path path;
  if (raw.rfind("file://", 0) == 0) {
    gchar* f = g_filename_from_uri(raw.c_str(), nullptr, nullptr);
    if (f == nullptr) return err("invalid file URL: " + raw);
    path = f;
    g_free(f);
  } else {
    path = raw;
  }
  if (!call.raw_body()) {
    const json& payload = std::get<json>(call.payload);
    if (payload.is_object()) {
      auto opts = payload.find("options");
      if (opts != payload.end() && opts->is_object()) {
        auto b = opts->find("baseDir");
        if (b != opts->end() && b->is_string()) {
          // A path joined to `baseDir` may not climb, so "../x" is refused. "notes/a.txt" with
          // AppData becomes the app data directory joined with notes/a.txt. A raw body never takes
          // `baseDir`.
          for (const auto& part : path) {
            if (part == "..") return err(permissions::FsScope::forbidden_message(path));
          }
          auto base = base_directory(b->get<std::string>());
          if (!base) return std::move(base).take_error();
          path = *base / path;
        }
      }
    }
  }
  return path;
}

// The path a command acts on: the named path once the scope admitted where it leads (links followed
// to their targets) and, for an operation on a link itself (`on_entry`), also where that entry lies.
// It is written plainly (no "." parts, no trailing "/", so a link in the last place is the link).
// Operations go through the path as named, never through the canonical target the check produced:
// a link is followed only where the operation itself follows links.
Result<fs::path> scoped_path(const wire::Call& call, const permissions::FsScope& scope, bool on_entry) {
  auto named = named_path(call);
  if (!named) return named;
  if (auto checked = scope.check(*named); !checked) return std::move(checked).take_error();
  if (on_entry) {
    if (auto entry = scope.check_entry(*named); !entry) return std::move(entry).take_error();
  }
  fs::path p = named->lexically_normal();
  // Drops a trailing separator, so "dir/link/" becomes "dir/link" and the last part is the entry
  // itself. A bare root has no relative path and stays as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// A raw-body call carries options as headers named x-<key>, where only the exact text "true"
// counts as true and any other value as false. A JSON call reads a boolean under `options`. An
// absent or mistyped option gives `fallback`.
bool option(const wire::Call& call, const char* key, bool fallback) {
  if (call.raw_body()) {
    auto h = call.header(std::string("x-") + key);
    return h ? *h == "true" : fallback;
  }
  const json& p = std::get<json>(call.payload);
  if (!p.is_object()) return fallback;
  auto o = p.find("options");
  if (o == p.end() || !o->is_object()) return fallback;
  auto v = o->find(key);
  return v != o->end() && v->is_boolean() ? v->get<bool>() : fallback;
}

// The bytes to write: a raw body, or `data` as an array of numbers (or text for write_text_file).
Result<std::string> data_argument(const wire::Call& call, bool text) {
  // A raw body is written as it is, even for write_text_file.
  if (const std::string* body = call.raw_body()) return *body;
  if (text) return call.arg<std::string>("data", wire::as_string);
  auto bytes = call.arg<std::vector<std::uint8_t>>("data", wire::as_bytes);
  if (!bytes) return std::move(bytes).take_error();
  return std::string(bytes->begin(), bytes->end());
}

// Reads the whole file in binary; a failure to open and a read error give separate messages.
Result<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return err(errno_text("failed to open file", p));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(errno_text("failed to read file", p));
  return data;
}

// Writes all of `data`, looping over partial writes and retrying on EINTR. With `append` the data
// goes at the end; otherwise the file is truncated. Without `create` a missing file fails, and new
// files get mode 0644 less the umask.
Result<void> write_all(const fs::path& p, const std::string& data, bool append, bool create) {
  int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  if (create) flags |= O_CREAT;
  int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) return err(errno_text("failed to open file", p));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = errno_text("failed to write file", p);
      ::close(fd);
      return err(e);
    }
    off += static_cast<std::size_t>(n);
  }
  // An error reported by close also counts as a failed write.
  if (::close(fd) != 0) return err(errno_text("failed to write file", p));
  return {};
}

// Removes the entry `name` of the open folder `dir` as it stands: a link is unlinked, never followed,
// and with `recursive` a folder is emptied first without passing through a link inside it. Returns
// 0 or the errno of the first failure.
int remove_entry(int dir, const char* name, bool recursive) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
  if (recursive) {
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return e;
    }
    std::vector<std::string> names;
    // errno is cleared first because readdir returns null both at the end and on error; only a
    // changed errno marks an error.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    int failed = errno;
    // Names are gathered before any removal, so the listing is not read while it changes. Removal
    // stops at the first failure, a read error included.
    for (const auto& n : names) {
      if (failed != 0) break;
      failed = remove_entry(::dirfd(d), n.c_str(), true);
    }
    ::closedir(d);
    if (failed != 0) return failed;
  }
  // A directory is removed only after its contents. Without `recursive`, a non-empty directory
  // fails with the errno from unlinkat.
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

Result<void> remove_path(const fs::path& p, bool recursive) {
  // The parent is opened and the last part removed by name, so a link in the last place is removed
  // itself, while links earlier in the path are followed by open.
  int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int e = dir < 0 ? errno : remove_entry(dir, p.filename().c_str(), recursive);
  if (dir >= 0) ::close(dir);
  if (e != 0) return err("failed to remove " + p.string() + ": " + std::strerror(e));
  return {};
}

ordered_json bytes_json(const std::string& data) {
  ordered_json arr = ordered_json::array();
  auto& v = arr.get_ref<ordered_json::array_t&>();
  v.reserve(data.size());
  for (unsigned char c : data) v.emplace_back(c);
  return arr;
}

ordered_json stat_json(const struct stat& st, bool is_link) {
  // Times are milliseconds with a fraction, so 1 s and 500000000 ns give 1500.0. birthtime is
  // reported as null, and readonly looks only at the owner's write bit.
  auto ms = [](const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1e6; };
  return ordered_json{{"isFile", S_ISREG(st.st_mode)},
                      {"isDirectory", S_ISDIR(st.st_mode)},
                      {"isSymlink", is_link},
                      {"size", static_cast<std::uint64_t>(st.st_size)},
                      {"mtime", ms(st.st_mtim)},
                      {"atime", ms(st.st_atim)},
                      {"birthtime", nullptr},
                      {"readonly", (st.st_mode & S_IWUSR) == 0},
                      {"mode", static_cast<std::uint32_t>(st.st_mode)},
                      {"uid", static_cast<std::uint32_t>(st.st_uid)},
                      {"gid", static_cast<std::uint32_t>(st.st_gid)}};
}

Result<ordered_json> fs_command(const Invocation& inv, const permissions::FsScope& scope) {
  const std::string& cmd = inv.command;
  const wire::Call& call = inv.call;
  if (cmd == "write") {
    auto resource_id = call.arg<std::uint32_t>("rid", wire::as_u32);
    if (!resource_id) return std::move(resource_id).take_error();
    auto data = data_argument(call, false);
    if (!data) return std::move(data).take_error();
    int fd;
    {
      std::lock_guard lock(g_handles.mu);
      auto it = g_handles.fds.find(*resource_id);
      if (it == g_handles.fds.end()) return err("unknown file handle");
      fd = it->second;
    }
    ssize_t n;
    do {
      n = ::write(fd, data->data(), data->size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return err(std::string("failed to write file: ") + std::strerror(errno));
    return ordered_json(static_cast<std::uint64_t>(n));
  }
  // remove and lstat act on the entry itself, so for them the scope must also admit where the
  // entry lies.
  auto path = scoped_path(call, scope, cmd == "remove" || cmd == "lstat");
  if (!path) return std::move(path).take_error();
  const fs::path& p = *path;
  std::error_code ec;
  // A path whose status cannot be read reports false rather than an error.
  if (cmd == "exists") return ordered_json(fs::exists(fs::status(p, ec)));
  if (cmd == "mkdir") {
    bool recursive = option(call, "recursive", false);
    if (recursive) {
      fs::create_directories(p, ec);
    } else {
      fs::create_directory(p, ec);
      // An existing directory passes, while an existing non-directory at `p` fails, as file_exists
      // when create_directory itself reports no error.
      if (!ec && !fs::is_directory(p)) ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) return err("failed to create directory " + p.string() + ": " + ec.message());
    return ordered_json(nullptr);
  }
  if (cmd == "read_dir") {
    ordered_json out = ordered_json::array();
    fs::directory_iterator it(p, ec);
    if (ec) return err("failed to read directory " + p.string() + ": " + ec.message());
    // Per-entry errors are ignored and leave that flag false, and names are made valid UTF-8.
    // isDirectory and isFile follow links, while isSymlink looks at the entry itself.
    for (const auto& e : it) {
      std::error_code e2;
      out.push_back(ordered_json{{"name", text::utf8_lossy(e.path().filename().string())},
                                 {"isDirectory", e.is_directory(e2)},
                                 {"isFile", e.is_regular_file(e2)},
                                 {"isSymlink", e.is_symlink(e2)}});
    }
    return out;
  }
  if (cmd == "read_file") {
    auto data = read_all(p);
    if (!data) return std::move(data).take_error();
    return bytes_json(*data);
  }
  if (cmd == "read_text_file") {
    auto data = read_all(p);
    if (!data) return std::move(data).take_error();
    return ordered_json(text::utf8_lossy(*data));
  }
  if (cmd == "write_file" || cmd == "write_text_file") {
    auto data = data_argument(call, cmd == "write_text_file");
    if (!data) return std::move(data).take_error();
    auto w = write_all(p, *data, option(call, "append", false), option(call, "create", true));
    if (!w) return std::move(w).take_error();
    return ordered_json(nullptr);
  }
  if (cmd == "remove") {
    auto removed = remove_path(p, option(call, "recursive", false));
    if (!removed) return std::move(removed).take_error();
    return ordered_json(nullptr);
  }
  if (cmd == "stat" || cmd == "lstat") {
    struct stat st;
    // stat follows a link to its target while lstat reports the link, so only lstat can set
    // isSymlink.
    if ((cmd == "stat" ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return err(errno_text("failed to stat", p));
    return stat_json(st, cmd == "lstat" && S_ISLNK(st.st_mode));
  }
  if (cmd == "open") {
    bool read = option(call, "read", true), write = option(call, "write", false);
    bool append = option(call, "append", false), create = option(call, "create", false);
    bool truncate = option(call, "truncate", false);
    // Access follows the options: read alone opens read-only, write or append alone opens
    // write-only, and read with either opens read-write. So {append: true} with the default read
    // gives O_RDWR | O_APPEND.
    int flags = O_CLOEXEC | ((read && (write || append)) ? O_RDWR : (write || append) ? O_WRONLY : O_RDONLY);
    if (append) flags |= O_APPEND;
    if (create) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
    int fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0) return err(errno_text("failed to open file", p));
    // The id is drawn and stored under the lock, so once the answer is sent a close of this id
    // finds the descriptor.
    std::lock_guard lock(g_handles.mu);
    std::uint32_t resource_id = next_resource_id();
    g_handles.fds[resource_id] = fd;
    return ordered_json(resource_id);
  }
  return err(kNotSupported);
}

}  // namespace

// File handles are looked up first and images second, with g_images.mu taken while g_handles.mu is
// held. Closing removes the id, so a second close of it fails as unknown.
Result<ordered_json> close_resource(std::uint32_t resource_id) {
  std::lock_guard lock(g_handles.mu);
  auto it = g_handles.fds.find(resource_id);
  if (it == g_handles.fds.end()) {
    if (close_image(resource_id)) return ordered_json(nullptr);
    return err("unknown resource");
  }
  ::close(it->second);
  g_handles.fds.erase(it);
  return ordered_json(nullptr);
}

void register_fs(App& app, std::shared_ptr<permissions::FsScope> scope) {
  // Each fs call runs on a blocking worker of the shared runtime; the invocation is moved into
  // that task, and the responder answers from there.
  app.register_extension("fs", [scope](Invocation inv, Responder r) {
    // File work leaves the UI thread.
    runtime::Runtime::shared().spawn_blocking([inv = std::move(inv), r, scope]() mutable { r.settle(fs_command(inv, *scope)); });
  });
  // Dropping files onto a window widens the scope: a dropped directory is allowed as a directory,
  // and anything else as a single file.
  app.on_drop([scope](const std::string&, const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      std::error_code ec;
      if (fs::is_directory(p, ec)) {
        scope->allow_directory(p);
      } else {
        scope->allow_file(p);
      }
    }
  });
}

// --- save dialog -----------------------------------------------------------------------------------

namespace {
// Lives from the dialog's creation until its response, whose handler owns and frees it.
struct SaveRequest {
  Responder responder;
  std::shared_ptr<permissions::FsScope> scope;
};

// Takes ownership of the request so it is freed on every response. An accepted file is added to
// the scope before the page hears of it, so a write that follows is admitted. A cancel, a close or
// an acceptance without a file answers null, and the dialog's reference is dropped last.
void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveRequest> req(static_cast<SaveRequest*>(data));
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      req->scope->allow_file(file);
      req->responder.resolve(ordered_json(text::utf8_lossy(file)));
      g_free(file);
    } else {
      req->responder.resolve(nullptr);
    }
  } else {
    req->responder.resolve(nullptr);
  }
  g_object_unref(dialog);
}
}  // namespace

// The page's alert and confirm become calls of the `message` command: alert awaits no answer,
// confirm answers through a promise (refused where `message` is not granted, as in the main window).
constexpr const char* kDialogPageScript = R"JS((function () {
  var bridge = window.__TOVIK__;
  if (!bridge) return;
  var invoke = bridge.invoke;
  function text(value) { return value === undefined ? "" : String(value); }
  window.alert = function alert(message) {
    invoke("plugin:dialog|message", { message: text(message) }).catch(function () {});
  };
  window.confirm = function confirm(message) {
    return invoke("plugin:dialog|message", { message: text(message), buttons: "OkCancel" });
  };
})();
)JS";

void register_dialog(App& app, std::shared_ptr<permissions::FsScope> scope) {
  app.add_page_script(kDialogPageScript);
  // The web view's own modal would still answer what the script does not reach (the page's frames).
  app.silence_script_dialogs();
  app.register_extension("dialog", [scope](Invocation inv, Responder r) {
    // Only `save` is served; options come from a JSON body, and a raw body leaves them empty.
    if (inv.command != "save") return r.reject(kNotSupported);
    json opts = json::object();
    if (!inv.call.raw_body()) {
      const json& p = std::get<json>(inv.call.payload);
      if (p.is_object() && p.contains("options") && p["options"].is_object()) opts = p["options"];
    }
    auto text_opt = [&](const char* k) -> std::string {
      auto it = opts.find(k);
      return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Dialogs belong to the UI thread.
    inv.app.post([r, scope, title = text_opt("title"), def = text_opt("defaultPath"),
                  filters = opts.value("filters", json::array())] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? "Save File" : title.c_str(), nullptr,
                                                                 GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // GTK asks for confirmation when the chosen file already exists.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      // `defaultPath` supplies the proposed name and, when absolute, the starting folder. So
      // "/tmp/report.txt" opens in /tmp with report.txt filled in, while "report.txt" only fills
      // in the name.
      if (!def.empty()) {
        fs::path d(def);
        if (d.has_parent_path() && d.is_absolute()) gtk_file_chooser_set_current_folder(chooser, d.parent_path().c_str());
        if (d.has_filename()) gtk_file_chooser_set_current_name(chooser, d.filename().c_str());
      }
      if (filters.is_array()) {
        // Each object filter becomes one GTK filter whose patterns are "*." plus each string
        // extension, so {name: "Images", extensions: ["png", "jpg"]} matches *.png and *.jpg;
        // entries that are not objects are skipped.
        for (const auto& f : filters) {
          if (!f.is_object()) continue;
          GtkFileFilter* filter = gtk_file_filter_new();
          if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
          if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const auto& e : f["extensions"]) {
              if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
            }
          }
          gtk_file_chooser_add_filter(chooser, filter);
        }
      }
      // The request is released by on_save_response; the dialog is shown without a parent window.
      auto* request = new SaveRequest{r, scope};
      g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), request);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  });
}

}  // namespace tovik::webview::extensions
