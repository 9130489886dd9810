// The core families of built-in commands: app, event, path, window, webview, image and resources
// (closing file handles and images). menu and tray answer "not supported on this system": the
// program's menu bar and tray are native and driven by its own commands.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "platform/core/dirs.hpp"
#include "platform/webview/ext_common.hpp"
#include "platform/webview/extensions.hpp"

namespace tovik::webview::extensions {
namespace fs = std::filesystem;
using wire::json;
using wire::ordered_json;

namespace {

// --- path ---------------------------------------------------------------------------------------

Result<std::vector<std::string>> string_list(const json& v) { return wire::as_list<std::string>(v, wire::as_string); }

// Writes a path in its shortest lexical form without touching the disk: an empty path becomes ".",
// dot and dot-dot parts are folded, and one trailing slash is dropped except on the root. For
// example "a/./b/../c/" gives "a/c", and "/" stays "/".
std::string normalize(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Answers the path family by string work; resolve_directory also looks up a base directory, and
// resolve reads the current directory. Every answer passes through normalize, and each command
// fails with the wire error of the first missing or mistyped argument.
Result<ordered_json> path_command(const Invocation& inv) {
  const auto& c = inv.call;
  const std::string& cmd = inv.command;
  if (cmd == "resolve_directory") {
    auto dir = c.arg<std::string>("directory", wire::as_string);
    if (!dir) return std::move(dir).take_error();
    auto rel = c.opt<std::string>("path", wire::as_string);
    if (!rel) return std::move(rel).take_error();
    auto base = base_directory(*dir);
    if (!base) return std::move(base).take_error();
    fs::path out = *base;
    // An absent or empty `path` gives the base directory itself; an absolute `path` replaces the
    // base, as operator/ does.
    if (*rel && !(*rel)->empty()) out /= **rel;
    return ordered_json(normalize(out.string()));
  }
  if (cmd == "resolve" || cmd == "join") {
    auto parts = c.arg<std::vector<std::string>>("paths", string_list);
    if (!parts) return std::move(parts).take_error();
    fs::path out;
    if (cmd == "resolve") {
      std::error_code ec;
      // On failure `ec` is set and `out` stays empty, so resolve then answers as join would.
      out = fs::current_path(ec);
    }
    for (const auto& p : *parts) out /= p;  // an absolute part starts over
    return ordered_json(normalize(out.string()));
  }
  auto path = c.arg<std::string>("path", wire::as_string);
  if (!path) return std::move(path).take_error();
  fs::path p(*path);
  if (cmd == "normalize") return ordered_json(normalize(*path));
  if (cmd == "is_absolute") return ordered_json(p.is_absolute());
  if (cmd == "dirname") {
    // A path with nothing past its root, such as "/" or "", is refused. Otherwise "/a/b/" gives
    // "/a", and a bare "a" gives ".".
    if (!p.has_relative_path()) return err("path has no parent");
    std::string s = fs::path(normalize(*path)).parent_path().string();
    return ordered_json(s.empty() ? "." : s);
  }
  if (cmd == "basename") {
    auto ext = c.opt<std::string>("ext", wire::as_string);
    if (!ext) return std::move(ext).take_error();
    std::string name = fs::path(normalize(*path)).filename().string();
    // The suffix is cut only when the name is strictly longer than it: "photo.tar.gz" with ".gz"
    // gives "photo.tar", while ".gz" with ".gz" is kept whole.
    if (*ext && name.size() > (*ext)->size() && name.compare(name.size() - (*ext)->size(), std::string::npos, **ext) == 0) {
      name.resize(name.size() - (*ext)->size());
    }
    return ordered_json(name);
  }
  if (cmd == "extname") {
    // The extension is returned without its dot, so "a/b.txt" gives "txt"; a name like ".bashrc"
    // or "Makefile" has none and is an error.
    std::string e = fs::path(normalize(*path)).extension().string();
    if (e.empty()) return err("path has no extension");
    return ordered_json(e.substr(1));
  }
  return err(wire::command_not_found(c.command));
}

// --- window / webview ---------------------------------------------------------------------------

ordered_json size_json(int w, int h) { return ordered_json{{"width", w}, {"height", h}}; }
ordered_json position_json(int x, int y) { return ordered_json{{"x", x}, {"y", y}}; }

// GDK gives monitor geometry in logical pixels, and multiplying by the integer scale reports
// device pixels. So a 1920×1080 monitor at (1920, 0) with scale 2 reads as 3840×2160 at (3840, 0).
// A null monitor becomes JSON null.
ordered_json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const char* model = gdk_monitor_get_model(m);
  int scale = gdk_monitor_get_scale_factor(m);
  return ordered_json{{"name", model ? ordered_json(model) : ordered_json(nullptr)},
                      {"size", size_json(g.width * scale, g.height * scale)},
                      {"position", position_json(g.x * scale, g.y * scale)},
                      {"scaleFactor", static_cast<double>(scale)}};
}

// The window a window command acts on: `label` when given, else the caller's.
Result<WindowInfo> target_window(const Invocation& inv) {
  auto label = inv.call.opt<std::string>("label", wire::as_string);
  if (!label) return std::move(label).take_error();
  // An explicit label may name another window; an unknown label fails rather than falling back to
  // the caller.
  std::string l = label->value_or(inv.label);
  auto info = inv.app.window_info(l);
  if (!info) return err("window not found");
  return *info;
}

// Commands about displays and the theme are answered before any window is looked up, so they work
// without `label`; the rest need target_window to succeed.
Result<ordered_json> window_command(const Invocation& inv) {
  const std::string& cmd = inv.command;
  GdkDisplay* display = gdk_display_get_default();
  if (cmd == "get_all_windows") return ordered_json(inv.app.labels());
  if (cmd == "available_monitors") {
    ordered_json out = ordered_json::array();
    // Without a default display the loop does not run and the answer is an empty array.
    for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return out;
  }
  if (cmd == "primary_monitor") {
    if (!display) return ordered_json(nullptr);
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // When no primary monitor is set, the first monitor stands in; with none at all the answer is
    // null.
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return monitor_json(m);
  }
  if (cmd == "monitor_from_point") {
    auto x = inv.call.arg<double>("x", wire::as_f64);
    if (!x) return std::move(x).take_error();
    auto y = inv.call.arg<double>("y", wire::as_f64);
    if (!y) return std::move(y).take_error();
    if (!display) return ordered_json(nullptr);
    // Coordinates are truncated toward zero before the lookup, so 99.9 counts as 99.
    return monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(*x), static_cast<int>(*y)));
  }
  if (cmd == "cursor_position") {
    if (!display) return err("no display");
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    // Without a seat the position stays (0, 0) instead of failing.
    if (seat != nullptr) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return position_json(x, y);
  }
  if (cmd == "activity_name" || cmd == "scene_identifier") return err(kNotSupported);
  if (cmd == "theme") {
    gboolean dark = FALSE;
    // Only the prefer-dark setting is read; without GTK settings the answer is "light".
    if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return ordered_json(dark ? "dark" : "light");
  }
  auto info = target_window(inv);
  if (!info) return std::move(info).take_error();
  const WindowInfo& w = *info;
  if (cmd == "internal_toggle_maximize") {
    // A window that is not resizable is left as it is, and the call still succeeds.
    if (w.resizable) inv.app.toggle_maximize(w.label);
    return ordered_json(nullptr);
  }
  if (cmd == "current_monitor") {
    if (!display) return ordered_json(nullptr);
    // The monitor is the one under the window's centre: a window at (100, 50) sized 800×600 is
    // matched at (500, 350).
    return monitor_json(gdk_display_get_monitor_at_point(display, w.x + w.width / 2, w.y + w.height / 2));
  }
  if (cmd == "scale_factor") return ordered_json(w.scale_factor);
  // Truncated to an integer for the pixel answers below; scale_factor above reports the value as
  // stored.
  const int s = static_cast<int>(w.scale_factor);
  // Inner and outer geometry are reported alike, as the stored window geometry in device pixels.
  if (cmd == "inner_position" || cmd == "outer_position") return position_json(w.x * s, w.y * s);
  if (cmd == "inner_size" || cmd == "outer_size") return size_json(w.width * s, w.height * s);
  if (cmd == "is_fullscreen") return ordered_json(w.fullscreen);
  if (cmd == "is_minimized") return ordered_json(w.minimized);
  if (cmd == "is_maximized") return ordered_json(w.maximized);
  if (cmd == "is_focused") return ordered_json(w.focused);
  if (cmd == "is_decorated") return ordered_json(w.decorated);
  if (cmd == "is_resizable" || cmd == "is_maximizable") return ordered_json(w.resizable);
  // These properties are not tracked per window and always answer true; is_always_on_top below
  // always answers false.
  if (cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled") return ordered_json(true);
  if (cmd == "is_visible") return ordered_json(w.visible);
  if (cmd == "is_always_on_top") return ordered_json(false);
  if (cmd == "title") return ordered_json(w.title);
  return err(wire::command_not_found(inv.call.command));
}

// Each window carries one web view under the same label, so listing and sizing web views reuse the
// window data. Zoom and devtools act on the caller's own window, never on `label`.
Result<ordered_json> webview_command(const Invocation& inv) {
  const std::string& cmd = inv.command;
  if (cmd == "get_all_webviews") {
    ordered_json out = ordered_json::array();
    for (const auto& l : inv.app.labels()) out.push_back(ordered_json{{"label", l}, {"windowLabel", l}});
    return out;
  }
  if (cmd == "set_webview_zoom") {
    auto value = inv.call.arg<double>("value", wire::as_f64);
    if (!value) return std::move(value).take_error();
    // The negated comparison also refuses NaN: 0 and NaN fail, 0.25 and 10 pass, and 10.5 fails.
    if (!(*value > 0.0) || *value > 10.0) return err("zoom must be above 0 and at most 10");
    inv.app.set_zoom(inv.label, *value);
    return ordered_json(nullptr);
  }
  if (cmd == "internal_toggle_devtools") {
    inv.app.toggle_devtools(inv.label);
    return ordered_json(nullptr);
  }
  auto info = target_window(inv);
  if (!info) return std::move(info).take_error();
  const int s = static_cast<int>(info->scale_factor);
  // The web view fills its window, so its position is the origin and its size is the window's.
  if (cmd == "webview_position") return position_json(0, 0);
  if (cmd == "webview_size") return size_json(info->width * s, info->height * s);
  return err(kNotSupported);
}

// --- events -------------------------------------------------------------------------------------

struct EventHub {
  // Guards `listening`, which listen and unlisten change during their calls while deliver reads
  // it.
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>>> listening;  // event → label → handler ids

