#pragma once
// The menu description the page sends with `set_menu_data`: the current theme and the tools,
// utilities and project folders the menu bar lists beyond its fixed entries.
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::menu {

struct MenuEntry {
  std::string id;
  std::string name;
  bool operator==(const MenuEntry&) const = default;
};

// Fields in this order; the array shape reads them by position.
struct MenuData {
  std::string theme;
  std::vector<MenuEntry> tools;
  std::vector<MenuEntry> utilities;
  std::vector<MenuEntry> folders;
  bool operator==(const MenuData&) const = default;
};

// An object (keys matched exactly, others skipped, missing ones defaulted, examined in byte order
// of their names) or an array by position (at most four elements). The failure is the JSON
// reader's message ("invalid type: null, expected a sequence", "missing field `name`", …).
Result<MenuData> decode_menu_data(const wire::json& value);
Result<MenuEntry> decode_menu_entry(const wire::json& value);

}  // namespace tovik::menu
