/*
 * Builds menu items as plain values, assembles the default three-submenu bar, and turns
 * accelerator text into modifier flags plus one key. Each named constructor sets only the fields
 * its kind uses and leaves the rest at their defaults. parse_accelerator peels "+"-joined modifier
 * words off the front, ignoring case, until only the key is left. It checks syntax only; whether
 * the key exists on the keyboard is decided when the GTK menu bar resolves it.
 */
#include "platform/webview/menu.hpp"

#include <cctype>

namespace tovik::webview::menu {

Item Item::action(std::string id, std::string label, std::optional<std::string> accelerator) {
  Item i;
  i.kind = Kind::Action;
  i.id = std::move(id);
  i.label = std::move(label);
  i.accelerator = std::move(accelerator);
  return i;
}

Item Item::check(std::string id, std::string label, bool checked) {
  Item i;
  i.kind = Kind::Check;
  i.id = std::move(id);
  i.label = std::move(label);
  i.checked = checked;
  return i;
}

Item Item::separator() {
  Item i;
  i.kind = Kind::Separator;
  return i;
}

// The id stays empty, because standard items are dispatched by `standard`.
Item Item::standard_item(Standard which, std::string label, std::optional<std::string> accelerator) {
  Item i;
  i.kind = Kind::Standard;
  i.standard = which;
  i.label = std::move(label);
  i.accelerator = std::move(accelerator);
  return i;
}

Item Item::submenu(std::string label, std::vector<Item> children) {
  Item i;
  i.kind = Kind::Submenu;
  i.label = std::move(label);
  i.children = std::move(children);
  return i;
}

Bar standard_app_menu(std::string_view app_name) {
  return {
      Item::submenu("Edit", {Item::standard_item(Standard::Undo, "Undo", "CmdOrCtrl+Z"),
                             Item::standard_item(Standard::Redo, "Redo", "CmdOrCtrl+Shift+Z"), Item::separator(),
                             Item::standard_item(Standard::Cut, "Cut", "CmdOrCtrl+X"),
                             Item::standard_item(Standard::Copy, "Copy", "CmdOrCtrl+C"),
                             Item::standard_item(Standard::Paste, "Paste", "CmdOrCtrl+V"),
                             Item::standard_item(Standard::SelectAll, "Select All", "CmdOrCtrl+A")}),
      Item::submenu("Window", {Item::standard_item(Standard::Minimize, "Minimize"),
                               Item::standard_item(Standard::Maximize, "Maximize"), Item::separator(),
                               Item::standard_item(Standard::CloseWindow, "Close Window", "CmdOrCtrl+W")}),
      Item::submenu("Help", {Item::standard_item(Standard::About, "About " + std::string(app_name))}),
  };
}

namespace {
// ASCII case-insensitive equality. The unsigned char casts keep tolower away from negative char
// values, which it does not accept.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  const auto bad = [&] { return err("invalid accelerator `" + std::string(text) + "`"); };
  Accelerator a;
  std::string_view rest = text;
  while (true) {
    // The key is the last part; it may itself be "+" or "-" ("CmdOrCtrl++" is Control and "+").
    const std::size_t plus = rest.find('+', rest.empty() ? 0 : 1);
    if (plus == std::string_view::npos) break;
    const std::string_view word = rest.substr(0, plus);
    bool* flag = nullptr;
    if (same_word(word, "CmdOrCtrl") || same_word(word, "CommandOrControl") || same_word(word, "Ctrl") ||
        same_word(word, "Control") || same_word(word, "Cmd") || same_word(word, "Command")) {
      flag = &a.control;
    } else if (same_word(word, "Shift")) {
      flag = &a.shift;
    } else if (same_word(word, "Alt") || same_word(word, "Option")) {
      flag = &a.alt;
    } else if (same_word(word, "Super") || same_word(word, "Meta")) {
      flag = &a.super;
    } else {
      return bad();
    }
    // A repeated modifier fails, aliases included: "Cmd+Ctrl+X" sets control twice.
    if (*flag) return bad();
    *flag = true;
    rest = rest.substr(plus + 1);
  }
  // A trailing separator such as "Ctrl+" leaves nothing for the key.
  if (rest.empty()) return bad();
  if (rest.size() == 1) {
    // Lowercased, so "Ctrl+H" and "Ctrl+h" parse alike. Only printable non-space ASCII from 0x21
    // to 0x7E is accepted.
    a.key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0]))));
    if (static_cast<unsigned char>(rest[0]) < 0x21 || static_cast<unsigned char>(rest[0]) > 0x7E) return bad();
    return a;
  }
  // A longer key name keeps its case and may hold only letters, digits and underscores, as in "F5"
  // or "Escape".
  for (const char c : rest) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return bad();
  }
  a.key = std::string(rest);
  return a;
}

}  // namespace tovik::webview::menu