  // Sends one event to every window that listens for it, or only to `target` when one is given.
  // The labels are copied under the lock and the scripts are evaluated after it is released, so
  // app.eval never runs with the lock held.
  void deliver(App& app, const std::string& event, const json& payload, const std::string& source,
               const std::optional<std::string>& target) {
    std::set<std::string> labels;
    {
      std::lock_guard lock(mu);
      auto it = listening.find(event);
      if (it == listening.end()) return;
      for (const auto& [label, ids] : it->second) {
        // A label whose set is empty is skipped, although unlisten already erases such entries.
        if (!ids.empty()) labels.insert(label);
      }
    }
    // The call is guarded by a check for the bridge global, so a page without it ignores the
    // event. Invalid UTF-8 in the payload is replaced rather than making dump throw. For example,
    // event "ready" from "main" with payload 1 becomes __dispatch("ready",1,"main") behind that
    // check.
    const std::string script = "window.__TOVIK__ && window.__TOVIK__.__dispatch(" + json(event).dump() + "," +
                               payload.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "," +
                               json(source).dump() + ")";
    for (const auto& l : labels) {
      if (!target || *target == l) app.eval(l, script);
    }
  }
};

// Allows only letters and digits (as std::isalnum judges them) and - / : _. So "app:ready" and
// "file/saved" pass, while "my event" and "" fail.
bool valid_event_name(const std::string& e) {
  if (e.empty()) return false;
  for (unsigned char c : e) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// The event name is validated for every command, unlisten included, before anything else.
Result<ordered_json> event_command(const Invocation& inv, EventHub& hub) {
  auto event = inv.call.arg<std::string>("event", wire::as_string);
  if (!event) return std::move(event).take_error();
  if (!valid_event_name(*event)) {
    return err("invalid event name: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
  }
  const std::string& cmd = inv.command;
  if (cmd == "listen") {
    auto handler = inv.call.arg<std::uint64_t>("handler", wire::as_u64);
    if (!handler) return std::move(handler).take_error();
    std::lock_guard lock(hub.mu);
    // The set keeps each handler id once per event and window, so listening twice with the same id
    // adds nothing. The id is echoed back as the answer.
    hub.listening[*event][inv.label].insert(*handler);
    return ordered_json(*handler);
  }
  if (cmd == "unlisten") {
    auto id = inv.call.arg<std::uint64_t>("eventId", wire::as_u64);
    if (!id) return std::move(id).take_error();
    std::lock_guard lock(hub.mu);
    if (auto it = hub.listening.find(*event); it != hub.listening.end()) {
      if (auto l = it->second.find(inv.label); l != it->second.end()) {
        l->second.erase(*id);
        // Empty sets and maps are pruned, so deliver's lookup finds no entry for an event nobody
        // listens to. An unknown id or event still answers null.
        if (l->second.empty()) it->second.erase(l);
      }
      if (it->second.empty()) hub.listening.erase(it);
    }
    return ordered_json(nullptr);
  }
  json payload = nullptr;
  // The payload comes only from the `payload` field of a JSON object body; a raw body or a missing
  // field sends null.
  if (const json* p = inv.call.raw_body() ? nullptr : &std::get<json>(inv.call.payload); p && p->is_object()) {
    if (auto it = p->find("payload"); it != p->end()) payload = *it;
  }
  if (cmd == "emit") {
    hub.deliver(inv.app, *event, payload, inv.label, std::nullopt);
    return ordered_json(nullptr);
  }
  if (cmd == "emit_to") {
    const json& p = std::get<json>(inv.call.payload);
    auto t = p.find("target");
    std::string target;
    if (t != p.end() && t->is_string()) {
      target = t->get<std::string>();
    } else if (t != p.end() && t->is_object() && t->contains("label") && (*t)["label"].is_string()) {
      target = (*t)["label"].get<std::string>();
    } else {
      return err(inv.call.invalid_args("target", "expected a label or an object with `label`"));
    }
    hub.deliver(inv.app, *event, payload, inv.label, target);
    return ordered_json(nullptr);
  }
  return err(wire::command_not_found(inv.call.command));
}

// Identity answers come from the AppIdentity captured at registration. framework_version repeats
// the app version, and the listener commands succeed without doing anything.
Result<ordered_json> app_command(const Invocation& inv, const AppIdentity& id) {
  const std::string& cmd = inv.command;
  if (cmd == "version") return ordered_json(id.version);
  if (cmd == "name") return ordered_json(id.name);
  if (cmd == "identifier") return ordered_json(id.identifier);
  if (cmd == "framework_version") return ordered_json(id.version);
  if (cmd == "bundle_type") return ordered_json(nullptr);
  if (cmd == "supports_multiple_windows") return ordered_json(true);
  if (cmd == "register_listener" || cmd == "remove_listener") return ordered_json(nullptr);
  return err(kNotSupported);
}

// --- image --------------------------------------------------------------------------------------

struct Image {
  int width = 0, height = 0;
  std::string rgba;  // rows top to bottom, 4 bytes a pixel, alpha not premultiplied
};

// Every built or decoded image stays here under its resource id until resources|close removes it
// through close_image. `mu` guards the table both for the image commands and for closing.
struct Images {
  std::mutex mu;
  std::map<std::uint32_t, Image> table;
} g_images;

// The id is drawn from the counter shared with file handles, before the lock is taken, and the
// image is then moved into the table.
ordered_json add_image(Image image) {
  const std::uint32_t resource_id = next_resource_id();
  std::lock_guard lock(g_images.mu);
  g_images.table.emplace(resource_id, std::move(image));
  return ordered_json(resource_id);
}

// Largest width or height accepted, both for decoded files and for image|new.
constexpr int kMaxSide = 16384;

// Decodes any format the installed GdkPixbuf loaders know into straight RGBA rows without padding.
// Every path out releases the loader and any GError.
Result<Image> decode_image(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // A tiny file may claim a vast picture: such a one is decoded at 1×1 and then refused.
  bool too_large = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer flag) {
                     if (w > kMaxSide || h > kMaxSide) {
                       *static_cast<bool*>(flag) = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &too_large);
  GError* error = nullptr;
  const bool wrote =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // close is still called after a failed write so the loader is finished. It gets no error pointer
  // then, because `error` already holds the write's error and a GError may be set only once.
  const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &error : nullptr);
  // The loader keeps ownership of this pixbuf, so it is not unreffed here but released with the
  // loader.
  GdkPixbuf* pixbuf = wrote && closed && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string m = too_large ? std::string("invalid image: larger than 16384 pixels a side")
                              : std::string("invalid image: ") + (error != nullptr ? error->message : "unknown format");
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    return err(m);
  }
  if (error != nullptr) g_error_free(error);
  // A new pixbuf with an alpha channel is made whether or not the source has one, so every image
  // comes out at 4 bytes a pixel; it is unreffed after copying.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  Image out;
  out.width = gdk_pixbuf_get_width(rgba);
  out.height = gdk_pixbuf_get_height(rgba);
  // Rows may be padded, since the stride can exceed width × 4, so each row is copied on its own
  // and only its first width × 4 bytes are kept.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  out.rgba.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    out.rgba.append(reinterpret_cast<const char*>(px + static_cast<std::ptrdiff_t>(y) * stride),
                    static_cast<std::size_t>(out.width) * 4);
  }
  g_object_unref(rgba);
  g_object_unref(loader);
  return out;
}

