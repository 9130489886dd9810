/*
 * Tests how the headless renderer is started as a child process, using a shell stub that writes
 * its arguments to $STUB_ARGS and ends as $STUB_MODE says. Blank arguments, or output to stdout,
 * are refused before any process starts. Exit codes, a TERM signal and a hang each map to the
 * answer text checked here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "render_server/child.hpp"

using namespace tovik;
namespace fs = std::filesystem;

namespace {
// A stand-in for the executable: records its arguments, then behaves as $STUB_MODE says.
fs::path make_stub(const fs::path& dir) {
  const fs::path stub = dir / "stub";
  // Each run overwrites the arguments file, so only the last child's arguments remain in it.
  std::ofstream(stub) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > \"$STUB_ARGS\"\n"
                         "case \"$STUB_MODE\" in\n"
                         "  ok) exit 0 ;;\n"
                         "  fail) exit 1 ;;\n"
                         "  usage) exit 64 ;;\n"
                         "  signal) kill -TERM $$ ;;\n"
                         "  hang) sleep 1000 ;;\n"
                         "esac\n";
  fs::permissions(stub, fs::perms::owner_all);
  return stub;
}
}  // namespace

TEST(RenderViaChild, RefusesBeforeStartingAnything) {
  const fs::path dir = fs::path(getenv("TOVIK_TEST_TMP") ? getenv("TOVIK_TEST_TMP") : "/tmp") / "child-refuse";
  fs::create_directories(dir);
  const auto stub = make_stub(dir);
  setenv("STUB_ARGS", (dir / "args").c_str(), 1);
  struct Case { const char* url; const char* out; const char* error; };
  for (const auto& c : std::vector<Case>{{"  ", "x.png", "a render needs a tool URL and an output path"},
                                         {"qr-code", "\t", "a render needs a tool URL and an output path"},
                                         {"qr-code", " - ", "a render cannot write to stdout here"}}) {
    EXPECT_EQ(render_server::render_via_child(c.url, c.out, stub).error(), c.error);
  }
  // No refusal started the stub, since it would have written this file.
  EXPECT_FALSE(fs::exists(dir / "args"));
}

TEST(RenderViaChild, ReportsHowTheChildEnded) {
  const fs::path dir = fs::path(getenv("TOVIK_TEST_TMP") ? getenv("TOVIK_TEST_TMP") : "/tmp") / "child-end";
  fs::create_directories(dir);
  const auto stub = make_stub(dir);
  setenv("STUB_ARGS", (dir / "args").c_str(), 1);
  // The hang case takes about 16 seconds before the child is killed.
  setenv("TOVIK_CLI_TIMEOUT", "1", 1);  // the hanging child is killed after 1 + 15 s
  struct Case { const char* mode; const char* error; };
  for (const auto& c : std::vector<Case>{{"ok", nullptr},
                                         {"fail", "the renderer exited 1"},
                                         {"usage", "the renderer exited 64"},
                                         {"signal", "the renderer exited 1"},
                                         {"hang", "the renderer ran out of time"}}) {
    setenv("STUB_MODE", c.mode, 1);
    auto r = render_server::render_via_child(" qr-code?x=1 ", " out dir/a.png ", stub);
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.mode;
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // The child got the trimmed values, exactly as the answer reports them.
  std::ifstream in(dir / "args");
  std::string a, b, c;
  std::getline(in, a);
  std::getline(in, b);
  std::getline(in, c);
  EXPECT_EQ(a, "run");
  EXPECT_EQ(b, "qr-code?x=1");
  EXPECT_EQ(c, "--output=out dir/a.png");
  unsetenv("TOVIK_CLI_TIMEOUT");
}
