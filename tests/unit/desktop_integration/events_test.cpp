/*
 * Checks the desktop event queue and what feeds and drains it. DesktopEvents keeps a bounded queue
 * that desktop_poll_events hands out sixteen at a time as JSON. classify_argv turns launch
 * arguments into openFile, openUtilityFile and deepLink events and brings the window forward once
 * per call. Paths are compared by path_key, and desktop_read_file answers only for paths that were
 * queued, as a JSON array of byte values, up to kMaxReadFileBytes. The Launch fixture gives each
 * test a canonical temporary directory of files and an App whose present_main only counts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop_integration/commands.hpp"
#include "desktop_integration/events.hpp"
#include "desktop_integration/focus.hpp"
#include "desktop_integration/launch.hpp"

using namespace tovik;
using namespace tovik::desktop_integration;
namespace fs = std::filesystem;

namespace {

// Runs the poll command with empty arguments and returns its JSON text; a failed answer records a
// test failure and gives the empty string.
std::string poll_text(DesktopEvents& events) {
  auto answer = desktop_poll_events_command(wire::Call{"desktop_poll_events", wire::json::object(), {}}, events);
  EXPECT_TRUE(answer) << "the poll never fails";
  return answer ? *answer : "";
}

wire::Call read_call(wire::json args) { return wire::Call{"desktop_read_file", std::move(args), {}}; }

// A temporary directory with a few files, and an App whose bring-forward is counted.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("launch-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    // Made canonical only after the directories exist, since queued paths are resolved (a symlink
    // is queued as its target) and must equal the expected strings byte for byte.
    dir = fs::canonical(dir);
    write(dir / "a.txt", "alpha");
    // A file whose name looks like an option; only its full path is ever given as an argument to
    // reach it.
    write(dir / "-v", "dash");
    app.events = std::make_shared<DesktopEvents>();
    app.present_main = [this] { ++focused; };
    TRAY_READY = true;  // the tray is covered elsewhere
  }
  void TearDown() override { fs::remove_all(dir); }
  static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  // Drains everything queued; later reads still succeed, so a delivered path stays readable after
  // its event is taken.
  std::vector<DesktopEvent> all() { return app.events->take(1000); }

  fs::path dir;
  App app;
  int focused = 0;
};

}  // namespace

// Worked numbers: 300 pushes leave events 129 to 300, 172 in all, which is ten polls of 16 and an
// eleventh of 12.
TEST(DesktopEvents, PollHandsOverSixteenAndKeepsTheRestAfterTheDropRule) {
  DesktopEvents events;
  for (int i = 1; i <= 300; ++i) events.push(kNavigate, "#/" + std::to_string(i));
  // The 258th push dropped events 1..128; 129..300 wait and come out 16 at a time, in order.
  int expected = 129;
  for (int poll = 0; poll < 11; ++poll) {
    auto batch = desktop_poll_events(events);
    ASSERT_EQ(batch.size(), poll < 10 ? 16u : 12u) << poll;
    for (const auto& e : batch) EXPECT_EQ(e.value, "#/" + std::to_string(expected++));
  }
  EXPECT_EQ(expected, 301);
  EXPECT_TRUE(desktop_poll_events(events).empty());
}

// 257 events fit; a 258th push drops the oldest 128, so 258 - 128 = 130 remain, from 129 to 258.
// The first take empties the queue, so the second fill starts from nothing.
TEST(DesktopEvents, BoundKeeps257ThenCutsTo130) {
  DesktopEvents events;
  for (int i = 1; i <= 257; ++i) events.push(kNavigate, std::to_string(i));
  auto all = events.take(1000);
  ASSERT_EQ(all.size(), 257u);
  for (int i = 1; i <= 258; ++i) events.push(kNavigate, std::to_string(i));
  all = events.take(1000);
  ASSERT_EQ(all.size(), 130u);
  EXPECT_EQ(all.front().value, "129");
  EXPECT_EQ(all.back().value, "258");
}

// navigate carries no target key at all, while openUtilityFile adds target after value; the keys
// keep that order in the text.
TEST(DesktopEvents, JsonFormLeavesOutAbsentTarget) {
  DesktopEvents events;
  events.push(kNavigate, "#/lab");
  events.push_utility_path("/tmp/x.pdf", "redact");
  EXPECT_EQ(poll_text(events),
            R"([{"kind":"navigate","value":"#/lab"},{"kind":"openUtilityFile","value":"/tmp/x.pdf","target":"redact"}])");
  EXPECT_EQ(poll_text(events), "[]");
}

// The invalid byte is written as U+FFFD instead of failing the poll, so the events around it are
// not lost; the second poll shows that all three were taken.
TEST(DesktopEvents, PollAnswersEveryEventItTakesEvenWithBytesThatAreNotText) {
  DesktopEvents events;
  events.push(kNavigate, "#/lab");
  events.push(kDeepLink, "tovik://\xff");  // a producer that queued raw bytes
  events.push(kNavigate, "#/");
  EXPECT_EQ(poll_text(events), "[{\"kind\":\"navigate\",\"value\":\"#/lab\"},"
                               "{\"kind\":\"deepLink\",\"value\":\"tovik://\xEF\xBF\xBD\"},"
                               "{\"kind\":\"navigate\",\"value\":\"#/\"}]");
  EXPECT_EQ(poll_text(events), "[]");
}

// Repeated slashes, . components and a trailing slash leave the key unchanged. A leading ./, a ..
// component, relative against absolute, and letter case all change it.
TEST(DesktopEvents, PathsCompareComponentWise) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{{"/a//b/", "/a/b", true},
                                         {"/a/./b/.", "/a/b", true},
                                         {"a/.", "a", true},
                                         {"./a", "a", false},
                                         {"/a/../b", "/b", false},
                                         {"/a/b", "a/b", false},
                                         {"/A/b", "/a/b", false}}) {
    EXPECT_EQ(path_key(c.a) == path_key(c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST_F(Launch, ClassifiesArgumentsInOrder) {
  fs::create_symlink(dir / "a.txt", dir / "link");
  struct Case {
    std::vector<std::string> args;
    std::string events;  // JSON of everything queued
  };
  const std::string a = (dir / "a.txt").string();
  const std::string dash = (dir / "-v").string();
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{"--open-with=redact", a, (dir / "missing").string()},
       R"([{"kind":"openUtilityFile","value":")" + a + R"(","target":"redact"}])"},
      {{"--open-with=paint", a}, R"([{"kind":"openFile","value":")" + a + R"("}])"},
      {{"--open-with=convert", "--open-with=redact", a},
       R"([{"kind":"openUtilityFile","value":")" + a + R"(","target":"convert"}])"},
      {{"tovik://tool/qr-code?x=1", "TOVIK://x", "tovik://"},
       R"([{"kind":"deepLink","value":"tovik://tool/qr-code?x=1"},{"kind":"deepLink","value":"tovik://"}])"},
      // A link is read as text like a path is: each invalid sequence becomes U+FFFD.
      {{"tovik://a\xc3(\xf0\x9f"}, "[{\"kind\":\"deepLink\",\"value\":\"tovik://a\xEF\xBF\xBD(\xEF\xBF\xBD\"}]"},
      {{(dir / "folder").string(), "-v", "", "--search-provider"}, "[]"},
      {{dash, a, a},
       R"([{"kind":"openFile","value":")" + dash + R"("},{"kind":"openFile","value":")" + a +
           R"("},{"kind":"openFile","value":")" + a + R"("}])"},
      {{(dir / "link").string()}, R"([{"kind":"openFile","value":")" + a + R"("}])"},
  };
  // all() drains the queue after each case, so each case's JSON shows only what that one call
  // queued.
  for (const auto& c : cases) {
    const int before = focused;
    classify_argv(app, c.args);
    wire::ordered_json got = wire::ordered_json::array();
    for (const auto& e : all()) got.push_back(encode(e));
    EXPECT_EQ(got.dump(), c.events);
    EXPECT_EQ(focused, before + 1) << "every call brings the window forward";
  }
}

TEST_F(Launch, DeepLinkThatIsNotUtf8ReachesThePageAsText) {
  // A start's arguments as the kernel hands them over (NUL-separated): a link with stray bytes.
  const std::string cmdline = std::string("--search-provider") + '\0' + "tovik://\xb7\xb7\xb7x";
  std::vector<std::string> args;
  // Splits on NUL the way the kernel separates arguments; end is capped at the size so the text
  // after the last NUL is kept, and at then passes the size, ending the loop. Here that gives
  // --search-provider and the link.
  for (std::size_t at = 0; at <= cmdline.size();) {
    const auto end = std::min(cmdline.find('\0', at), cmdline.size());
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(args.size(), 2u);
  // The link sits between two navigate events, so the poll shows the queue keeps its order around
  // it.
  app.events->push(kNavigate, "#/lab");
  classify_argv(app, args);
  app.events->push(kNavigate, "#/");
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(poll_text(*app.events), "[{\"kind\":\"navigate\",\"value\":\"#/lab\"},{\"kind\":\"deepLink\",\"value\":\"tovik://" +
                                        fffd + fffd + fffd + "x\"},{\"kind\":\"navigate\",\"value\":\"#/\"}]");
  EXPECT_EQ(poll_text(*app.events), "[]");
}

TEST_F(Launch, RelativeArgumentsResolveAgainstTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  // Both names are resolved against the working directory when classify_argv runs, and
  // ./folder/../a.txt normalises to the same absolute path.
  classify_argv(app, {"a.txt", "./folder/../a.txt"});
  fs::current_path(old);
  auto events = all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value, (dir / "a.txt").string());
  EXPECT_EQ(events[1].value, (dir / "a.txt").string());
}

TEST_F(Launch, ReadFileOnlyServesDeliveredPaths) {
  fs::create_symlink(dir / "a.txt", dir / "link");
  // A name with a byte that is not UTF-8; the file holds a NUL, 0xff and 0x7f, read back below as
  // 0, 255 and 127.
  const std::string bad_name = (dir / "bad\xff" "name.txt").string();
  write(bad_name, std::string("\x00\xff\x7f", 3));
  classify_argv(app, {(dir / "link").string(), bad_name});
  auto events = all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value, (dir / "a.txt").string());
  EXPECT_EQ(events[1].value, (dir / "bad\xEF\xBF\xBDname.txt").string()) << "one U+FFFD for the invalid byte";

  auto& ev = *app.events;
  // The extra key is ignored; alpha comes back as its five byte values.
  auto bytes = desktop_read_file_command(read_call({{"path", (dir / "a.txt").string()}, {"extra", 1}}), ev);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, "[97,108,112,104,97]");
  // The same file under an equal path (doubled slash, "." component) is the same member.
  bytes = desktop_read_file_command(read_call({{"path", dir.string() + "//./a.txt"}}), ev);
  EXPECT_TRUE(bytes);
  // The raw (non-UTF-8) name was delivered, so it reads; the lossy text the page saw was not.
  EXPECT_EQ(*desktop_read_file_command(read_call({{"path", bad_name}}), ev), "[0,255,127]");

  struct Refused {
    wire::json args;
    std::string message;
  };
  // Refused are the link (only its target was delivered), the lossy text the page saw, a file
  // never delivered, and a path key that is absent or null; the last two carry the decoder's
  // message.
  for (const auto& r : std::vector<Refused>{
           {{{"path", (dir / "link").string()}}, "path was not delivered by the desktop"},
           {{{"path", events[1].value}}, "path was not delivered by the desktop"},
           {{{"path", (dir / "-v").string()}}, "path was not delivered by the desktop"},
           {wire::json::object(),
            "invalid args `path` for command `desktop_read_file`: command desktop_read_file missing required key path"},
           {{{"path", nullptr}},
            "invalid args `path` for command `desktop_read_file`: invalid type: null, expected a string"},
       }) {
    auto got = desktop_read_file_command(read_call(r.args), ev);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.message) << r.args.dump();
  }

  // Membership is by path, not by file: once the file is gone the path still passes the check, and
  // the read fails with the system's error text.
  fs::remove(dir / "a.txt");
  bytes = desktop_read_file_command(read_call({{"path", (dir / "a.txt").string()}}), ev);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "No such file or directory (os error 2)");
  // Replaced by a pipe nobody writes to (answered at once, as empty), or by a directory.
  ASSERT_EQ(::mkfifo((dir / "a.txt").c_str(), 0600), 0);
  bytes = desktop_read_file_command(read_call({{"path", (dir / "a.txt").string()}}), ev);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "[]");
  fs::remove(dir / "a.txt");
  fs::create_directory(dir / "a.txt");
  bytes = desktop_read_file_command(read_call({{"path", (dir / "a.txt").string()}}), ev);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Is a directory (os error 21)");
}

// Worked numbers: the message gives the limit as 268435456 bytes, so a file one byte larger,
// 268435457, is refused even though it was delivered.
TEST_F(Launch, ReadFileRefusesFilesOverTheLimit) {
  const fs::path big = dir / "big.bin";
  write(big, "");
  fs::resize_file(big, kMaxReadFileBytes + 1);  // sparse: costs no disk
  classify_argv(app, {big.string()});
  // Drains the queue; the read below depends only on the path having been delivered.
  all();
  auto got = desktop_read_file_command(read_call({{"path", big.string()}}), *app.events);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "file is too large to read: 268435457 bytes (the limit is 268435456 bytes)");
}
