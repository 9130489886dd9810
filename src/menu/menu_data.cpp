/*
 * Turns the page's parsed JSON into a MenuData, taking either an object keyed by field name or an
 * array read by position, and does the same for each entry. decode_menu_data hands each list to
 * decode_entries, which runs decode_menu_entry over every element through wire::as_list. The first
 * bad value ends decoding with the wire helpers' error text.
 */
#include "menu/menu_data.hpp"

namespace tovik::menu {
namespace {

Result<std::vector<MenuEntry>> decode_entries(const wire::json& v) {
  return wire::as_list<MenuEntry>(v, decode_menu_entry);
}

}  // namespace

Result<MenuEntry> decode_menu_entry(const wire::json& v) {
  constexpr std::string_view kExpect = "struct MenuEntry";
  MenuEntry e;
  if (v.is_array()) {
    // Read by position like the object's fields; the length is judged once both have been read.
    if (v.size() < 1) return err(wire::invalid_length(0, "struct MenuEntry with 2 elements"));
    auto id = wire::as_string(v[0]);
    if (!id) return std::move(id).take_error();
    if (v.size() < 2) return err(wire::invalid_length(1, "struct MenuEntry with 2 elements"));
    auto name = wire::as_string(v[1]);
    if (!name) return std::move(name).take_error();
    if (v.size() > 2) return err(wire::invalid_length(v.size(), "fewer elements in array"));
    return MenuEntry{std::move(*id), std::move(*name)};
  }
  if (!v.is_object()) return err(wire::invalid_type(v, kExpect));
  // The parsed object holds its keys sorted: "id" is examined before "name".
  bool have_id = false, have_name = false;
  // Other keys are skipped. A matched key holding a non-string fails at once, before the
  // missing-field checks.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "id") {
      auto id = wire::as_string(it.value());
      if (!id) return std::move(id).take_error();
      e.id = std::move(*id);
      have_id = true;
    } else if (it.key() == "name") {
      auto name = wire::as_string(it.value());
      if (!name) return std::move(name).take_error();
      e.name = std::move(*name);
      have_name = true;
    }
  }
  // An object with neither key reports `id` first.
  if (!have_id) return err(wire::missing_field("id"));
  if (!have_name) return err(wire::missing_field("name"));
  return e;
}

Result<MenuData> decode_menu_data(const wire::json& v) {
  MenuData d;
  if (v.is_array()) {
    // Elements are read in order; the length is judged once four have been read.
    for (std::size_t i = 0; i < v.size() && i < 4; ++i) {
      if (i == 0) {
        auto theme = wire::as_string(v[0]);
        if (!theme) return std::move(theme).take_error();
        d.theme = std::move(*theme);
        continue;
      }
      auto list = decode_entries(v[i]);
      if (!list) return std::move(list).take_error();
      (i == 1 ? d.tools : i == 2 ? d.utilities : d.folders) = std::move(*list);
    }
    if (v.size() > 4) return err(wire::invalid_length(v.size(), "fewer elements in array"));
    return d;
  }
  // In object shape every key is optional, so {} decodes to the default description.
  if (!v.is_object()) return err(wire::invalid_type(v, "struct MenuData"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "theme") {
      auto theme = wire::as_string(it.value());
      if (!theme) return std::move(theme).take_error();
      d.theme = std::move(*theme);
    } else if (key == "tools" || key == "utilities" || key == "folders") {
      auto list = decode_entries(it.value());
      if (!list) return std::move(list).take_error();
      (key == "tools" ? d.tools : key == "utilities" ? d.utilities : d.folders) = std::move(*list);
    }
  }
  return d;
}

}  // namespace tovik::menu
