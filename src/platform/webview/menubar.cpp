// The menu bar on GTK: one GtkMenuBar per window that asked for it, rebuilt whole from the plain
// description at every App::set_menu, with the accelerators in a fresh accel group.
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/webview/app.hpp"
#include "platform/webview/menubar_gtk.hpp"

namespace tovik::webview {
namespace {

// One window's share of the menu: its bar and accel group are null while no menu is installed.
struct Attached {
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;
  GtkWidget* bar = nullptr;
  GtkAccelGroup* accel = nullptr;
};

// Per App. `installed` stays false until set_menu succeeds, so a window attached earlier is
// recorded but gets no bar.
struct MenuState {
  bool installed = false;
  menu::Bar bar;
  std::function<void(const std::string&)> on_click;
  std::vector<Attached> windows;
};

// Touched on the UI thread only. Keyed by the App, which outlives its windows.
std::map<const App*, MenuState>& states() {
  // The map is never deleted, so it stays valid during static destruction at exit.
  static auto* s = new std::map<const App*, MenuState>();
  return *s;
}

struct Key {
  guint keyval = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
};

// Single characters go through their Unicode value and names through GDK's keyval names. For
// example, "CmdOrCtrl+," gives the comma keyval with the Control mask, and Alt maps to MOD1. An
// unknown name such as "F99x" yields 0 or VoidSymbol and becomes an error.
Result<Key> resolve(const std::string& text) {
  auto a = menu::parse_accelerator(text);
  if (!a) return std::move(a).take_error();
  Key k;
  if (a->key.size() == 1) {
    k.keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(a->key[0])));
  } else {
    k.keyval = gdk_keyval_from_name(a->key.c_str());
  }
  if (k.keyval == 0 || k.keyval == GDK_KEY_VoidSymbol) return err("invalid accelerator `" + text + "`");
  int mods = 0;
  if (a->control) mods |= GDK_CONTROL_MASK;
  if (a->shift) mods |= GDK_SHIFT_MASK;
  if (a->alt) mods |= GDK_MOD1_MASK;
  if (a->super) mods |= GDK_SUPER_MASK;
  k.mods = static_cast<GdkModifierType>(mods);
  return k;
}

// Recurses into submenus and stops at the first bad accelerator. set_menu runs it before touching
// any state, so a bad bar leaves the shown menu as it was.
Status validate(const std::vector<menu::Item>& items) {
  for (const auto& i : items) {
    if (i.accelerator) {
      auto k = resolve(*i.accelerator);
      if (!k) return std::move(k).take_error();
    }
    if (i.is_submenu()) {
      if (auto s = validate(i.children); !s) return s;
    }
  }
  return {};
}

// Returns the last web view among the box's children, or null if there is none.
WebKitWebView* find_view(GtkBox* box) {
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* c = children; c != nullptr; c = c->next) {
    if (WEBKIT_IS_WEB_VIEW(c->data)) found = WEBKIT_WEB_VIEW(c->data);
  }
  g_list_free(children);
  return found;
}

// One per clickable item. It is handed to the activate signal as closure data and deleted by
// free_target when that closure goes away with the widget.
struct Target {
  const App* app;
  GtkWindow* window;
  GtkBox* box;
  menu::Standard standard;
  std::string id;
  std::string label;
};

// The state is looked up on every click, so a handler replaced by a later set_menu is used even
// when the bar itself was not rebuilt.
void on_own_activate(GtkMenuItem*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  auto it = states().find(t->app);
  if (it == states().end() || !it->second.on_click) return;
  // A copy: the handler may install a new menu bar, which frees this item and its target.
  auto handler = it->second.on_click;
  const std::string id = t->id;
  handler(id);
}

// Editing commands go to the web view in the item's own window; with no web view they do nothing.
void on_standard_activate(GtkMenuItem*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  auto edit = [&](const char* command) {
    if (WebKitWebView* v = find_view(t->box)) webkit_web_view_execute_editing_command(v, command);
  };
  switch (t->standard) {
    case menu::Standard::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case menu::Standard::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case menu::Standard::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case menu::Standard::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case menu::Standard::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case menu::Standard::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case menu::Standard::Minimize: gtk_window_iconify(t->window); break;
    case menu::Standard::Maximize:
      if (gtk_window_is_maximized(t->window)) {
        gtk_window_unmaximize(t->window);
      } else {
        gtk_window_maximize(t->window);
      }
      break;
    case menu::Standard::CloseWindow: gtk_window_close(t->window); break;
    case menu::Standard::About: {
      // Strips a leading "About " for the dialog's program name: "About Notes" shows "Notes".
      // Other labels are used whole.
      std::string name = t->label.rfind("About ", 0) == 0 ? t->label.substr(6) : t->label;
      gtk_show_about_dialog(t->window, "program-name", name.c_str(), nullptr);
      break;
    }
  }
}

void free_target(gpointer data, GClosure*) { delete static_cast<Target*>(data); }

