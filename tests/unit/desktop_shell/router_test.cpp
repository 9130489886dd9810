// The main window's router over the real command table, driven with calls built here: no display,
// no web view. Task rows are queued and run by the test, so their answers are seen to come later.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop_shell/commands.hpp"
#include "presentation_windows/router.hpp"

using namespace tovik;
using namespace tovik::presentation_windows;
using nlohmann::json;

namespace {

// What the responder delivered: `settled_in_call` copies `settled` right after the router returns,
// so it stays false for a task row, whose answer only comes once the test runs the queued work.
struct Answer {
  bool settled = false;
  bool settled_in_call = false;  // before the router returned (the responder is dropped after)
  bool ok = false;
  json body;
};

// Runs the real desktop command table against its own SharedState. The menu installer records each
// MenuData and returns `menu_outcome`, and the router's scheduler only stores work in `queued`.
// Both lambdas capture `this`, so a Harness must stay where it was built.
struct Harness {
  desktop_shell::SharedState state;
  std::vector<menu::MenuData> menus;
  Status menu_outcome;
  std::vector<std::function<void()>> queued;
  webview::Router router;

  explicit Harness(CommandTable extra = {}) {
    CommandTable table = desktop_shell::desktop_commands(state, [this](const menu::MenuData& d) {
      menus.push_back(d);
      return menu_outcome;
    });
    // `operator[]` assigns, so an extra row replaces any table row of the same name; this is how
    // `probe_flag` joins the real commands.
    for (auto& [name, row] : extra) table[name] = row;
    // Nothing handed to this scheduler runs until `run_tasks`, which lets each test see a task
    // row's answer arrive after the call returns.
    router = main_commands(std::move(table), [this](std::function<void()> work) { queued.push_back(std::move(work)); });
  }

  // Routes one call; `handled` is the router's own answer (false: handed back as unknown).
  std::shared_ptr<Answer> call(const std::string& label, const std::string& name,
                               std::variant<json, std::string> payload, bool* handled = nullptr,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Shared so the test still holds the answer after the router drops the responder.
    auto answer = std::make_shared<Answer>();
    auto responder = webview::Responder::to([answer](bool ok, std::string body) {
      answer->settled = true;
      answer->ok = ok;
      // Every body is parsed as JSON, so an error text arrives as a JSON string and compares equal
      // to a plain string literal in the checks below.
      answer->body = json::parse(body);
    });
    wire::Call c;
    c.command = name;
    c.payload = std::move(payload);
    c.headers = std::move(headers);
    // The origin URL is the same for every call; only the label decides which web view the call
    // comes from.
    const bool h = router(label, "tovik-app://localhost/index.html", std::move(c), responder);
    // Taken before any queued task can run, so it tells answers given inside the call apart from
    // answers given later.
    answer->settled_in_call = answer->settled;
    if (handled) *handled = h;
    return answer;
  }

  void run_tasks() {
    // The queue is moved out and then cleared, because a moved-from vector is in an unspecified
    // state. Work queued while these tasks run lands in the fresh queue and waits for the next
    // `run_tasks`.
    auto work = std::move(queued);
    queued.clear();
    for (auto& w : work) w();
  }

  // Routes, runs whatever task it queued, and gives the settled answer.
  Answer settle(const std::string& name, std::variant<json, std::string> payload,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A refused or unknown name would leave `handled` false or the answer unsettled; both are
    // reported with the command name.
    bool handled = false;
    auto a = call("main", name, std::move(payload), &handled, std::move(headers));
    EXPECT_TRUE(handled) << name;
    run_tasks();
    EXPECT_TRUE(a->settled) << name;
    return *a;
  }
};

// A UI row that counts each entry into its handler, so `calls == 0` proves the handler never ran.
// A decoding failure of `on` is returned as the row's error, and a good value is echoed back.
Command recording(int& calls) {
  return ui_row([&calls](const wire::Call& c) -> Result<wire::ordered_json> {
    ++calls;
    auto on = c.arg<bool>("on", wire::as_bool);
    if (!on) return std::move(on).take_error();
    return wire::ordered_json(*on);
  });
}

}  // namespace