// new, from_bytes and from_path create images; size and rgba read an existing one by `rid` while
// holding the table lock.
Result<ordered_json> image_command(const Invocation& inv, const std::shared_ptr<permissions::FsScope>& scope) {
  const std::string& cmd = inv.command;
  const wire::Call& c = inv.call;
  if (cmd == "new") {
    auto rgba = c.arg<std::vector<std::uint8_t>>("rgba", wire::as_bytes);
    if (!rgba) return std::move(rgba).take_error();
    auto width = c.arg<std::uint32_t>("width", wire::as_u32);
    if (!width) return std::move(width).take_error();
    auto height = c.arg<std::uint32_t>("height", wire::as_u32);
    if (!height) return std::move(height).take_error();
    // The byte count must match exactly: a 2×3 image needs 2 × 3 × 4 = 24 bytes. The product is
    // taken in size_t, so 16384 × 16384 × 4 does not overflow.
    if (*width == 0 || *height == 0 || *width > 16384 || *height > 16384 ||
        rgba->size() != static_cast<std::size_t>(*width) * *height * 4) {
      return err("invalid image: the RGBA data does not match the size");
    }
    return add_image(Image{static_cast<int>(*width), static_cast<int>(*height), std::string(rgba->begin(), rgba->end())});
  }
  if (cmd == "from_bytes") {
    auto bytes = c.arg<std::vector<std::uint8_t>>("bytes", wire::as_bytes);
    if (!bytes) return std::move(bytes).take_error();
    auto image = decode_image(std::string(bytes->begin(), bytes->end()));
    if (!image) return std::move(image).take_error();
    return add_image(std::move(*image));
  }
  if (cmd == "from_path") {
    auto path = c.arg<std::string>("path", wire::as_string);
    if (!path) return std::move(path).take_error();
    // An image file is reached only where the page's file access reaches.
    if (!scope) return err(permissions::FsScope::forbidden_message(*path));
    // The file is read through the path the scope check returned.
    auto checked = scope->check(*path);
    if (!checked) return std::move(checked).take_error();
    gchar* data = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(checked->c_str(), &data, &size, &error)) {
      std::string m = std::string("failed to read image: ") + error->message;
      g_error_free(error);
      return err(m);
    }
    std::string bytes(data, size);
    g_free(data);
    auto image = decode_image(bytes);
    if (!image) return std::move(image).take_error();
    return add_image(std::move(*image));
  }
  // All remaining commands name an existing image by `rid`.
  auto resource_id = c.arg<std::uint32_t>("rid", wire::as_u32);
  if (!resource_id) return std::move(resource_id).take_error();
  std::lock_guard lock(g_images.mu);
  auto it = g_images.table.find(*resource_id);
  if (it == g_images.table.end()) return err("unknown image");
  if (cmd == "size") return ordered_json{{"width", it->second.width}, {"height", it->second.height}};
  if (cmd == "rgba") {
    ordered_json out = ordered_json::array();
    auto& v = out.get_ref<ordered_json::array_t&>();
    v.reserve(it->second.rgba.size());
    // Each byte becomes one JSON number from 0 to 255, so a 100×100 image answers with 40000
    // numbers.
    for (unsigned char b : it->second.rgba) v.emplace_back(b);
    return out;
  }
  return err(kNotSupported);
}

}  // namespace

