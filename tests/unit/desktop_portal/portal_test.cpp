// Wallpaper, colour pick and accent colour against the scripted fake portal on a private bus.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop_integration/portal/colour.hpp"
#include "desktop_integration/portal/commands.hpp"
#include "platform/portal/portal_client.hpp"
#include "desktop_integration/portal/portals.hpp"
#include "fixtures/private_bus.hpp"

using namespace tovik;
using namespace tovik::desktop_integration;
using nlohmann::json;
using test_support::FakePortal;

namespace {

// Reads the whole file as raw bytes so binary image data compares exactly. A file that cannot be
// opened gives an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(ColourText, ClampsScalesAndRoundsHalvesAwayFromZero) {
  const double nan = std::nan("");
  struct Case { double r, g, b; const char* text; };
  for (const auto& c : std::vector<Case>{{0.5, 0.25, 1.0, "#8040FF"},
                                         {1.2, -0.3, 0.0, "#FF0000"},
                                         {2.5 / 255, 0.5 / 255, 0.0, "#030100"},
                                         {nan, 0.5, nan, "#008000"},
                                         {0.998, 0.999, 0.0, "#FEFF00"},
                                         {1.0, 1.0, 1.0, "#FFFFFF"},
                                         {0.0, 0.0, 0.0, "#000000"},
                                         {INFINITY, -INFINITY, 127.5 / 255, "#FF0080"}}) {
    EXPECT_EQ(colour_text(c.r, c.g, c.b), c.text) << c.r << " " << c.g << " " << c.b;
  }
}

// Two tokens in a row must differ. The request path is built from the unique bus name with its
// leading colon dropped and the dot turned into an underscore, so ":1.42" becomes "1_42", followed
// by the token.
TEST(PortalRequest, TokenAndRequestPathFormats) {
  const std::regex token_form("^[A-Za-z]{5}_[A-Za-z0-9]{10}$");
  const std::string first = portal::handle_token();
  EXPECT_TRUE(std::regex_match(first, token_form)) << first;
  EXPECT_NE(portal::handle_token(), first);
  EXPECT_EQ(portal::request_path(":1.42", "tovik_abcdefghij"),
            "/org/freedesktop/portal/desktop/request/1_42/tovik_abcdefghij");
}

// Both tables match only exact lowercase names. Anything else, including an empty string or a
// capitalised spelling, falls back to "background" or "png".
TEST(Wallpaper, TargetAndExtensionTables) {
  for (const auto& [target, set_on] : std::vector<std::pair<std::string, std::string>>{
           {"both", "both"}, {"lockscreen", "lockscreen"}, {"background", "background"},
           {"", "background"}, {"Both", "background"}, {"LOCKSCREEN", "background"}}) {
    EXPECT_EQ(wallpaper_set_on(target), set_on) << target;
  }
  for (const auto& [ext, chosen] : std::vector<std::pair<std::string, std::string>>{
           {"png", "png"}, {"jpg", "jpg"}, {"jpeg", "jpeg"}, {"webp", "webp"},
           {"JPG", "png"}, {"gif", "png"}, {"", "png"}}) {
    EXPECT_EQ(wallpaper_extension(ext), chosen) << ext;
  }
}

