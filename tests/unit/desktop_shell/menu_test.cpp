// The menu description's decoding, the menu bar's merge into a standard menu, and click scripts.
#include <gtest/gtest.h>

#include "menu/menu.hpp"

using namespace tovik;
using namespace tovik::menu;
using webview::menu::Item;
using nlohmann::json;

// The description is either an object with named keys or an array in the order theme, tools,
// utilities, folders. Missing parts default to empty, unknown keys and differently cased keys such
// as "Theme" are ignored, and entries become (id, name) pairs.
TEST(MenuData, ReadsBothShapes) {
  struct Case {
    const char* text;
    MenuData want;
  };
  // Entries can be objects with id and name in any key order, or two-element arrays of id then
  // name. Duplicate entries are kept.
  const std::vector<Case> cases = {
      {"{}", {}},
      {"[]", {}},
      {R"({"other": [1, {"x": null}], "Theme": 5})", {}},
      {R"(["dark"])", {"dark", {}, {}, {}}},
      {R"({"theme": "Dark", "tools": [{"id": "qr", "name": "QR", "extra": 1}], "utilities": [["u", "U"]],
           "folders": [{"name": "F", "id": "f/1 x"}]})",
       {"Dark", {{"qr", "QR"}}, {{"u", "U"}}, {{"f/1 x", "F"}}}},
      {R"(["", [["a", "A"], ["a", "A"]], [], []])", {"", {{"a", "A"}, {"a", "A"}}, {}, {}}},
      // A key repeated in the text keeps its last value.
      {R"({"theme": "light", "theme": "brand"})", {"brand", {}, {}, {}}},
  };
  // nlohmann::json keeps the last of a repeated key, so the decoder only ever sees "brand".
  for (const auto& c : cases) {
    auto got = decode_menu_data(json::parse(c.text));
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The texts follow a fixed wording: "invalid type: <what was found>, expected <what was wanted>"
// for a wrong type, and a length message for arrays. An entry array must have exactly two
// elements. The top-level array may have at most four.
TEST(MenuData, Messages) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"("dark")", "invalid type: string \"dark\", expected struct MenuData"},
      {"null", "invalid type: null, expected struct MenuData"},
      {"true", "invalid type: boolean `true`, expected struct MenuData"},
      {"7", "invalid type: integer `7`, expected struct MenuData"},
      {R"({"theme": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"folders": null})", "invalid type: null, expected a sequence"},
      {R"({"tools": {}})", "invalid type: map, expected a sequence"},
      {R"({"tools": ["qr"]})", "invalid type: string \"qr\", expected struct MenuEntry"},
      {R"({"tools": [{"id": "qr"}]})", "missing field `name`"},
      {R"({"tools": [{}]})", "missing field `id`"},
      {R"({"tools": [{"name": 1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"tools": [{"id": 2, "name": 1}]})", "invalid type: integer `2`, expected a string"},
      {R"({"tools": [[]]})", "invalid length 0, expected struct MenuEntry with 2 elements"},
      {R"({"tools": [["a"]]})", "invalid length 1, expected struct MenuEntry with 2 elements"},
      {R"({"tools": [[1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"tools": [["a", "b", "c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"tools": [["a", 2, "c"]]})", "invalid type: integer `2`, expected a string"},
      {R"(["", [], [], [], []])", "invalid length 5, expected fewer elements in array"},
      {R"(["", [], 3, [], []])", "invalid type: integer `3`, expected a sequence"},
      {R"([1.5])", "invalid type: floating point `1.5`, expected a string"},
      // Keys in byte order: folders before theme, theme before tools, and a wrong type before a
      // missing field that comes later.
      {R"({"theme": 1, "folders": 2})", "invalid type: integer `2`, expected a sequence"},
      {R"({"tools": 1, "theme": false})", "invalid type: boolean `false`, expected a string"},
      {R"({"utilities": [{}], "tools": [{"id": "a", "name": 3}]})", "invalid type: integer `3`, expected a string"},
      {R"({"tools": [{"name": "n"}], "folders": [{"id": 1}]})", "invalid type: integer `1`, expected a string"},
  };
  // Every case must fail with exactly this text, so a change in decoding order or wording shows up
  // here.
  for (const auto& [text, message] : cases) {
    auto got = decode_menu_data(json::parse(text));
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error(), message) << text;
  }
}