// Only the exact label "main" gets through: a different case, a trailing space and the empty label
// are refused. Every command name, including an unknown one, gets the same refusal, settled inside
// the call.
TEST(MainRouter, OtherWebViewsAreRefusedBeforeNameAndArguments) {
  int calls = 0;
  Harness h({{"probe_flag", recording(calls)}});
  // An event is queued first so the last check can show that none of the refused polls drained it.
  h.state.events->push("navigate", "#/");
  for (const std::string label : {"presentation-controls", "Main", "main ", ""}) {
    for (const std::string name : {"desktop_poll_events", "nearby_poll", "probe_flag", "no_such_command"}) {
      bool handled = false;
      // A raw body where arguments are expected would fail decoding if it were looked at.
      auto a = h.call(label, name, std::string("\x01\x02"), &handled);
      EXPECT_TRUE(handled);
      ASSERT_TRUE(a->settled);
      EXPECT_FALSE(a->ok);
      EXPECT_EQ(a->body, "Application commands belong to the main window") << label << " " << name;
    }
  }
  // The handler never ran and no task was queued for any refused call.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(h.queued.empty());
  // The queue was not read by the refused polls.
  EXPECT_EQ(h.settle("desktop_poll_events", json::object()).body, json::parse(R"([{"kind":"navigate","value":"#/"}])"));
}

// Name matching is exact: a case change, a trailing space, a plugin-style name or the empty name
// are all unknown. Such calls are handed back with `handled` false and no answer given.
TEST(MainRouter, UnknownNamesAreHandedBack) {
  Harness h;
  for (const std::string name : {"nearby_Poll", "Native_adopt", "desktop_poll_events ", "plugin:fs|exists", ""}) {
    bool handled = true;
    auto a = h.call("main", name, json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(a->settled_in_call) << name;
  }
}

// `oauth_wait` is a task row. Port 70000 is above the u16 limit of 65535, yet its decoding error
// still shows up only after the single queued task runs.
TEST(MainRouter, TaskRowsAnswerFromTheirTask) {
  Harness h;
  bool handled = false;
  // Even a decoding failure of a task row arrives from the task.
  auto a = h.call("main", "oauth_wait", json{{"port", 70000}, {"timeoutMs", 1}}, &handled);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(a->settled);
  ASSERT_EQ(h.queued.size(), 1u);
  h.run_tasks();
  ASSERT_TRUE(a->settled);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->body, "invalid args `port` for command `oauth_wait`: invalid value: integer `70000`, expected u16");
  // A synchronous row answers inside the call.
  auto b = h.call("main", "desktop_poll_events", json::object());
  EXPECT_TRUE(b->settled);
  EXPECT_TRUE(h.queued.empty());
}

TEST(MainRouter, WireDecodingRules) {
  int calls = 0;
  Harness h({{"probe_flag", recording(calls)}});
  // Only used to build a path that does not exist.
  const auto dir = std::filesystem::path(std::getenv("TOVIK_TEST_TMP") ? std::getenv("TOVIK_TEST_TMP") : "/tmp");
  struct Case {
    std::string name;
    json args;
    bool ok;
    json body;
  };
  // Each case goes through `settle`, and its body is compared as JSON. Errors follow the form
  // "invalid args `arg` for command `cmd`: detail". Example: width 4294967296 is 2^32, one past
  // the u32 maximum of 4294967295, and byte 256 is one past the u8 maximum of 255.
  const std::vector<Case> cases = {
      // Integers: range, fractions, signs.
      {"oauth_wait", {{"port", 70000}, {"timeoutMs", 5}}, false,
       "invalid args `port` for command `oauth_wait`: invalid value: integer `70000`, expected u16"},
      {"oauth_wait", {{"port", 2.5}, {"timeoutMs", 5}}, false,
       "invalid args `port` for command `oauth_wait`: invalid type: floating point `2.5`, expected u16"},
      {"reword_generate", {{"system", "s"}, {"sentence", "x"}, {"count", -1}}, false,
       "invalid args `count` for command `reword_generate`: invalid value: integer `-1`, expected usize"},
      {"reword_generate", {{"system", "s"}, {"sentence", "x"}, {"count", 2.5}}, false,
       "invalid args `count` for command `reword_generate`: invalid type: floating point `2.5`, expected usize"},
      {"capture_signin_open", {{"url", "https://a.example/"}, {"width", 4294967296LL}}, false,
       "invalid args `width` for command `capture_signin_open`: invalid value: integer `4294967296`, expected u32"},
      // A string where a boolean is wanted (the handler does not run).
      {"probe_flag", {{"on", "true"}}, false,
       "invalid args `on` for command `probe_flag`: invalid type: string \"true\", expected a boolean"},
      {"nearby_browse", {{"on", "true"}}, false,
       "invalid args `on` for command `nearby_browse`: invalid type: string \"true\", expected a boolean"},
      // Byte strings.
      {"desktop_set_wallpaper_bytes", {{"bytes", {1, 256}}, {"ext", "png"}, {"target", "both"}}, false,
       "invalid args `bytes` for command `desktop_set_wallpaper_bytes`: invalid value: integer `256`, expected u8"},
      {"desktop_set_wallpaper_bytes", {{"bytes", "AAA="}, {"ext", "png"}, {"target", "both"}}, false,
       "invalid args `bytes` for command `desktop_set_wallpaper_bytes`: invalid type: string \"AAA=\", expected a "
       "sequence"},
      // The first failing argument wins, in table order.
      {"desktop_set_wallpaper_bytes", json::object(), false,
       "invalid args `bytes` for command `desktop_set_wallpaper_bytes`: command desktop_set_wallpaper_bytes missing "
       "required key bytes"},
      {"desktop_set_wallpaper", {{"target", 6}, {"path", 5}}, false,
       "invalid args `path` for command `desktop_set_wallpaper`: invalid type: integer `5`, expected a string"},
      {"native_send", {{"data", "AA=="}}, false,
       "invalid args `sessionId` for command `native_send`: command native_send missing required key sessionId"},
      // Optional arguments: missing and null are absent, the empty string is a value.
      {"desktop_hotfolder_set", json::object(), true, nullptr},
      {"desktop_hotfolder_set", {{"path", nullptr}}, true, nullptr},
      {"desktop_hotfolder_set", {{"path", ""}}, false, "not a directory: "},
      {"desktop_hotfolder_set", {{"path", (dir / "not-there").string()}}, false,
       "not a directory: " + (dir / "not-there").string()},
      // Required arguments: null is a wrong value, not a missing one.
      {"desktop_note_export", {{"path", nullptr}}, false,
       "invalid args `path` for command `desktop_note_export`: invalid type: null, expected a string"},
      // Extra members are ignored.
      {"probe_flag", {{"on", true}, {"other", {1, 2}}}, true, true},
      // Never-failing rows.
      {"capture_session_active", json::object(), true, false},
      {"native_adopt", {{"sessionId", "none"}}, true, false},
      {"native_plate", {{"sessionId", "none"}}, true, nullptr},
      {"native_close", {{"sessionId", "none"}}, true, nullptr},
      {"native_recv", {{"sessionId", "none"}}, false, "no such session"},
      {"desktop_poll_events", json::array(), true, json::array()},
  };
  // Each case settles through the same Harness, so an earlier case can change state seen by a
  // later one.
  for (const auto& c : cases) {
    const Answer a = h.settle(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args.dump() << " → " << a.body.dump();
    EXPECT_EQ(a.body, c.body) << c.name << " " << c.args.dump();
  }
}

// Shows that a raw body is refused by rows that decode named arguments, ignored by rows that take
// none, and only wanted by `reword_put_file`.
TEST(MainRouter, RawBodies) {
  Harness h;
  // A command with wire arguments cannot read them from a raw body; one without runs normally.
  Answer a = h.settle("desktop_note_export", std::string("abc"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body,
            "invalid args `path` for command `desktop_note_export`: command desktop_note_export expected a value for key "
            "path but the call carried a raw body");
  // `desktop_poll_events` takes no arguments, so the raw body is ignored and the empty event list
  // comes back.
  EXPECT_EQ(h.settle("desktop_poll_events", std::string("abc")).body, json::array());
  a = h.settle("native_adopt", std::string("abc"));
  EXPECT_EQ(a.body,
            "invalid args `sessionId` for command `native_adopt`: command native_adopt expected a value for key "
            "sessionId but the call carried a raw body");
  EXPECT_EQ(h.settle("nearby_poll", std::string("abc")).body, json::parse(R"({"peers":[],"invites":[]})"));
  // reword_put_file takes JSON to its handler, which refuses it; a raw body is stored and answers null.
  a = h.settle("reword_put_file", json::object(), {{"x-file", "config.json"}});
  EXPECT_EQ(a.body, "reword_put_file expects a raw request body");
  // The header is given as "X-File" here, and the row still finds its `x-file` value.
  a = h.settle("reword_put_file", std::string("{}"), {{"X-File", "config.json"}});
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, nullptr);
  a = h.settle("reword_put_file", std::string("{}"));
  EXPECT_EQ(a.body, "missing header x-file");
}

// A good `data` reaches the installer once, with `tools` decoded as a list of id/label pairs.
TEST(MainRouter, SetMenuData) {
  Harness h;
  Answer a = h.settle("set_menu_data", json::parse(R"({"data": {"theme": "dark", "tools": [["qr-code", "QR code"]]}})"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, nullptr);
  ASSERT_EQ(h.menus.size(), 1u);
  EXPECT_EQ(h.menus[0].theme, "dark");
  EXPECT_EQ(h.menus[0].tools, (std::vector<menu::MenuEntry>{{"qr-code", "QR code"}}));

  // The failure is reported against the outer argument `data`, not against `folders`.
  a = h.settle("set_menu_data", json{{"data", {{"folders", nullptr}}}});
  EXPECT_EQ(a.body, "invalid args `data` for command `set_menu_data`: invalid type: null, expected a sequence");
  a = h.settle("set_menu_data", json::object());
  EXPECT_EQ(a.body, "invalid args `data` for command `set_menu_data`: command set_menu_data missing required key data");
  // Neither failed decode reached the installer: there is still only the first recorded menu.
  EXPECT_EQ(h.menus.size(), 1u);

  // The installer's failure is the answer, unchanged.
  h.menu_outcome = err("invalid accelerator `X`");
  a = h.settle("set_menu_data", json{{"data", json::object()}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "invalid accelerator `X`");
}

// A file may only be read once it has been delivered as a desktop event. Its bytes come back as a
// JSON array of numbers, here 0, 255 and 65.
TEST(MainRouter, ReadFileAnswersTheDeliveredBytes) {
  Harness h;
  const auto dir = std::filesystem::path(std::getenv("TOVIK_TEST_TMP") ? std::getenv("TOVIK_TEST_TMP") : "/tmp");
  const auto file = dir / "handed.bin";
  // The length 3 is given because the literal starts with a NUL byte, which would otherwise end
  // the string at once.
  std::ofstream(file, std::ios::binary) << std::string("\x00\xff\x41", 3);
  Answer a = h.settle("desktop_read_file", json{{"path", file.string()}});
  EXPECT_EQ(a.body, "path was not delivered by the desktop");
  h.state.events->push_path("openFile", file);
  a = h.settle("desktop_read_file", json{{"path", file.string()}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, json::parse("[0,255,65]"));
}

// Comparing whole maps checks both that the set of names is exactly these 38 and how each row
// runs, UI or task. Adding, removing or moving a row between UI and task fails the test.
TEST(MainRouter, TheTableHoldsTheThirtyEightCommands) {
  desktop_shell::SharedState state;
  const auto table = desktop_shell::desktop_commands(state, [](const menu::MenuData&) { return Status{}; });
  const std::map<std::string, Runs> expected = {
      {"oauth_open", Runs::Ui}, {"oauth_wait", Runs::Task}, {"oauth_listen", Runs::Ui},
      {"site_fetch", Runs::Task}, {"remote_fetch", Runs::Task}, {"reword_clear", Runs::Task},
      {"reword_generate", Runs::Task}, {"reword_put_file", Runs::Task}, {"reword_probe", Runs::Ui},
      {"capture_clear_session", Runs::Task}, {"capture_session_active", Runs::Ui},
      {"capture_signin_open", Runs::Task}, {"capture_page_pdf", Runs::Task}, {"capture_page", Runs::Task},
      {"set_menu_data", Runs::Ui}, {"desktop_reveal_export", Runs::Ui}, {"desktop_note_export", Runs::Ui},
      {"desktop_hotfolder_set", Runs::Ui}, {"desktop_read_accent", Runs::Task},
      {"desktop_set_wallpaper_bytes", Runs::Task}, {"desktop_set_wallpaper", Runs::Task},
      {"desktop_pick_color", Runs::Task}, {"desktop_read_file", Runs::Ui}, {"desktop_poll_events", Runs::Ui},
      {"native_adopt", Runs::Ui}, {"native_poll_inbound", Runs::Ui}, {"native_close", Runs::Ui},
      {"native_plate", Runs::Ui}, {"native_recv", Runs::Ui}, {"native_send", Runs::Ui}, {"native_connect", Runs::Ui},
      {"nearby_hide", Runs::Ui}, {"nearby_decline", Runs::Ui}, {"nearby_exchange_invite", Runs::Task},
      {"nearby_poll", Runs::Ui}, {"nearby_browse", Runs::Ui}, {"nearby_send_reply", Runs::Ui},
      {"nearby_set_visible", Runs::Ui},
  };
  std::map<std::string, Runs> got;
  for (const auto& [name, row] : table) got[name] = row.runs;
  EXPECT_EQ(got, expected);
}