// The value may be wrapped in one or two variants, but three levels are refused. A fourth double
// is ignored. A wrong element type, too few doubles or a string all give no colour. A null value
// stands for NaN and becomes 0.
TEST(Accent, ReadsTheSettingAndUnwrapsOneExtraVariant) {
  struct Case { const char* name; const char* accent; std::optional<std::string> text; };
  const std::vector<Case> cases = {
      {"v(ddd)", R"({"sig": "ddd", "values": [0.5, 0.25, 1.0], "wrap": 1})", "#8040FF"},
      {"v(v(ddd))", R"({"sig": "ddd", "values": [0.5, 0.25, 1.0], "wrap": 2})", "#8040FF"},
      {"v(v(v(ddd)))", R"({"sig": "ddd", "values": [0.5, 0.25, 1.0], "wrap": 3})", std::nullopt},
      {"clamped", R"({"sig": "ddd", "values": [1.2, -0.3, 0.0], "wrap": 1})", "#FF0000"},
      {"NaN", R"({"sig": "ddd", "values": [null, 0.25, 1.0], "wrap": 1})", "#0040FF"},
      {"(dddd)", R"({"sig": "dddd", "values": [0.5, 0.25, 1.0, 0.7], "wrap": 1})", "#8040FF"},
      {"(ddi)", R"({"sig": "ddi", "values": [0.5, 0.25, 1], "wrap": 1})", std::nullopt},
      {"(dd)", R"({"sig": "dd", "values": [0.5, 0.25], "wrap": 1})", std::nullopt},
      {"string", R"({"sig": "s", "values": "#8040FF", "wrap": 1})", std::nullopt},
  };
  // Each case starts a fresh fake, and each must cause exactly one Read call, so the extra
  // unwrapping never issues a second request.
  for (const auto& c : cases) {
    FakePortal fake(std::string(R"({"accent": )") + c.accent + "}");
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(desktop_read_accent(), c.text) << c.name;
    EXPECT_EQ(fake.calls_of("Read").size(), 1u) << c.name;
  }
}

// The fake lists only Wallpaper, so the single Get call has to reveal that Settings is missing.
// The accent is then never read, even though the fake has one set.
TEST(Accent, AbsentSettingsPortalAnswersNullWithoutReading) {
  FakePortal fake(R"({"interfaces": ["Wallpaper"], "accent": {"sig": "ddd", "values": [1, 1, 1]}})");
  ASSERT_TRUE(fake.ready());
  EXPECT_EQ(desktop_read_accent(), std::nullopt);
  EXPECT_EQ(fake.calls_of("Get").size(), 1u);
  EXPECT_TRUE(fake.calls_of("Read").empty());
}

// Only an InvalidArgs error whose message names the interface marks Settings as absent. The first
// block has InvalidArgs without the name and the second names the interface under another error,
// and both still read the accent. A NotFound from the Read itself gives no colour.
TEST(Accent, OnlyInvalidArgsNamingTheInterfaceMeansAbsent) {
  {
    FakePortal fake(R"({"accent": {"sig": "ddd", "values": [0.5, 0.25, 1.0]},
        "version_errors": {"Settings": ["org.freedesktop.DBus.Error.InvalidArgs", "no version here"]}})");
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(desktop_read_accent(), "#8040FF");
  }
  {
    FakePortal fake(R"({"accent": {"sig": "ddd", "values": [0.5, 0.25, 1.0]},
        "version_errors": {"Settings": ["org.freedesktop.DBus.Error.Failed", "org.freedesktop.portal.Settings is busy"]}})");
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(desktop_read_accent(), "#8040FF");
  }
  {
    FakePortal fake(R"({"accent_error": ["org.freedesktop.portal.Error.NotFound", "Requested setting not found"]})");
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(desktop_read_accent(), std::nullopt);
  }
}

// Response codes 0, 1 and 2 all count as success for the wallpaper. The parent window argument is
// empty. In the URI the space, '#' and the UTF-8 bytes of 'é' are percent-encoded while the comma
// is kept. The options must arrive in exactly the order handle_token, show-preview, set-on.
TEST(Wallpaper, SendsTheUriAndOptionsInOrderAndIgnoresTheCode) {
  for (const int code : {0, 1, 2}) {
    FakePortal fake(R"({"Wallpaper": {"code": )" + std::to_string(code) + "}}");
    ASSERT_TRUE(fake.ready());
    for (const auto& [target, set_on] : std::vector<std::pair<std::string, std::string>>{
             {"both", "both"}, {"lockscreen", "lockscreen"}, {"LOCKSCREEN", "background"}}) {
      const auto done = desktop_set_wallpaper("/home/u/My Pictures/a#1,é.png", target);
      EXPECT_TRUE(done.ok()) << done.error();
      const auto call = fake.calls_of("SetWallpaperURI").back();
      EXPECT_EQ(call["args"][0], "");
      EXPECT_EQ(call["args"][1], "file:///home/u/My%20Pictures/a%231,%C3%A9.png");
      EXPECT_EQ(call["option_order"], json({"handle_token", "show-preview", "set-on"}));
      EXPECT_EQ(call["args"][2]["show-preview"], true);
      EXPECT_EQ(call["args"][2]["set-on"], set_on);
      const std::string token = call["args"][2]["handle_token"];
      EXPECT_TRUE(std::regex_match(token, std::regex("^[A-Za-z]{5}_[A-Za-z0-9]{10}$"))) << token;
    }
  }
}

// The path check comes before any bus traffic: the fake records no call at all, not even the
// interface lookup.
TEST(Wallpaper, RelativePathIsRefusedWithoutBusTraffic) {
  FakePortal fake("{}");
  ASSERT_TRUE(fake.ready());
  EXPECT_EQ(desktop_set_wallpaper("pictures/a.png", "both").error(), "not an absolute file path: pictures/a.png");
  EXPECT_TRUE(fake.calls().empty());
}