namespace {

// Flattens a level to its labels, writing "---" for a separator so the expected lists can show
// separators.
std::vector<std::string> labels(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.kind == Item::Kind::Separator ? "---" : i.label);
  return out;
}

// Returns the first submenu whose label matches exactly. On a miss it records a test failure and
// returns a shared empty Item, so later expectations still run and fail on their own.
const Item& sub(const std::vector<Item>& items, const std::string& label) {
  for (const auto& i : items)
    if (i.is_submenu() && i.label == label) return i;
  static Item none;
  ADD_FAILURE() << "no submenu " << label;
  return none;
}

using V = std::vector<std::string>;

}  // namespace

// With no description the bar is the built-in standard menu plus Go, Tools and View, ending with
// Help. Tools stays empty. Projects and Utilities each hold only their "All" entry. Every
// Appearance item is an unchecked check item.
TEST(MenuBar, EmptyDescriptionOnTheStandardMenu) {
  auto bar = build_menu(MenuData{});
  ASSERT_TRUE(bar.ok());
  EXPECT_EQ(labels(*bar), (V{"Edit", "Window", "Go", "Tools", "View", "Help"}));
  EXPECT_EQ(labels(sub(*bar, "Window").children).back(), "Open Exports Folder");
  EXPECT_EQ(sub(*bar, "Window").children.back().id, "open_exports");
  EXPECT_TRUE(sub(*bar, "Tools").children.empty());
  const Item& go = sub(*bar, "Go");
  EXPECT_EQ(labels(go.children), (V{"Home", "Projects", "Utilities", "---", "Assets", "Dashboard", "Batch", "Colour Lab",
                                    "Verify a File", "Unpack a PDF", "---", "Set Up Your Brand", "Profile & Settings"}));
  EXPECT_EQ(labels(sub(go.children, "Projects").children), (V{"All Projects"}));
  EXPECT_EQ(labels(sub(go.children, "Utilities").children), (V{"All Utilities"}));
  EXPECT_EQ(go.children[0].id, "tovik:#/");
  EXPECT_EQ(go.children[0].accelerator, "CmdOrCtrl+Shift+H");
  EXPECT_EQ(go.children.back().accelerator, "CmdOrCtrl+,");
  const Item& view = sub(*bar, "View");
  EXPECT_EQ(labels(view.children), (V{"Zoom", "Appearance"}));
  for (const auto& i : sub(view.children, "Appearance").children) {
    EXPECT_EQ(i.kind, Item::Kind::Check);
    EXPECT_FALSE(i.checked) << i.label;
  }
  const Item& zoom = sub(view.children, "Zoom");
  // The second zoom entry steps by -1; the id's suffix is the signed step that click_script passes
  // on.
  EXPECT_EQ(zoom.children[1].id, "tovik-zoom:-1");
  EXPECT_EQ(zoom.children[1].accelerator, "CmdOrCtrl+-");
  const Item& help = bar->back();
  EXPECT_EQ(labels(help.children),
            (V{"Quickstart", "Documentation", "Ask Tovik", "---", "Check for Updates", "---", "About Tovik"}));
  // Documentation and About Tovik, entries 1 and 6, share one id.
  EXPECT_EQ(help.children[1].id, help.children[6].id);
  EXPECT_EQ(help.children[4].id, "tovik:#/profile?focus=instance-section&check=updates");
  // Every accelerator is one the platform reads.
  std::function<void(const std::vector<Item>&)> check = [&](const std::vector<Item>& items) {
    for (const auto& i : items) {
      if (i.accelerator) {
        EXPECT_TRUE(webview::menu::parse_accelerator(*i.accelerator).ok()) << *i.accelerator;
      }
      check(i.children);
    }
  };
  check(*bar);
}

