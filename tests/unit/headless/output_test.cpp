/*
 * Tests the headless command-line helpers: the plain decimal grammar for seconds and the two
 * environment limits that use it, file writing and output-name cleaning, the escaping of the
 * injected start script, and the render server's advert file. That file is written with private
 * modes and removed only when its token is ours.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/headless/init_script.hpp"
#include "cli/headless/output.hpp"
#include "render_server/advert.hpp"

using namespace tovik;
namespace fs = std::filesystem;

TEST(Seconds, FollowTheNumberGrammar) {
  struct Case { const char* text; std::optional<std::uint64_t> value; };
  // Accepts one optional plus sign and leading zeros, up to UINT64_MAX. The value
  // 18446744073709551616 is one past that maximum and is refused, as are signs, spaces and
  // fractions.
  for (const auto& c : std::vector<Case>{{"5", 5}, {"+5", 5}, {"045", 45}, {"0", 0},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt}, {"", std::nullopt},
                                         {"+", std::nullopt}, {"-5", std::nullopt}, {" 5", std::nullopt},
                                         {"5 ", std::nullopt}, {"4.5", std::nullopt}, {"abc", std::nullopt},
                                         {"++5", std::nullopt}}) {
    EXPECT_EQ(cli::parse_seconds(c.text), c.value) << c.text;
  }
  // The watchdog falls back to 90 seconds when the value is 0 or unset, while a leading plus is
  // accepted. The idle limit keeps 0, but "45 " has a trailing space and falls back to 900.
  setenv("TOVIK_CLI_TIMEOUT", "0", 1);
  EXPECT_EQ(cli::watchdog_secs(), 90u);
  setenv("TOVIK_CLI_TIMEOUT", "+7", 1);
  EXPECT_EQ(cli::watchdog_secs(), 7u);
  unsetenv("TOVIK_CLI_TIMEOUT");
  EXPECT_EQ(cli::watchdog_secs(), 90u);
  setenv("TOVIK_RENDER_IDLE", "0", 1);
  EXPECT_EQ(render_server::idle_limit_secs(), 0u);
  setenv("TOVIK_RENDER_IDLE", "45 ", 1);
  EXPECT_EQ(render_server::idle_limit_secs(), 900u);
}

TEST(Output, WritesFilesAndNamesFailures) {
  const fs::path dir = fs::path(getenv("TOVIK_TEST_TMP") ? getenv("TOVIK_TEST_TMP") : "/tmp") / "out-test";
  fs::create_directories(dir);
  const std::string file = (dir / "a.bin").string();
  ASSERT_TRUE(cli::write_file(file, {1, 2, 3}));
  // A second write replaces the file rather than appending, leaving 1 byte.
  ASSERT_TRUE(cli::write_file(file, {9}));  // truncates
  EXPECT_EQ(fs::file_size(file), 1u);
  auto missing = cli::write_file((dir / "no/such/x.png").string(), {1});
  EXPECT_EQ(missing.error(), "could not write " + (dir / "no/such/x.png").string() + ": No such file or directory");
  // A name with an embedded NUL fails with the system's error text. The explicit length of 37
  // keeps the NUL in the expected message.
  EXPECT_EQ(cli::write_file(std::string("a\0b", 3), {1}).error(), std::string("could not write a\0b: Invalid argument", 37));
  // Only the last path component is kept. Empty, ".", ".." and names ending in a slash become
  // "tovik-export".
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"qr.png", "qr.png"}, {"../../etc/passwd", "passwd"}, {"/abs/x.svg", "x.svg"}, {"", "tovik-export"},
           {".", "tovik-export"}, {"..", "tovik-export"}, {"dir/", "tovik-export"}}) {
    EXPECT_EQ(cli::safe_filename(in), out) << in;
  }
}

TEST(InitScript, EscapesEveryValueAndKeepsTheContract) {
  EXPECT_EQ(cli::js_string("a\"b\\c\b\t\n\f\r\x01\x1f é\u2028</script>"),
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f é\u2028</script>\"");
  const std::string s = cli::build_init_script({"qr-code", "url=x&export=1", std::nullopt, false}, "I");
  EXPECT_EQ(s.substr(0, s.find('\n')), R"(window.__TOVIK_CLI__ = {"output":null,"stdout":false};)");
  EXPECT_NE(s.find(R"(location.hash = "#/tool/qr-code?url=x&export=1";)"), std::string::npos);
  EXPECT_NE(s.find("function __li(c,a){try{return I(c,a);}catch(e){return null;}}\n"), std::string::npos);
  // Exactly seven line breaks; the hostile tool id below must not add any.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 7);
  const std::string hostile = cli::build_init_script({"a\"b\\c\nd é", "export=1", "-", true}, "I");
  EXPECT_EQ(hostile.substr(0, hostile.find('\n')), R"(window.__TOVIK_CLI__ = {"output":"-","stdout":true};)");
  // The tool id is percent-encoded inside the hash and JS-escaped where it is compared against
  // ids.
  EXPECT_NE(hostile.find(R"("#/tool/a%22b%5Cc%0Ad%20%C3%A9?export=1")"), std::string::npos);
  EXPECT_NE(hostile.find(R"(ids.indexOf("a\"b\\c\nd é")<0))"), std::string::npos);
  EXPECT_EQ(std::count(hostile.begin(), hostile.end(), '\n'), 7);  // no value breaks a line
}

TEST(Advert, IsPrettyPrivateAndRemovedOnlyWhenOurs) {
  // Two-space indentation, with keys in the order pid, port, token, version.
  EXPECT_EQ(render_server::advert_text(12, 4000, "ab", "1.1.0"),
            "{\n  \"pid\": 12,\n  \"port\": 4000,\n  \"token\": \"ab\",\n  \"version\": \"1.1.0\"\n}");
  const fs::path dir = fs::path(getenv("TOVIK_TEST_TMP") ? getenv("TOVIK_TEST_TMP") : "/tmp") / "adv/app";
  const std::string text = render_server::advert_text(getpid(), 1, "tok", "1.1.0");
  ASSERT_TRUE(render_server::write_advert(dir, text, "tok"));
  struct stat st{};
  ASSERT_EQ(stat((dir / "render.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only render.json remains, so no temporary file was left behind by the write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
  // Another server's advert is left alone.
  std::ofstream(dir / "render.json") << render_server::advert_text(1, 1, "other", "1.1.0");
  // The advert on disk now carries the token "other", so it stays.
  render_server::clear_advert();
  EXPECT_TRUE(fs::exists(dir / "render.json"));
  ASSERT_TRUE(render_server::write_advert(dir, text, "tok"));
  render_server::clear_advert();
  EXPECT_FALSE(fs::exists(dir / "render.json"));
  // A file where the directory should be: the creation error names it.
  std::ofstream(dir.parent_path() / "file") << "x";
  // A regular file stands where a parent directory is needed, so directory creation fails and the
  // error begins with "could not create ".
  auto bad = render_server::write_advert(dir.parent_path() / "file" / "app", text, "tok");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("could not create ", 0), 0u) << bad.error();
}
