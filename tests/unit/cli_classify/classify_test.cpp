// The command-line classifier: every run mode, the tool-job rules and the usage errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/mode.hpp"

namespace tovik::cli {
namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Runs each test in a fresh, empty working directory so that the rule that an existing entry starts
// the desktop is under the test's control.
class Classify : public ::testing::Test {
 protected:
  // The directory is named by process id and removed in TearDown, so each test starts in an empty
  // working directory and the previous one is restored afterwards.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tovik-classify-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Creates or overwrites a regular file so that the name exists in the working directory.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  fs::path old_, dir_;
};

// output stays empty unless -o or --output is given. to_stdout is expected true only for the value
// -.
struct JobCase {
  Args args;
  std::string tool_id, query;
  std::optional<std::string> output;
  bool to_stdout;
};

TEST_F(Classify, ToolJobs) {
  // Every job ends up with export=1, forced in place when the link carries export=0. Values are
  // percent-encoded. A repeated key keeps its first position but takes the later value (count=7).
  // -e and -f set format, and -o sets output. A flag followed by nothing or by another flag
  // becomes 1. Stray words are dropped and extra leading dashes are stripped. In a query only the
  // first = splits key from value, empty pairs vanish, and bare keys get an empty value.
  const std::vector<JobCase> cases = {
      {{"qr-code"}, "qr-code", "export=1", std::nullopt, false},
      {{"qr-code", "--text", "a/b", "--format=svg", "--output=-"}, "qr-code", "text=a%2Fb&format=svg&export=1", "-", true},
      {{"https://tovik.app/#/tool/color-palette?count=5&export=0", "--count", "7", "-e", "png"},
       "color-palette", "count=7&export=1&format=png", std::nullopt, false},
      // `-o -` selects standard output, as the help text promises.
      {{"qr-code", "-o", "-"}, "qr-code", "export=1", "-", true},
      {{"qr-code", "--size"}, "qr-code", "size=1&export=1", std::nullopt, false},
      {{"qr-code", "--size", "--dpi", "300"}, "qr-code", "size=1&dpi=300&export=1", std::nullopt, false},
      {{"qr-code", "--label", "", "--x"}, "qr-code", "label=&x=1&export=1", std::nullopt, false},
      {{"qr-code", "stray", "--a=1", "other"}, "qr-code", "a=1&export=1", std::nullopt, false},
      {{"x/tool/t?a=b=c&k&&z="}, "t", "a=b=c&k=&z=&export=1", std::nullopt, false},
      {{"qr-code", "--help"}, "qr-code", "help=1&export=1", std::nullopt, false},
      {{"run", "qr-code?size=3", "--format=svg", "--output=/tmp/x.svg"}, "qr-code", "size=3&format=svg&export=1",
       "/tmp/x.svg", false},
      {{"qr-code", "---triple=é", "-=v"}, "qr-code", "triple=%C3%A9&=v&export=1", std::nullopt, false},
      {{"qr-code", "-o", "a.png", "--output", "b.png", "-f", "svg", "--format=png"}, "qr-code",
       "format=png&export=1", "b.png", false},
      {{"qr-code", "--url=https://example.com/?q=1 2"}, "qr-code",
       "url=https%3A%2F%2Fexample.com%2F%3Fq%3D1%202&export=1", std::nullopt, false},
      {{"run", "/t/x/?p=1/tool/y"}, "y", "export=1", std::nullopt, false},  // "/tool/" wins wherever it stands
      {{"TOVIK://tool/abc"}, "abc", "export=1", std::nullopt, false},
      {{"https://tovik.app/t/qr-code#frag"}, "qr-code#frag", "export=1", std::nullopt, false},
      {{"LIST"}, "LIST", "export=1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Mode mode = classify(c.args);
    const auto* cli = mode.get_if<Mode::Cli>();
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->job.tool_id, c.tool_id);
    EXPECT_EQ(cli->job.query, c.query);
    EXPECT_EQ(cli->job.output, c.output);
    EXPECT_EQ(cli->job.stdout, c.to_stdout);
  }
}

TEST_F(Classify, UsageErrors) {
  // run needs a following word that is neither a flag nor a lone dash. A separate --export-root
  // value may be neither empty nor dash-led, and the = form may not be empty.
  const std::string run_msg = "`run` needs a tool id, e.g. `run qr-code --url=…`";
  const std::string export_msg = "`--export-root` needs a directory";
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"run"}, run_msg},
      {{"run", "--url=x"}, run_msg},
      {{"run", "-"}, run_msg},
      {{"run", ""}, "could not read a tool id from \"\""},
      {{"--export-root"}, export_msg},
      {{"--export-root", ""}, export_msg},
      {{"--export-root", "-out"}, export_msg},
      {{"--export-root="}, export_msg},
      {{""}, "could not read a tool id from \"\""},
      {{"https://tovik.app/#/tool/?a=1"}, "could not read a tool id from \"https://tovik.app/#/tool/?a=1\""},
      {{"run", "///"}, "could not read a tool id from \"///\""},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Mode mode = classify(args);
    const auto* usage = mode.get_if<Mode::Usage>();
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->message, message);
  }
}

