/*
 * Builds the in-memory permission catalog and resolves references against it. Most manifests come
 * from lists of command names: each command gets an "allow-" and a "deny-" permission whose
 * identifier is the name with underscores turned into dashes, and a default set lists some of the
 * allow permissions. The fs manifest adds scope-only permissions and sets that pair a command
 * bundle with a path scope. resolve walks a "manifest:identifier" reference through sets, possibly
 * into other manifests, and gathers the full command names that the reached permissions allow or
 * deny. Scopes and platform lists are stored in the catalog, but resolve does not follow them.
 */
#include "context/permissions/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>

namespace tovik::permissions {
namespace {

using Names = std::initializer_list<const char*>;

// Only identifiers are dashed. The command names stored in allowed and denied keep their
// underscores, so "emit_to" gives the identifier "allow-emit-to" but still allows "emit_to".
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

Permission command_permission(std::string identifier, std::vector<std::string> allowed,
                              std::vector<std::string> denied) {
  Permission p;
  p.identifier = std::move(identifier);
  p.allowed = std::move(allowed);
  p.denied = std::move(denied);
  return p;
}

// Keyed by the permission's identifier. emplace leaves an existing entry in place, so a second
// permission with the same identifier is dropped rather than replacing the first. The key is
// copied before p is moved into the value.
void insert(Manifest& m, Permission p) {
  std::string key = p.identifier;
  m.permissions.emplace(std::move(key), std::move(p));
}

// The pair "allow-X'" / "deny-X'" for every command.
void add_pairs(Manifest& m, Names commands) {
  // For "read_dir" this inserts "allow-read-dir", which allows {"read_dir"}, and "deny-read-dir",
  // which denies {"read_dir"}.
  for (const char* c : commands) {
    insert(m, command_permission("allow-" + dashed(c), {c}, {}));
    insert(m, command_permission("deny-" + dashed(c), {}, {c}));
  }
}

PermissionSet make_set(std::string identifier, std::vector<std::string> members) {
  return PermissionSet{std::move(identifier), "", std::move(members)};
}

// A module manifest: the default set is given by the commands whose allow permissions it holds, in
// member order; `others` are the remaining commands.
Manifest module_manifest(Names defaults, Names others) {
  Manifest m;
  std::vector<std::string> members;
  // Default members are bare identifiers, so walk looks them up in this same manifest.
  for (const char* c : defaults) members.push_back("allow-" + dashed(c));
  m.default_set = make_set("default", std::move(members));
  // Both lists get pairs, but only the defaults are members of the default set, so the other
  // commands must be granted one by one.
  add_pairs(m, defaults);
  add_pairs(m, others);
  return m;
}

ScopeValue path_value(std::string pattern) {
  // Every scope value the catalog makes has this one-key shape, which compile in fs_scope reads
  // back by its "path" key.
  ScopeValue v = ScopeValue::object();
  v["path"] = std::move(pattern);
  return v;
}

Permission scope_permission(std::string identifier, std::vector<std::string> patterns, bool deny) {
  Permission p;
  p.identifier = std::move(identifier);
  std::vector<ScopeValue> values;
  for (auto& s : patterns) values.push_back(path_value(std::move(s)));
  // This is a scope-only permission. Its allowed and denied command lists stay empty, so resolve
  // records it as visited but gains no command from it.
  if (deny) {
    p.deny_scope = std::move(values);
  } else {
    p.allow_scope = std::move(values);
  }
  return p;
}

// Holds no permissions of its own. Its default set only points at the nine module defaults, and
// walk splits each member at its last colon, so "core:window:default" becomes manifest
// "core:window" and identifier "default".
Manifest core_umbrella() {
  Manifest m;
  m.default_set = make_set("default", {"core:path:default", "core:event:default", "core:window:default",
                                       "core:webview:default", "core:app:default", "core:image:default",
                                       "core:resources:default", "core:menu:default", "core:tray:default"});
  return m;
}

Manifest fs_manifest() {
  Manifest m;
  // These three members name sets inserted at the end of this function. walk looks sets up by name
  // at resolve time, so the order of insertion does not matter.
  m.default_set = make_set("default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  // Command pairs; two allow permissions reach further than their own command.
  for (const char* c : {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
                        "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                        "read_text_file_lines_next", "remove", "rename", "seek", "size",
                        "start_accessing_security_scoped_resource", "stat",
                        "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
                        "write_file", "write_text_file"}) {
    std::vector<std::string> allowed{c};
    // allow-read-text-file-lines also admits the follow-up command, and allow-write-file swaps its
    // list for write_file, open and write, so these two permissions reach beyond their own
    // command.
    if (std::string_view(c) == "read_text_file_lines") allowed.push_back("read_text_file_lines_next");
    if (std::string_view(c) == "write_file") allowed = {"write_file", "open", "write"};
    insert(m, command_permission("allow-" + dashed(c), std::move(allowed), {}));
    insert(m, command_permission("deny-" + dashed(c), {}, {c}));
  }
  // These bundles are combined with a path scope by the allow-<base>-read, -write and -meta sets
  // below; they have no deny counterpart.
  insert(m, command_permission("read-all", {"read_dir", "read_file", "read", "open", "read_text_file",
                                            "read_text_file_lines", "read_text_file_lines_next", "seek", "stat",
                                            "lstat", "fstat", "exists", "watch", "unwatch"}, {}));
  insert(m, command_permission("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}, {}));
  insert(m, command_permission("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                              "read_text_file_lines_next", "seek", "stat", "lstat", "fstat",
                                              "exists"}, {}));
  insert(m, command_permission("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}));
  insert(m, command_permission("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate",
                                             "ftruncate", "write", "write_file", "write_text_file"}, {}));
  insert(m, command_permission("write-files", {"create", "copy_file", "remove", "rename", "truncate", "ftruncate",
                                               "write", "write_file", "write_text_file"}, {}));

  // 24 base names of one variable each, and `app` for the five application directories.
  struct Base {
    std::string name;
    std::vector<std::string> vars;
  };
  std::vector<Base> bases;
  for (const char* v : {"APPCACHE", "APPCONFIG", "APPDATA", "APPLOCALDATA", "APPLOG", "AUDIO", "CACHE", "CONFIG",
                        "DATA", "DESKTOP", "DOCUMENT", "DOWNLOAD", "EXE", "FONT", "HOME", "LOCALDATA", "LOG",
                        "PICTURE", "PUBLIC", "RESOURCE", "RUNTIME", "TEMP", "TEMPLATE", "VIDEO"}) {
    // Each variable gives a lower-case base name for the identifiers below ("APPCACHE" becomes
    // "appcache"), while the scope patterns keep the upper-case "$APPCACHE".
    std::string lower(v);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    bases.push_back({lower, {"$" + std::string(v)}});
  }
  // This is the only base with several variables; scope-app-index is the scope that
  // create-app-specific-dirs uses.
  bases.push_back({"app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}});

  for (const auto& b : bases) {
    const std::string& base = b.name;
    std::vector<std::string> flat, recursive, index;
    for (const auto& v : b.vars) {
      flat.push_back(v);
      flat.push_back(v + "/*");
      recursive.push_back(v);
      recursive.push_back(v + "/**");
      index.push_back(v);
    }
    insert(m, scope_permission("scope-" + base, flat, false));
    insert(m, scope_permission("scope-" + base + "-recursive", recursive, false));
    insert(m, scope_permission("scope-" + base + "-index", index, false));
    // Six sets per base. For example, "allow-download-read" is read-all plus scope-download. The
    // meta sets pair read-meta with the index scope, or with the recursive scope in the -recursive
    // variant.
    for (auto& s : std::vector<PermissionSet>{
             make_set("allow-" + base + "-read", {"read-all", "scope-" + base}),
             make_set("allow-" + base + "-read-recursive", {"read-all", "scope-" + base + "-recursive"}),
             make_set("allow-" + base + "-write", {"write-all", "scope-" + base}),
             make_set("allow-" + base + "-write-recursive", {"write-all", "scope-" + base + "-recursive"}),
             make_set("allow-" + base + "-meta", {"read-meta", "scope-" + base + "-index"}),
             make_set("allow-" + base + "-meta-recursive", {"read-meta", "scope-" + base + "-recursive"})}) {
      std::string key = s.identifier;
      m.sets.emplace(std::move(key), std::move(s));
    }
  }
  // An empty permission named "scope": it allows and denies no command and carries no scope.
  insert(m, command_permission("scope", {}, {}));

  Permission linux_data = scope_permission(
      "deny-webview-data-linux",
      {"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
       "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
       "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**"},
      true);
  // The platform list is stored on the permission, but resolve does not consult it.
  linux_data.platforms = std::vector<Platform>{Platform::Linux};
  insert(m, std::move(linux_data));
  Permission windows_data = scope_permission("deny-webview-data-windows", {"$APPLOCALDATA/EBWebView/**"}, true);
  windows_data.platforms = std::vector<Platform>{Platform::Windows};
  insert(m, std::move(windows_data));

  // These are the sets the default set names; "deny-default" gathers the two platform-bound deny
  // scopes.
  m.sets.emplace("create-app-specific-dirs", make_set("create-app-specific-dirs", {"allow-mkdir", "scope-app-index"}));
  m.sets.emplace("read-app-specific-dirs-recursive",
                 make_set("read-app-specific-dirs-recursive",
                          {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
                           "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"}));
  m.sets.emplace("deny-default", make_set("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));
  return m;
}

Manifest dialog_manifest() {
  Manifest m;
  m.default_set = make_set("default", {"allow-message", "allow-save", "allow-open"});
  add_pairs(m, {"message", "open", "save"});
  // ask and confirm have no command of their own. Both permissions map to the "message" command,
  // so "dialog:allow-ask" resolves to "plugin:dialog|message".
  insert(m, command_permission("allow-ask", {"message"}, {}));
  insert(m, command_permission("allow-confirm", {"message"}, {}));
  insert(m, command_permission("deny-ask", {}, {"message"}));
  insert(m, command_permission("deny-confirm", {}, {"message"}));
  return m;
}

// A manifest whose default set lists allow permissions explicitly and whose permissions all follow
// the pair rule.
Manifest pair_manifest(Names commands, std::vector<std::string> default_members) {
  // Unlike module_manifest, the default members are given as identifiers, so a default set may
  // hold any subset of the pairs in any order; for example, deep-link defaults only to
  // allow-get-current.
  Manifest m;
  m.default_set = make_set("default", std::move(default_members));
  add_pairs(m, commands);
  return m;
}

}  // namespace

// Builds 17 manifests keyed by name; the map orders them by name, not by insertion order.
Catalog build_catalog() {
  Catalog c;
  c.emplace("core", core_umbrella());
  // The first list becomes the default set, and both lists get allow/deny pairs.
  c.emplace("core:app", module_manifest({"version", "name", "framework_version", "identifier", "bundle_type",
                                         "register_listener", "remove_listener", "supports_multiple_windows"},
                                        {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                                         "remove_data_store", "set_app_theme", "set_dock_visibility"}));
  c.emplace("core:event", module_manifest({"listen", "unlisten", "emit", "emit_to"}, {}));
  c.emplace("core:image", module_manifest({"new", "from_bytes", "from_path", "rgba", "size"}, {}));
  c.emplace("core:menu",
            module_manifest({"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                             "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                             "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                             "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
                            {}));
  c.emplace("core:path", module_manifest({"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                                          "basename", "is_absolute"},
                                         {}));
  c.emplace("core:resources", module_manifest({"close"}, {}));
  c.emplace("core:tray", module_manifest({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                          "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                          "set_icon_with_as_template", "set_show_menu_on_left_click"},
                                         {}));
  c.emplace("core:webview",
            module_manifest({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
                            {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                             "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                             "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                             "webview_hide", "webview_show"}));
  c.emplace("core:window",
            module_manifest(
                {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                 "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                 "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                 "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
                 "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
                {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
                 "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
                 "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
                 "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
                 "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
                 "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
                 "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
                 "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
                 "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
                 "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}));
  c.emplace("deep-link", pair_manifest({"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}));
  c.emplace("dialog", dialog_manifest());
  c.emplace("fs", fs_manifest());
  c.emplace("notification",
            pair_manifest({"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                           "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                           "register_action_types", "register_listener", "remove_active", "request_permission",
                           "show"},
                          {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
                           "allow-register-action-types", "allow-register-listener", "allow-cancel",
                           "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
                           "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
                           "allow-create-channel", "allow-permission-state"}));
  c.emplace("process", pair_manifest({"exit", "restart"}, {"allow-exit", "allow-restart"}));
  c.emplace("updater", pair_manifest({"check", "download", "download_and_install", "install"},
                                     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  c.emplace("window-state", pair_manifest({"filename", "restore_state", "save_window_state"},
                                          {"allow-filename", "allow-restore-state", "allow-save-window-state"}));
  return c;
}

std::string extension_of(std::string_view manifest) {
  // rfind with position 0 can only match at the start, so this is a prefix test: "core:window"
  // becomes "window". "core" alone has no "core:" prefix and is returned unchanged, as is every
  // extension name.
  if (manifest.rfind("core:", 0) == 0) return std::string(manifest.substr(5));
  return std::string(manifest);
}

namespace {
// The linear search keeps each name at its first position, so resolve's lists stay in order of
// first appearance.
void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

void walk(const Catalog& catalog, const std::string& manifest_name, const std::string& identifier, Resolved& out,
          std::set<std::string>& seen) {
  // Each manifest:identifier pair is walked at most once per resolve. This stops cycles between
  // sets and keeps a permission reached by two routes from being listed twice.
  if (!seen.insert(manifest_name + ":" + identifier).second) return;
  auto m = catalog.find(manifest_name);
  // An unknown manifest or identifier contributes nothing and raises no error.
  if (m == catalog.end()) return;
  const PermissionSet* set = nullptr;
  // "default" goes to the manifest's default set. Any other name is tried as a set before it is
  // tried as a permission, so a set shadows a permission with the same identifier.
  if (identifier == "default" && m->second.default_set) {
    set = &*m->second.default_set;
  } else if (auto s = m->second.sets.find(identifier); s != m->second.sets.end()) {
    set = &s->second;
  }
  if (set != nullptr) {
    for (const auto& member : set->members) {
      // "core:app:default" crosses manifests; a bare identifier stays in this one.
      auto colon = member.rfind(':');
      if (colon == std::string::npos) {
        walk(catalog, manifest_name, member, out, seen);
      } else {
        walk(catalog, member.substr(0, colon), member.substr(colon + 1), out, seen);
      }
    }
    return;
  }
  auto p = m->second.permissions.find(identifier);
  if (p == m->second.permissions.end()) return;
  // Recorded once the permission is found, including scope-only permissions that add no command.
  out.permissions.push_back(manifest_name + ":" + identifier);
  // Commands are qualified by the manifest's extension: set_title in "core:window" gives
  // "plugin:window|set_title", and read_dir in "fs" gives "plugin:fs|read_dir".
  const std::string prefix = "plugin:" + extension_of(manifest_name) + "|";
  for (const auto& c : p->second.allowed) push_unique(out.allowed, prefix + c);
  for (const auto& c : p->second.denied) push_unique(out.denied, prefix + c);
}
}  // namespace

// Splits at the last colon so that "core:app:default" names manifest "core:app"; a reference
// without a colon returns an empty result. For example, "dialog:allow-ask" yields allowed
// ["plugin:dialog|message"], denied [] and permissions ["dialog:allow-ask"].
Resolved resolve(const Catalog& catalog, std::string_view reference) {
  Resolved out;
  std::set<std::string> seen;
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return out;
  walk(catalog, std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1)), out, seen);
  return out;
}

}  // namespace tovik::permissions