// These six items only display their accelerator; all other items get a working one.
bool is_editing(const menu::Item& i) {
  if (i.kind != menu::Item::Kind::Standard) return false;
  switch (i.standard) {
    case menu::Standard::Undo:
    case menu::Standard::Redo:
    case menu::Standard::Cut:
    case menu::Standard::Copy:
    case menu::Standard::Paste:
    case menu::Standard::SelectAll: return true;
    default: return false;
  }
}

// Every submenu shares the window's accel group. Accelerators that fail to resolve are skipped
// here, because set_menu has already validated the bar.
void fill(GtkMenuShell* shell, const std::vector<menu::Item>& items, const Attached& w, const App* app) {
  for (const auto& i : items) {
    GtkWidget* widget = nullptr;
    switch (i.kind) {
      case menu::Item::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
      case menu::Item::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(i.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), w.accel);
        fill(GTK_MENU_SHELL(sub), i.children, w, app);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case menu::Item::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(i.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), i.checked);
        break;
      case menu::Item::Kind::Action:
      case menu::Item::Kind::Standard: widget = gtk_menu_item_new_with_label(i.label.c_str()); break;
    }
    gtk_widget_set_sensitive(widget, i.enabled);
    if (i.kind == menu::Item::Kind::Action || i.kind == menu::Item::Kind::Check ||
        i.kind == menu::Item::Kind::Standard) {
      // Separators and submenus get no Target and no activate handler.
      auto* t = new Target{app, w.window, w.box, i.standard, i.id, i.label};
      g_signal_connect_data(widget, "activate",
                            G_CALLBACK(i.kind == menu::Item::Kind::Standard ? on_standard_activate : on_own_activate),
                            t, free_target, static_cast<GConnectFlags>(0));
      if (i.accelerator) {
        if (auto k = resolve(*i.accelerator)) {
          if (is_editing(i)) {
            // Shown only: the web view carries out these keys itself, and the page still sees them
            // (a page with its own undo or clipboard handling keeps working).
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
            if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), k->keyval, k->mods);
          } else {
            gtk_widget_add_accelerator(widget, "activate", w.accel, k->keyval, k->mods, GTK_ACCEL_VISIBLE);
          }
        }
      }
    }
    gtk_menu_shell_append(shell, widget);
  }
}

// The old bar and accel group are removed before anything is built, so repeated rebuilds never
// stack bars. When nothing is installed, the window is left with no bar.
void rebuild(Attached& w, const MenuState& state, const App* app) {
  if (w.bar != nullptr) {
    gtk_widget_destroy(w.bar);
    w.bar = nullptr;
  }
  if (w.accel != nullptr) {
    gtk_window_remove_accel_group(w.window, w.accel);
    g_object_unref(w.accel);
    w.accel = nullptr;
  }
  if (!state.installed) return;
  w.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w.window, w.accel);
  w.bar = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(w.bar), state.bar, w, app);
  gtk_box_pack_start(w.box, w.bar, FALSE, FALSE, 0);
  // Packed and then moved to index 0, so the bar sits above the web view in the box.
  gtk_box_reorder_child(w.box, w.bar, 0);
  gtk_widget_show_all(w.bar);
}

struct DestroyData {
  const App* app;
};

// Removes the window's entry and releases its accel group; the bar widget goes down with the
// window.
void on_window_destroy(GtkWidget* widget, gpointer data) {
  const App* app = static_cast<DestroyData*>(data)->app;
  auto it = states().find(app);
  if (it == states().end()) return;
  auto& list = it->second.windows;
  for (auto w = list.begin(); w != list.end(); ++w) {
    if (GTK_WIDGET(w->window) == widget) {
      if (w->accel != nullptr) g_object_unref(w->accel);
      list.erase(w);
      break;
    }
  }
}

}  // namespace

void attach_menu_bar(App* app, GtkWindow* window, GtkBox* box) {
  // Creates the App's state on first use. The rebuild shows the current bar at once if one is
  // installed.
  MenuState& state = states()[app];
  state.windows.push_back(Attached{window, box, nullptr, nullptr});
  rebuild(state.windows.back(), state, app);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy), new DestroyData{app},
                        [](gpointer d, GClosure*) { delete static_cast<DestroyData*>(d); },
                        static_cast<GConnectFlags>(0));
}

// After this, click handlers find no state and return without calling anything.
void forget_menu_bar(const App* app) { states().erase(app); }

Status App::set_menu(menu::Bar bar, std::function<void(const std::string& id)> on_click) {
  // Validation comes first, so a rejected bar changes neither the handler nor the shown menu.
  if (auto s = validate(bar); !s) return s;
  MenuState& state = states()[this];
  // The handler is replaced even when the bar is unchanged and no rebuild follows.
  state.on_click = std::move(on_click);
  // The same bar again changes nothing a person could see; rebuilding it would only close a menu
  // they have open (pages resend their description often).
  if (state.installed && state.bar == bar) return {};
  state.installed = true;
  state.bar = std::move(bar);
  // Every attached window is rebuilt from the same validated bar.
  for (auto& w : state.windows) rebuild(w, state, this);
  return {};
}

}  // namespace tovik::webview