TEST_F(Classify, OtherModes) {
  // Help and version win over whatever follows, and when two mode flags are given the first
  // decides.
  EXPECT_TRUE(classify({}).is<Mode::Gui>());
  for (const char* a : {"-h", "help", "--help"}) EXPECT_TRUE(classify({a, "--version"}).is<Mode::Help>()) << a;
  for (const char* a : {"-V", "--version"}) EXPECT_TRUE(classify({a, "more", "words"}).is<Mode::Version>()) << a;
  EXPECT_TRUE(classify({"--render-server"}).is<Mode::RenderServer>());
  EXPECT_TRUE(classify({"--search-provider", "--render-server"}).is<Mode::SearchProvider>());
  for (const char* a : {"--open-with=redact", "-x", "--", "tovik://tool/qr-code"}) {
    EXPECT_TRUE(classify({a}).is<Mode::Gui>()) << a;
  }

  // The = form accepts a leading dash and splits only at the first =. The spaced form takes the
  // next word and ignores the rest.
  const Mode dash = classify({"--export-root=-out"});
  ASSERT_TRUE(dash.is<Mode::ExportRoot>());
  EXPECT_EQ(dash.get_if<Mode::ExportRoot>()->dir, "-out");
  const Mode eq = classify({"--export-root=a=b"});
  EXPECT_EQ(eq.get_if<Mode::ExportRoot>()->dir, "a=b");
  const Mode spaced = classify({"--export-root", "out dir", "ignored"});
  EXPECT_EQ(spaced.get_if<Mode::ExportRoot>()->dir, "out dir");

  const Args list = {"list", "--json", "x"};
  const Mode sidecar = classify(list);
  ASSERT_TRUE(sidecar.is<Mode::Sidecar>());
  // The sidecar receives the arguments unchanged, verb included.
  EXPECT_EQ(sidecar.get_if<Mode::Sidecar>()->args, list);
  for (const char* verb : {"mix", "detect-ai", "install-browser", "completion", "tui"}) {
    EXPECT_TRUE(classify({verb}).is<Mode::Sidecar>()) << verb;
  }
}

TEST_F(Classify, EntriesInTheWorkingDirectory) {
  touch("qr-code");
  touch("run");
  touch("list");
  fs::create_directory(dir_ / "folder");
  // A word naming an existing file or directory opens the desktop instead of starting a tool job,
  // but the list verb is recognised before that check.
  EXPECT_TRUE(classify({"qr-code"}).is<Mode::Gui>());
  EXPECT_TRUE(classify({"folder"}).is<Mode::Gui>());
  EXPECT_TRUE(classify({"run", "qr-code"}).is<Mode::Cli>());   // "run" never queries the file system
  EXPECT_TRUE(classify({"run"}).is<Mode::Usage>());
  EXPECT_TRUE(classify({"list"}).is<Mode::Sidecar>());
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  EXPECT_TRUE(classify({"dangling"}).is<Mode::Cli>());  // a broken link counts as absent
}

TEST(ParseSpec, Links) {
  // Slashes around a bare id are trimmed. A /tool/ segment wins over /t/ even inside the query.
  // The query starts after the first ? that follows the id, so a?b?c keeps b?c.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"qr-code", "qr-code", ""},
      {"/qr-code/", "qr-code", ""},
      {"https://tovik.app/#/tool/qr-code?url=x", "qr-code", "url=x"},
      {"https://tovik.app/t/qr-code/?a", "qr-code", "a"},
      {"https://tovik.app/t/a?x=/tool/b?c=d", "b", "c=d"},
      {"a?b?c", "a", "b?c"},
      {"", "", ""},
  };
  for (const auto& [spec, id, query] : cases) {
    const ToolSpec s = parse_spec(spec);
    EXPECT_EQ(s.tool_id, id) << spec;
    EXPECT_EQ(s.query, query) << spec;
  }
}

TEST(Params, SetParamKeepsFirstPosition) {
  // Setting an existing key replaces its value in its first position. An empty key is kept like
  // any other.
  Params p;
  set_param(p, "a", "1");
  set_param(p, "b", "2");
  set_param(p, "a", "3");
  set_param(p, "", "4");
  EXPECT_EQ(join_params(p), "a=3&b=2&=4");
}

TEST(Pct, EncodesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(pct("é"), "%C3%A9");
  EXPECT_EQ(pct("a/b"), "a%2Fb");
  EXPECT_EQ(pct("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(pct(" +%&="), "%20%2B%25%26%3D");
  EXPECT_EQ(pct(""), "");
  // The explicit length keeps the NUL byte, and each encoded byte becomes %XX with uppercase hex.
  EXPECT_EQ(pct(std::string("\0\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace tovik::cli
