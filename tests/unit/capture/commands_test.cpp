// The router rows: argument decoding in table order, answers encoded by the answer rules.
#include <gtest/gtest.h>

#include "capture/commands.hpp"

namespace tovik::capture {
namespace {

using wire::json;

// Builds a router call from a command name and JSON text; the third field stays empty.
wire::Call call(const char* name, const char* args) { return wire::Call{name, json::parse(args), {}}; }

TEST(CaptureCommands, ArgumentFailuresRejectBeforeAnythingIsTouched) {
  CaptureSession session;
  const std::filesystem::path app = std::filesystem::path(::getenv("TOVIK_TEST_TMP") ? ::getenv("TOVIK_TEST_TMP") : "/tmp") / "app";
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  };
  // Errors read "invalid args `<key>` for command `<command>`: <detail>". Arguments decode in
  // table order and the first failure wins: with width -1 and height "x", only width is reported;
  // a negative or fractional number fails the u32 range, null fails the struct.
  const Case cases[] = {
      {"capture_page", "{}", "invalid args `spec` for command `capture_page`: command capture_page missing required key spec"},
      {"capture_page", R"({"spec":{"width":5}})", "invalid args `spec` for command `capture_page`: missing field `url`"},
      {"capture_page_pdf", R"({"spec":null})", "invalid args `spec` for command `capture_page_pdf`: invalid type: null, expected struct CaptureSpec"},
      {"capture_signin_open", R"({"width":5})", "invalid args `url` for command `capture_signin_open`: command capture_signin_open missing required key url"},
      {"capture_signin_open", R"({"url":"https://a.test","width":-1,"height":"x"})", "invalid args `width` for command `capture_signin_open`: invalid value: integer `-1`, expected u32"},
      {"capture_signin_open", R"({"url":"https://a.test","height":1.5})", "invalid args `height` for command `capture_signin_open`: invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    const wire::Call k = call(c.command, c.args);
    // Picks the handler by command name so one table covers all three commands.
    Result<wire::ordered_json> r = std::string_view(c.command) == "capture_page"       ? capture_page_command(k, app, session)
                                   : std::string_view(c.command) == "capture_page_pdf" ? capture_page_pdf_command(k, app, session)
                                                                                       : capture_signin_open_command(k, app, session);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.message);
  }
  // The app directory was never created, so every argument failure above was raised before the
  // profile directory step.
  EXPECT_FALSE(std::filesystem::exists(app)) << "no directory before the arguments decode";
}

TEST(CaptureCommands, AnswersFollowTheAnswerRules) {
  CaptureSession session;
  const std::filesystem::path app = std::filesystem::path(::getenv("TOVIK_TEST_TMP") ? ::getenv("TOVIK_TEST_TMP") : "/tmp") / "app2";
  // The unknown "extra" key is ignored; the scheme check fails only after the profile directory
  // was made, as the next check shows.
  auto bad = capture_page_command(call("capture_page", R"({"spec":{"url":"ftp://a.test","width":5},"extra":1})"), app, session);
  EXPECT_EQ(bad.error(), "Only http(s) URLs can be captured.");
  EXPECT_TRUE(std::filesystem::is_directory(app / "capture-profile")) << "the profile directory comes first";

  // The scheme match is case-sensitive, so HTTPS is refused; a null width decodes as absent rather
  // than failing.
  EXPECT_EQ(capture_signin_open_command(call("capture_signin_open", R"({"url":"HTTPS://a.test","width":null})"), app, session).error(),
            "Only http(s) URLs can be opened for sign-in.");
  // With no sign-in marker and no held browser the answer is the JSON literal false.
  EXPECT_EQ(capture_session_active_command(call("capture_session_active", "{}"), app, session)->dump(), "false");
  auto cleared = capture_clear_session_command(call("capture_clear_session", "{}"), app, session);
  ASSERT_TRUE(cleared) << cleared.error();
  // Clearing answers JSON null and deletes the capture-profile directory.
  EXPECT_EQ(cleared->dump(), "null");
  EXPECT_FALSE(std::filesystem::exists(app / "capture-profile"));

  // Without an app directory the handler derives one from the environment; this expects a test
  // environment where neither XDG_DATA_HOME nor HOME is set.
  EXPECT_EQ(capture_page_command(call("capture_page", R"({"spec":{"url":"https://a.test","width":5}})"), std::nullopt, session).error(),
            "resolve app data dir: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace
}  // namespace tovik::capture