// An empty message is kept empty after an org.freedesktop.portal.Error name but becomes "no
// description" after the other name. A Response whose arguments are not (ua{sv}) is reported with
// both signatures.
TEST(Wallpaper, FailuresOfThePortalRequest) {
  struct Case { const char* name; const char* scenario; std::string error; };
  const std::vector<Case> cases = {
      {"no Wallpaper portal", R"({"interfaces": ["Settings"]})",
       "A portal frontend implementing `org.freedesktop.portal.Wallpaper` was not found"},
      {"portal error", R"({"Wallpaper": {"error": ["org.freedesktop.portal.Error.NotAllowed", "not now"]}})",
       "Portal request failed: org.freedesktop.portal.Error.NotAllowed: not now"},
      {"portal error without message", R"({"Wallpaper": {"error": ["org.freedesktop.portal.Error.Cancelled", ""]}})",
       "Portal request failed: org.freedesktop.portal.Error.Cancelled: "},
      {"other error without message", R"({"Wallpaper": {"error": ["org.example.Odd", ""]}})",
       "Portal request failed: org.example.Odd: no description"},
      {"unreadable Response", R"({"Wallpaper": {"bad_args": true}})",
       "the portal's Response carries arguments of type (s), expected (ua{sv})"},
  };
  for (const auto& c : cases) {
    FakePortal fake(c.scenario);
    ASSERT_TRUE(fake.ready());
    const auto done = desktop_set_wallpaper("/tmp/x.png", "both");
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
  }
}