// Resource ids start at 1 and are handed out atomically, so two concurrent image or file calls
// draw different ids.
std::uint32_t next_resource_id() {
  static std::atomic<std::uint32_t> next{1};
  return next.fetch_add(1);
}

// Returns whether an image was removed; close_resource calls this only after finding no file
// handle with that id.
bool close_image(std::uint32_t resource_id) {
  std::lock_guard lock(g_images.mu);
  return g_images.table.erase(resource_id) > 0;
}

// Without a scope, image|from_path refuses every path.
void register_core(App& app, AppIdentity identity) { register_core(app, std::move(identity), nullptr); }

// One EventHub is shared by all windows through the captured shared_ptr, so an event emitted in
// one window reaches listeners in the others.
void register_core(App& app, AppIdentity identity, std::shared_ptr<permissions::FsScope> scope) {
  app.register_extension("app", [id = std::move(identity)](Invocation inv, Responder r) {
    r.settle(app_command(inv, id));
  });
  auto hub = std::make_shared<EventHub>();
  app.register_extension("event", [hub](Invocation inv, Responder r) { r.settle(event_command(inv, *hub)); });
  app.register_extension("path", [](Invocation inv, Responder r) { r.settle(path_command(inv)); });
  app.register_extension("window", [](Invocation inv, Responder r) { r.settle(window_command(inv)); });
  app.register_extension("webview", [](Invocation inv, Responder r) { r.settle(webview_command(inv)); });
  app.register_extension("image", [scope](Invocation inv, Responder r) { r.settle(image_command(inv, scope)); });
  // Menu and tray commands are rejected outright as not supported.
  for (const char* family : {"menu", "tray"}) {
    app.register_extension(family, [](Invocation, Responder r) { r.reject(kNotSupported); });
  }
  app.register_extension("resources", [](Invocation inv, Responder r) {
    // Only resources|close exists; it tries open file handles first and images second.
    if (inv.command != "close") return r.reject(kNotSupported);
    auto resource_id = inv.call.arg<std::uint32_t>("rid", wire::as_u32);
    if (!resource_id) return r.reject(resource_id.error());
    r.settle(close_resource(*resource_id));
  });
}

}  // namespace tovik::webview::extensions
