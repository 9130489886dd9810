/*
 * Shows a tray icon through an application-indicator library opened with dlopen, and reads the
 * desktop clipboard's text. create tries each library name, resolves four indicator functions,
 * initialises GTK and writes the icon pixels to a PNG in the cache directory. It then gives the
 * indicator that directory as its theme path, plus a GTK menu whose items report their ids to one
 * shared click handler. None of the objects create makes are freed on success: the library,
 * indicator, menu and per-item click records live until the process ends.
 */
#include "platform/webview/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/core/dirs.hpp"

namespace tovik::webview::tray {
namespace {

// The part of the application-indicator API the tray uses, resolved from the loaded library.
using IndicatorNewWithPath = GObject* (*)(const char* id, const char* icon_name, int category, const char* theme_path);
using IndicatorSetStatus = void (*)(GObject*, int status);
using IndicatorSetMenu = void (*)(GObject*, GtkMenu*);
using IndicatorSetTitle = void (*)(GObject*, const char*);
// Values passed straight to the library's category and status arguments.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// One per menu item, owned by the item's activate signal, and free_click deletes it. The handler
// is shared so every item points at one copy of on_click.
struct Click {
  std::shared_ptr<std::function<void(const std::string&)>> handler;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* click = static_cast<const Click*>(data);
  // An empty on_click is skipped rather than called.
  if (*click->handler) (*click->handler)(click->id);
}

void free_click(gpointer data, GClosure*) { delete static_cast<Click*>(data); }

// The indicator reads its icon from a file: the pixels go to a PNG in the cache directory,
// written beside and renamed into place so that another instance never reads half a file.
Result<std::filesystem::path> write_icon(const Spec& spec) {
  // Width and height must be non-zero and the buffer exactly four bytes per pixel, e.g. 16 x 16
  // needs 1024 bytes. The width is widened to size_t before multiplying.
  if (spec.width == 0 || spec.height == 0 || spec.rgba.size() != std::size_t{spec.width} * spec.height * 4) {
    return err("the window icon is malformed");
  }
  auto cache = dirs::app_cache_dir();
  if (!cache) return err("no cache directory for the tray icon");
  const auto dir = *cache / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("could not create " + dir.string() + ": " + ec.message());
  // The pixbuf wraps spec.rgba with no destroy function, so the buffer must outlive it; it is
  // unreffed right after saving. Each row is width * 4 bytes with no padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(spec.width), static_cast<int>(spec.height),
                                               static_cast<int>(spec.width * 4), nullptr, nullptr);
  // The process id in the temporary name, e.g. "myapp.png.4321", keeps two instances writing at
  // once from sharing a file.
  const auto tmp = dir / (spec.id + ".png." + std::to_string(::getpid()));
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = std::string("could not write the tray icon: ") + error->message;
    g_error_free(error);
    return err(message);
  }
  std::filesystem::rename(tmp, dir / (spec.id + ".png"), ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return err("could not write the tray icon: " + ec.message());
  }
  // The directory is returned, not the file: the indicator receives it as its theme path, with
  // spec.id as the icon name, matching the file written above.
  return dir;
}

}  // namespace

// Returns nullopt on success. library_missing is true only when no name in spec.libraries opened,
// so the caller can tell an absent library from other failures.
std::optional<Failure> create(const Spec& spec) {
  void* lib = nullptr;
  for (const auto& name : spec.libraries) {
    // RTLD_LOCAL keeps the library's symbols out of the global namespace; they are reached only
    // through dlsym below.
    if ((lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
  }
  if (lib == nullptr) return Failure{true, "the appindicator library could not be loaded"};
  // The library stays loaded: the indicator lives until the process ends.
  auto new_with_path = reinterpret_cast<IndicatorNewWithPath>(::dlsym(lib, "app_indicator_new_with_path"));
  auto set_status = reinterpret_cast<IndicatorSetStatus>(::dlsym(lib, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<IndicatorSetMenu>(::dlsym(lib, "app_indicator_set_menu"));
  auto set_title = reinterpret_cast<IndicatorSetTitle>(::dlsym(lib, "app_indicator_set_title"));
  if (!new_with_path || !set_status || !set_menu || !set_title) {
    return Failure{false, "the appindicator library lacks the indicator functions"};
  }
  // gtk_init_check returns false instead of exiting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return Failure{false, "no display for the tray"};

  auto icon_dir = write_icon(spec);
  if (!icon_dir) return Failure{false, icon_dir.error()};

  GtkWidget* menu = gtk_menu_new();
  auto handler = std::make_shared<std::function<void(const std::string&)>>(spec.on_click);
  for (const auto& item : spec.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    // free_click is the destroy notify, run when the handler is disconnected or the item is
    // destroyed.
    g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), new Click{handler, item.id}, free_click,
                          GConnectFlags{});
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  GObject* indicator = new_with_path(spec.id.c_str(), spec.id.c_str(), kCategoryApplicationStatus, icon_dir->c_str());
  if (indicator == nullptr) {
    // The menu has no owner yet, so it is destroyed here; that also frees its Click records
    // through free_click.
    gtk_widget_destroy(menu);
    return Failure{false, "the appindicator library refused the indicator"};
  }
  set_title(indicator, spec.tooltip.c_str());
  set_menu(indicator, GTK_MENU(menu));
  set_status(indicator, kStatusActive);
  // The indicator (holding the menu) is kept for the process's life: nothing removes the tray.
  return std::nullopt;
}

// Blocks in a nested main loop until the clipboard's owner answers. A null result, from empty or
// non-text contents, becomes an error.
Result<std::string> clipboard_text() {
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the clipboard: no display");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return err("cannot open the clipboard");
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (text == nullptr) return err("the clipboard holds no text");
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace tovik::webview::tray
