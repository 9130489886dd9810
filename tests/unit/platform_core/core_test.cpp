#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/core/base64.hpp"
#include "platform/core/mime.hpp"
#include "platform/core/process.hpp"
#include "platform/core/text.hpp"
#include "platform/core/unicode.hpp"

#include <unicode/uchar.h>

using namespace tovik;

TEST(Base64, RoundTripsAndRejects) {
  struct Case { std::string plain, coded; };
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"}}) {
    EXPECT_EQ(base64::encode(c.plain), c.coded);
    auto back = base64::decode(c.coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zg =", "=Zg="}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Text, PercentEncodeKeepsUnreservedOnly) {
  EXPECT_EQ(text::percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(text::percent_encode("a b/é%"), "a%20b%2F%C3%A9%25");
  EXPECT_EQ(text::percent_encode(std::string("\0", 1)), "%00");
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  struct Case { std::string in, out; };
  const std::string R = "\xEF\xBF\xBD";
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xC3\xA9", "\xC3\xA9"},
           {"a\xFFz", "a" + R + "z"},
           {"\xE2\x82", R},                      // truncated sequence: one replacement
           {"\xE2\x82x", R + "x"},
           {"\xF0\x80\x80\x80", R + R + R + R},  // overlong: each byte is its own subpart
           {"\xED\xA0\x80", R + R + R},          // surrogate
           {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
           {"\xC0\xAF", R + R},
       }) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Mime, ByNameThenByContent) {
  using namespace std::string_view_literals;
  const std::string_view wasm = "\0asm\x01\0\0\0"sv;
  struct Case {
    std::string_view name, content, type;
  };
  const Case cases[] = {
      {"/index.html", "", "text/html;charset=utf-8"},
      {"/catalog/tools/index.json", "{}", "application/json;charset=utf-8"},
      {"/_app/app.js", "", "text/javascript;charset=utf-8"},
      {"/a/b.MJS", "", "text/javascript;charset=utf-8"},  // the extension in any case
      {"/ort/ort.wasm", wasm, "application/wasm"},
      {"/fonts/a.woff2", "", "font/woff2"},
      {"/og.png", "", "image/png"},
      {"/icon.svg", "<svg/>", "image/svg+xml;charset=utf-8"},
      // The name wins over the content when it tells.
      {"/notes.txt", wasm, "text/plain;charset=utf-8"},
      // Without a known extension the first bytes tell.
      {"/module", wasm, "application/wasm"},
      {"/a.b/picture", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/photo.unknown", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"/still", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"/clip", "RIFF\x10\0\0\0WAVEfmt "sv, "audio/wav"},
      {"/movie", "\0\0\0\x18" "ftypisom"sv, "video/mp4"},
      {"/font", "wOF2....", "font/woff2"},
      {"/doc", "%PDF-1.7", "application/pdf"},
      {"/LICENSE", "plain words", "application/octet-stream"},
      {"/short", "RIFF", "application/octet-stream"},
      {"", "", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::content_type(c.name, c.content), c.type) << c.name;
}

TEST(Process, PassesArgumentsAndRestoresSigpipe) {
  // The parent ignores SIGPIPE like the program does; the child must get the default back.
  signal(SIGPIPE, SIG_IGN);
  process::Options o;
  o.argv = {"/bin/sh", "-c", "grep SigIgn /proc/self/status; printf '%s|' \"$@\"", "sh", "a b", "$HOME", ""};
  auto out = process::run(o);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success());
  // Bit 13 (SIGPIPE) of the ignored mask is clear.
  const auto mask_line = out->out.substr(0, out->out.find('\n'));
  const auto mask = std::stoull(mask_line.substr(mask_line.find_first_of("0123456789abcdef")), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(out->out.substr(out->out.find('\n') + 1), "a b|$HOME||");
}

TEST(Process, EnvironmentChangesAndStdin) {
  setenv("TOVIK_TEST_KEEP", "1", 1);
  setenv("TOVIK_TEST_DROP", "1", 1);
  process::Options o;
  o.argv = {"/bin/sh", "-c", "cat; echo \"$TOVIK_TEST_KEEP-${TOVIK_TEST_DROP-unset}-$TOVIK_TEST_NEW\""};
  o.env = {{"TOVIK_TEST_DROP", std::nullopt}, {"TOVIK_TEST_NEW", "x"}};
  auto out = process::run(o, std::nullopt, "input\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "input\n1-unset-x\n");
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  char dir[] = "/tmp/tovik-proc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/late";
  process::Options o;
  // A grandchild that would write the marker after the time-out must die with the group.
  o.argv = {"/bin/sh", "-c", "(sleep 1; touch " + marker + ") & sleep 30"};
  auto out = process::run(o, std::chrono::milliseconds(200));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  sleep(2);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  rmdir(dir);
}

TEST(Process, ExitCodesSignalsAndMissingPrograms) {
  process::Options o;
  o.argv = {"/bin/sh", "-c", "exit 7"};
  auto a = process::run(o);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->status.exited);
  EXPECT_EQ(a->status.code, 7);
  o.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  auto b = process::run(o);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->status.exited);
  EXPECT_EQ(b->status.signal, SIGTERM);
  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(process::spawn(o));
}

TEST(Process, ExtraDescriptorsReachTheChild) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  process::Options o;
  // Map our write end to fd 4 and something else to fd 3 (swapped numbers must not clobber).
  o.argv = {"/bin/sh", "-c", "echo hello >&4"};
  o.extra_fds = {{4, p[1]}, {3, p[0]}};
  auto c = process::spawn(o);
  ASSERT_TRUE(c);
  close(p[1]);
  ASSERT_TRUE(process::wait(c->pid));
  char buf[16] = {};
  ASSERT_EQ(read(p[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  close(p[0]);
}

TEST(Unicode, TrimRemovesWhiteSpaceOnly) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{{"  a b \t\n", "a b"},
                                         {"\xC2\xA0x\xE3\x80\x80", "x"},       // NBSP, ideographic space
                                         {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not White_Space
                                         {"\xC2\x85", ""},
                                         {"\xFF ", "\xFF"},
                                         {"", ""}}) {
    EXPECT_EQ(unicode::trim_white_space(c.in), c.out);
  }
}

TEST(Unicode, TrimAndSplitAtWhiteSpace) {
  using tovik::unicode::split_white_space;
  using tovik::unicode::trim_white_space;
  EXPECT_EQ(trim_white_space(" \t\xc2\xa0" "a b\xe3\x80\x80\n"), "a b");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // U+200B is no white space
  EXPECT_EQ(trim_white_space("  "), "");
  EXPECT_EQ(trim_white_space("a\xff "), "a\xff");
  // The end is read backwards: a cut sequence before trailing white space stays, a stray
  // continuation byte is no white space, and white space alone trims to nothing.
  EXPECT_EQ(trim_white_space("\xe2\x80\xe2\x80\xa8"), "\xe2\x80");
  EXPECT_EQ(trim_white_space("a\x85"), "a\x85");
  EXPECT_EQ(trim_white_space("a\xe2\x80\x85"), "a");  // U+2005
  EXPECT_EQ(trim_white_space("\xc2\xa0\xe3\x80\x80"), "");
  EXPECT_EQ(trim_white_space("x" + std::string(100000, ' ') + "y\xe2\x80\x80"), "x" + std::string(100000, ' ') + "y");
  const auto parts = split_white_space("GET  /cb?x\xe2\x80\xa8HTTP/1.1\r\n");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "/cb?x");
  EXPECT_EQ(parts[2], "HTTP/1.1");
  EXPECT_TRUE(split_white_space(" \xc2\x85 ").empty());
}

TEST(Unicode, LowerCasingIsTheDefaultFullMapping) {
  // Every ASCII character as ICU's simple mapping has it (ASCII text takes a shortcut).
  for (int c = 1; c < 0x80; ++c) {
    EXPECT_EQ(unicode::to_lower(std::string(1, static_cast<char>(c))), std::string(1, static_cast<char>(u_tolower(c)))) << c;
  }
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{
           {"QR Code-2", "qr code-2"},
           {"\xC3\x80" "B", "\xC3\xA0" "b"},                // À B
           {"\xC4\xB0S", "i\xCC\x87s"},                      // İ becomes i + combining dot
           {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},         // ΟΣ: final sigma
           {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},         // ΣΟ: inner sigma
           {"", ""},
       }) {
    EXPECT_EQ(unicode::to_lower(c.in), c.out) << c.in;
  }
}
