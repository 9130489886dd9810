#pragma once
// A menu bar as plain data: submenus, own items (an id reported on click), check items, separators
// and standard items that the platform carries out itself (editing, window handling, about). The
// application builds one, App::set_menu shows it; nothing here touches GTK.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::webview::menu {

// Items the platform handles itself; a click on one is not reported.
enum class Standard { Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow, About };

struct Item {
  enum class Kind { Action, Check, Separator, Standard, Submenu };
  Kind kind = Kind::Action;
  std::string id;     // Action and Check: what a click reports
  std::string label;  // Action, Check, Standard, Submenu
  // "CmdOrCtrl+Shift+H", "CmdOrCtrl+,", "CmdOrCtrl+=": modifiers and one key joined by "+";
  // "CmdOrCtrl" is the Control key here.
  std::optional<std::string> accelerator;
  bool enabled = true;
  bool checked = false;  // Check only
  Standard standard = Standard::About;
  std::vector<Item> children;  // Submenu only

  static Item action(std::string id, std::string label, std::optional<std::string> accelerator = std::nullopt);
  static Item check(std::string id, std::string label, bool checked);
  static Item separator();
  static Item standard_item(Standard which, std::string label, std::optional<std::string> accelerator = std::nullopt);
  static Item submenu(std::string label, std::vector<Item> children = {});

  bool is_submenu() const { return kind == Kind::Submenu; }
  bool operator==(const Item&) const = default;
};

// The top level of a menu bar: normally submenus only.
using Bar = std::vector<Item>;

// The platform's standard application menu on this desktop: "Edit" (undo, redo, cut, copy, paste,
// select all), "Window" (minimize, maximize, close) and "Help" (about `app_name`), in that order.
Bar standard_app_menu(std::string_view app_name);

// A parsed accelerator: GDK modifier bits are not exposed; the key is a key name or one character.
struct Accelerator {
  bool control = false, shift = false, alt = false, super = false;
  std::string key;  // "h", ",", "=", "-", "0", "F5", "Escape", …
};
// "invalid accelerator `…`" when it names no key, repeats a modifier or has an unknown one.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace tovik::webview::menu