// The bytes go to wallpaper.<ext> inside the cache directory, which is created if needed, and that
// file's URI is what the portal receives.
TEST(WallpaperBytes, WritesTheCacheFileAndOffersIt) {
  FakePortal fake("{}");
  ASSERT_TRUE(fake.ready());
  const auto cache = test_support::test_tmp_dir() / "cache" / "app.tovik.Desktop";
  ASSERT_TRUE(desktop_set_wallpaper_bytes(cache, {1, 2, 3}, "jpeg", "both").ok());
  EXPECT_EQ(read_all(cache / "wallpaper.jpeg"), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(fake.calls_of("SetWallpaperURI").back()["args"][1], "file://" + (cache / "wallpaper.jpeg").native());

  // An unrecognised extension falls back to png, and empty bytes still produce an empty file that
  // gets offered.
  ASSERT_TRUE(desktop_set_wallpaper_bytes(cache, {}, "JPG", "both").ok());
  EXPECT_TRUE(std::filesystem::exists(cache / "wallpaper.png"));
  EXPECT_EQ(std::filesystem::file_size(cache / "wallpaper.png"), 0u);

  // With no cache directory the call fails with "unknown path". A cache path below a regular file
  // fails with the OS error text for ENOTDIR.
  EXPECT_EQ(desktop_set_wallpaper_bytes(std::nullopt, {1}, "png", "both").error(), "unknown path");
  const auto blocked = test_support::test_tmp_dir() / "a-file";
  std::ofstream(blocked) << "x";
  EXPECT_EQ(desktop_set_wallpaper_bytes(blocked / "cache", {1}, "png", "both").error(), "Not a directory (os error 20)");
}

TEST(WallpaperBytes, SameExtensionWaitsUntilThePortalHasAnswered) {
  // The portal answers late; if a second call could rewrite the file meanwhile, the first
  // request's image would be read back as the second one's bytes.
  FakePortal fake(R"({"Wallpaper": {"delay_ms": 400}})");
  ASSERT_TRUE(fake.ready());
  const auto cache = test_support::test_tmp_dir() / "cache";
  // The second call starts 100 ms into the first one's 400 ms wait. Both use png, so they target
  // the same file.
  Status first, second;
  std::thread a([&] { first = desktop_set_wallpaper_bytes(cache, {0xAA}, "png", "both"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread b([&] { second = desktop_set_wallpaper_bytes(cache, {0xBB}, "png", "both"); });
  a.join();
  b.join();
  ASSERT_TRUE(first.ok() && second.ok());
  // The fake records the file's content, in hex, at the moment it reads each request. Seeing "aa"
  // then "bb" shows the second write waited for the first answer.
  const auto reads = fake.calls_of("WallpaperRead");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0]["content"], "aa");
  EXPECT_EQ(reads[1]["content"], "bb");
}

// Code 0 gives the colour, 1 means cancelled and 2 means another end. A Response arriving before
// the method reply still counts. A forged Response sent first is skipped in favour of the real
// one. The portal leaving right after answering does not lose the answer.
TEST(PickColor, ResponseCodesAndTheColour) {
  struct Case { const char* name; const char* answer; Result<std::string> outcome; };
  const std::vector<Case> cases = {
      {"picked", R"({"code": 0, "color": [0.5, 0.25, 1.0]})", std::string("#8040FF")},
      {"cancelled", R"({"code": 1})", err("Portal request was cancelled")},
      {"other end", R"({"code": 2})", err("Portal request didn't succeed with no information")},
      {"Response before the reply", R"({"code": 0, "color": [1.0, 1.0, 1.0], "before_reply": true})",
       std::string("#FFFFFF")},
      {"forged Response first", R"({"code": 0, "color": [0.5, 0.25, 1.0], "forge": true, "delay_ms": 300})",
       std::string("#8040FF")},
      {"portal gone right after answering",
       R"({"code": 0, "color": [0.0, 0.5, 0.0], "release_after_response": true})", std::string("#008000")},
  };
  for (const auto& c : cases) {
    FakePortal fake(std::string(R"({"Screenshot": )") + c.answer + "}");
    ASSERT_TRUE(fake.ready());
    const auto picked = desktop_pick_color();
    ASSERT_EQ(picked.ok(), c.outcome.ok()) << c.name;
    if (picked.ok()) {
      EXPECT_EQ(*picked, *c.outcome) << c.name;
    } else {
      EXPECT_EQ(picked.error(), c.outcome.error()) << c.name;
    }
    // PickColor sends exactly one option, the handle token.
    const auto call = fake.calls_of("PickColor").back();
    EXPECT_EQ(call["args"][1].size(), 1u);
    EXPECT_TRUE(call["args"][1].contains("handle_token"));
  }
}

// A missing Screenshot interface is reported without any PickColor call being made.
TEST(PickColor, AbsentScreenshotPortal) {
  FakePortal fake(R"({"interfaces": ["Settings", "Wallpaper"]})");
  ASSERT_TRUE(fake.ready());
  EXPECT_EQ(desktop_pick_color().error(), "A portal frontend implementing `org.freedesktop.portal.Screenshot` was not found");
  EXPECT_TRUE(fake.calls_of("PickColor").empty());
}

// Each command decodes its arguments in a fixed key order and stops at the first failure. Only
// after all of them decode does the handler run. The result is then encoded, with null standing
// for no value.
TEST(PortalCommands, DecodeInTableOrderAndEncodeAnswers) {
  FakePortal fake(R"({"Screenshot": {"color": [0.5, 0.25, 1.0]}})");
  ASSERT_TRUE(fake.ready());
  const auto cache = test_support::test_tmp_dir() / "cmd-cache";
  const auto call = [](const char* name, const char* args) { return wire::Call{name, json::parse(args), {}}; };

  // Both bytes and ext are wrong here, but bytes is decoded first, so its error is the one
  // reported. 256 is outside the range of a u8.
  auto r = desktop_set_wallpaper_bytes_command(call("desktop_set_wallpaper_bytes", R"({"bytes":[1,256],"ext":5})"), cache);
  EXPECT_EQ(r.error(), "invalid args `bytes` for command `desktop_set_wallpaper_bytes`: invalid value: integer `256`, expected u8");
  r = desktop_set_wallpaper_bytes_command(call("desktop_set_wallpaper_bytes", R"({"bytes":"ab","ext":"png","target":"x"})"), cache);
  EXPECT_EQ(r.error(), "invalid args `bytes` for command `desktop_set_wallpaper_bytes`: invalid type: string \"ab\", expected a sequence");
  r = desktop_set_wallpaper_bytes_command(call("desktop_set_wallpaper_bytes", R"({"bytes":[7],"ext":5})"), cache);
  EXPECT_NE(r.error().find("invalid args `ext`"), std::string::npos) << r.error();
  // The cache directory was never created, which proves no decoding failure reached the handler.
  EXPECT_FALSE(std::filesystem::exists(cache));  // the handler did not run
  // The unknown key "x" is ignored, and a successful wallpaper command answers null.
  r = desktop_set_wallpaper_bytes_command(call("desktop_set_wallpaper_bytes", R"({"bytes":[7],"ext":"webp","target":"both","x":1})"), cache);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(read_all(cache / "wallpaper.webp"), "\x07");

  // The missing target is reported even though the path is also bad, because decoding comes before
  // the handler's absolute-path check.
  r = desktop_set_wallpaper_command(call("desktop_set_wallpaper", R"({"path":"rel.png"})"));
  EXPECT_EQ(r.error(), "invalid args `target` for command `desktop_set_wallpaper`: command desktop_set_wallpaper missing required key target");
  r = desktop_set_wallpaper_command(call("desktop_set_wallpaper", R"({"path":"rel.png","target":"both"})"));
  EXPECT_EQ(r.error(), "not an absolute file path: rel.png");

  // desktop_pick_color takes no arguments, so even a raw string is accepted.
  r = desktop_pick_color_command(wire::Call{"desktop_pick_color", std::string("raw"), {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "#8040FF");
  // Extra arguments are ignored here as well. A missing accent is encoded as null, not as an
  // error.
  r = desktop_read_accent_command(call("desktop_read_accent", R"({"anything":true})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);  // the fake has no accent-color setting
}