// Only the first tool gets the CmdOrCtrl+N accelerator. Tool ids are "tovik:#/tool/<id>", and
// folder ids are "tovik:#/p/<id>" with the id inserted unescaped. Description entries come after
// the "All" entry and a separator.
TEST(MenuBar, DescriptionEntries) {
  MenuData d;
  d.theme = "dark";
  d.tools = {{"qr-code", "QR code"}, {"palette", "Palette"}, {"cal", "Calendar"}};
  d.utilities = {{"redact", "Redact"}};
  d.folders = {{"a b/c", "Client \"A\""}};
  auto bar = build_menu(d);
  ASSERT_TRUE(bar.ok());
  const Item& tools = sub(*bar, "Tools");
  ASSERT_EQ(tools.children.size(), 3u);
  EXPECT_EQ(tools.children[0].accelerator, "CmdOrCtrl+N");
  EXPECT_FALSE(tools.children[1].accelerator);
  EXPECT_FALSE(tools.children[2].accelerator);
  EXPECT_EQ(tools.children[2].id, "tovik:#/tool/cal");
  const Item& go = sub(*bar, "Go");
  const Item& projects = sub(go.children, "Projects");
  EXPECT_EQ(labels(projects.children), (V{"All Projects", "---", "Client \"A\""}));
  EXPECT_EQ(projects.children[2].id, "tovik:#/p/a b/c");
  EXPECT_FALSE(projects.children[2].accelerator);
  EXPECT_EQ(sub(go.children, "Utilities").children[2].id, "tovik:#/tool/redact");
  // Theme "dark" checks only the second Appearance entry.
  const auto& appearance = sub(sub(*bar, "View").children, "Appearance").children;
  EXPECT_FALSE(appearance[0].checked);
  EXPECT_TRUE(appearance[1].checked);
  EXPECT_FALSE(appearance[2].checked);
  // The theme is compared case-sensitively, so "Dark" checks no entry at all.
  d.theme = "Dark";
  for (const auto& i : sub(sub(*build_menu(d), "View").children, "Appearance").children) EXPECT_FALSE(i.checked);
}

// The menu can also be merged into a caller's standard menu. The Help at the end is always
// replaced by the bar's own Help.
TEST(MenuBar, MergeIntoOtherStandardMenus) {
  using webview::menu::Standard;
  const Item about = Item::standard_item(Standard::About, "About");
  // A standard View gets the zoom and appearance parts, and Go and Tools follow it.
  {
    // The existing View keeps its items, followed by a separator, Zoom and Appearance. Go and
    // Tools are inserted right after it.
    const std::vector<Item> standard = {Item::submenu("File"), Item::submenu("View", {Item::action("x", "Reload")}),
                                        Item::submenu("Window"), Item::submenu("Help", {about})};
    auto bar = build_menu(standard, MenuData{});
    ASSERT_TRUE(bar.ok());
    EXPECT_EQ(labels(*bar), (V{"File", "View", "Go", "Tools", "Window", "Help"}));
    EXPECT_EQ(labels(sub(*bar, "View").children), (V{"Reload", "---", "Zoom", "Appearance"}));
    EXPECT_EQ(bar->back().children.size(), 7u);  // the own Help, not the standard one
  }
  // Without a Window: a trailing Exports submenu before the own Help.
  {
    // With no View, Go, Tools and a new View come after the existing items. With no Window, an
    // Exports submenu is added before Help to hold open_exports.
    const std::vector<Item> standard = {Item::submenu("Edit"), Item::separator(), Item::submenu("Help", {about})};
    auto bar = build_menu(standard, MenuData{});
    EXPECT_EQ(labels(*bar), (V{"Edit", "---", "Go", "Tools", "View", "Exports", "Help"}));
    EXPECT_EQ(sub(*bar, "Exports").children[0].id, "open_exports");
  }
  // Two Help submenus: only the later one goes; labels are compared exactly.
  {
    // "window" in lower case is not taken as Window. Of the two Help submenus only the last is
    // replaced, so the first keeps its single item.
    const std::vector<Item> standard = {Item::submenu("Help", {about}), Item::submenu("window"),
                                        Item::submenu("Help", {about, about})};
    auto bar = build_menu(standard, MenuData{});
    EXPECT_EQ(labels(*bar), (V{"Help", "window", "Go", "Tools", "View", "Exports", "Help"}));
    EXPECT_EQ((*bar)[0].children.size(), 1u);
  }
  // A View and a later Help: the Help is still the one removed after the insertion.
  {
    // Removing the Help after inserting Go and Tools before it still finds the right Help. Tail
    // then moves up, followed by Exports and the bar's Help.
    const std::vector<Item> standard = {Item::submenu("View"), Item::submenu("Help", {about}), Item::submenu("Tail")};
    auto bar = build_menu(standard, MenuData{});
    EXPECT_EQ(labels(*bar), (V{"View", "Go", "Tools", "Tail", "Exports", "Help"}));
  }
}

