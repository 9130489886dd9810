/*
 * Checks the command authority built from the main grant. `decide` takes a command name, two
 * window labels and an origin, and returns one of three outcomes: a built-in extension command,
 * one of the program's own commands, or not allowed. A table covers local and remote origins,
 * labels that differ in case or name, and malformed names. Further tests check how a built-in name
 * splits into extension and command, that the presentation-controls label never gets a built-in,
 * and that a denied entry beats an allowed one.
 */
#include <gtest/gtest.h>

#include "context/permissions/authority.hpp"

using namespace tovik::permissions;
using Outcome = Decision::Outcome;

namespace {
const CommandAuthority& authority() {
  // Built once on first use and shared by every test in this file.
  static const CommandAuthority a = build_main_authority();
  return a;
}
// kLocal has the first field true and kRemote false. The table shows that every command from the
// remote origin is refused.
const Origin kLocal{true, "tovik-app://localhost/index.html"};
const Origin kRemote{false, "http://127.0.0.1:8000/"};
}  // namespace

TEST(Authority, DecisionTable) {
  struct Case {
    const char* label;
    Origin origin;
    const char* name;
    Outcome outcome;
  };
  const Case cases[] = {
      {"main", kLocal, "plugin:dialog|save", Outcome::BuiltIn},
      {"main", kLocal, "plugin:dialog|open", Outcome::NotAllowed},
      {"main", kLocal, "plugin:dialog|message", Outcome::NotAllowed},
      {"main", kLocal, "plugin:process|restart", Outcome::BuiltIn},
      {"main", kLocal, "plugin:process|exit", Outcome::NotAllowed},
      {"main", kLocal, "plugin:window|is_maximized", Outcome::BuiltIn},
      {"main", kLocal, "plugin:window|internal_toggle_maximize", Outcome::BuiltIn},
      {"main", kLocal, "plugin:window|set_title", Outcome::NotAllowed},
      {"main", kLocal, "plugin:window|start_dragging", Outcome::NotAllowed},
      {"main", kLocal, "plugin:webview|set_webview_zoom", Outcome::BuiltIn},
      {"main", kLocal, "plugin:webview|print", Outcome::NotAllowed},
      {"main", kLocal, "plugin:fs|read_text_file_lines", Outcome::NotAllowed},
      {"main", kLocal, "plugin:fs|rename", Outcome::NotAllowed},
      {"main", kLocal, "plugin:fs|write_file", Outcome::BuiltIn},
      {"main", kLocal, "plugin:fs|a|b", Outcome::NotAllowed},
      {"main", kLocal, "plugin:deep-link|get_current", Outcome::NotAllowed},
      {"main", kLocal, "plugin:window-state|save_window_state", Outcome::NotAllowed},
      {"main", kLocal, "plugin:nosuch|thing", Outcome::NotAllowed},
      {"main", kLocal, "plugin:", Outcome::NotAllowed},
      {"main", kLocal, "nearby_poll", Outcome::OwnCommand},
      {"presentation-controls", kLocal, "plugin:dialog|save", Outcome::NotAllowed},
      {"presentation-controls", kLocal, "plugin:window|title", Outcome::NotAllowed},
      {"presentation-controls", kLocal, "nearby_poll", Outcome::OwnCommand},  // the router refuses it
      {"Main", kLocal, "plugin:window|title", Outcome::NotAllowed},
      {"main", kRemote, "plugin:window|title", Outcome::NotAllowed},
      {"main", kRemote, "nearby_poll", Outcome::NotAllowed},
      {"main", kRemote, "plugin:event|listen", Outcome::NotAllowed},
  };
  for (const auto& c : cases) {
    // The same label is passed in both label positions.
    auto d = authority().decide(c.name, c.label, c.label, c.origin);
    EXPECT_EQ(d.outcome, c.outcome) << c.label << " " << c.name << " " << c.origin.url;
    if (d.outcome == Outcome::NotAllowed) {
      // Every refusal message must name the command it refused.
      EXPECT_NE(d.message.find(c.name), std::string::npos) << d.message;
    }
  }
}

TEST(Authority, SplitsTheBuiltInName) {
  auto d = authority().decide("plugin:notification|notify", "main", "main", kLocal);
  ASSERT_EQ(d.outcome, Outcome::BuiltIn);
  EXPECT_EQ(d.extension, "notification");
  EXPECT_EQ(d.command, "notify");
  // The matching grant entries come back with the split name, here exactly one.
  EXPECT_EQ(d.entries.size(), 1u);
}

TEST(Authority, PresentationControlsNeverGetABuiltIn) {
  // Walks every command name the grant allows, so any built-in added later is covered too.
  for (const auto& [name, entries] : authority().grant().allowed) {
    EXPECT_EQ(authority().decide(name, "presentation-controls", "presentation-controls", kLocal).outcome,
              Outcome::NotAllowed)
        << name;
  }
}

TEST(Authority, DeniedEntriesWinOverAllowed) {
  Grant g = build_main_grant();
  GrantEntry deny;
  // The glob "ma*" matches the label "main".
  deny.window_labels.emplace_back("ma*");
  g.denied["plugin:dialog|save"].push_back(std::move(deny));
  CommandAuthority a(build_catalog(), std::move(g));
  EXPECT_EQ(a.decide("plugin:dialog|save", "main", "main", kLocal).outcome, Outcome::NotAllowed);
  // The deny entry applies only to the command it is filed under.
  EXPECT_EQ(a.decide("plugin:process|restart", "main", "main", kLocal).outcome, Outcome::BuiltIn);
}