// "tovik:" ids open the rest as a JSON string, with the quote, backslash and newline escaped and
// 'é' kept as is. Theme ids pass their rest through unchanged, even when it is empty. Zoom takes
// an optional sign and leading zeros but must fit a 32-bit signed int: 2147483647 passes and
// 2147483648 does not. Prefixes are case-sensitive, and any other id gives no script.
TEST(MenuBar, ClickScripts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tovik:#/p/a b/c", R"(window.__tovikMenu&&window.__tovikMenu.open("#/p/a b/c"))"},
      {"tovik:#/tool/\"x\\y", R"(window.__tovikMenu&&window.__tovikMenu.open("#/tool/\"x\\y"))"},
      {"tovik:#/é\n", "window.__tovikMenu&&window.__tovikMenu.open(\"#/é\\n\")"},
      {"tovik-theme:dark", R"(window.__tovikMenu&&window.__tovikMenu.setTheme("dark"))"},
      {"tovik-theme:", R"(window.__tovikMenu&&window.__tovikMenu.setTheme(""))"},
      {"tovik-zoom:-1", "window.__tovikZoom&&window.__tovikZoom.step(-1)"},
      {"tovik-zoom:+5", "window.__tovikZoom&&window.__tovikZoom.step(5)"},
      {"tovik-zoom:007", "window.__tovikZoom&&window.__tovikZoom.step(7)"},
      {"tovik-zoom:-0", "window.__tovikZoom&&window.__tovikZoom.step(0)"},
      {"tovik-zoom:-2147483648", "window.__tovikZoom&&window.__tovikZoom.step(-2147483648)"},
      {"tovik-zoom:2147483647", "window.__tovikZoom&&window.__tovikZoom.step(2147483647)"},
      {"tovik-zoom:2147483648", std::nullopt},
      {"tovik-zoom:99999999999999999999", std::nullopt},
      {"tovik-zoom:", std::nullopt},
      {"tovik-zoom:-", std::nullopt},
      {"tovik-zoom:1.5", std::nullopt},
      {"tovik-zoom: 1", std::nullopt},
      {"open_exports", std::nullopt},
      {"Tovik:#/", std::nullopt},
      {"lens-qr", std::nullopt},
  };
  for (const auto& [id, script] : cases) EXPECT_EQ(click_script(id), script) << id;
}

// CmdOrCtrl sets control, and a letter key is reported in lower case. After a modifier, "+" itself
// can be the key, as in "CmdOrCtrl++".
TEST(MenuBar, Accelerators) {
  using webview::menu::parse_accelerator;
  auto a = parse_accelerator("CmdOrCtrl+Shift+H");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->control && a->shift && !a->alt);
  EXPECT_EQ(a->key, "h");
  for (const auto& [text, key] : std::vector<std::pair<std::string, std::string>>{
           {"CmdOrCtrl+,", ","}, {"CmdOrCtrl+=", "="}, {"CmdOrCtrl+-", "-"}, {"CmdOrCtrl++", "+"}, {"F5", "F5"}}) {
    auto p = parse_accelerator(text);
    ASSERT_TRUE(p.ok()) << text;
    EXPECT_EQ(p->key, key) << text;
  }
  // These are refused: an empty text, a trailing plus with no key, an unknown modifier, a repeated
  // modifier, and a key name containing a space.
  for (const char* bad : {"", "CmdOrCtrl+", "Hyper+A", "Ctrl+Ctrl+A", "Ctrl+Page Up"}) {
    EXPECT_FALSE(parse_accelerator(bad).ok()) << bad;
  }
}
