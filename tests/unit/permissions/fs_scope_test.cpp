/*
 * Tests the glob matcher and FsScope, which judges a filesystem path against the fs scope of the
 * main grant. Its patterns are rooted at base folders named by variables such as APPDATA and
 * DOWNLOAD. The fixture builds a temporary tree whose root name contains glob characters, and
 * supplies a resolver for those variables. The tests cover symlinks leading out, hidden entries,
 * '..', relative paths, `check` versus `check_entry`, an unresolvable base folder, run-time
 * allowances, and base folders taken from HOME and the XDG settings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "context/permissions/fs_scope.hpp"
#include "context/permissions/glob.hpp"

using namespace tovik::permissions;
namespace fs = std::filesystem;

TEST(Glob, PathRules) {
  constexpr GlobOptions path{.literal_separator = true, .literal_leading_dot = true};
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"/a/*", "/a/b", true},        {"/a/*", "/a/b/c", false},     {"/a/**", "/a/b/c", true},
      {"/a/**", "/a", false},        {"/a/**", "/a/.b", false},     {"/a/**", "/a/b/.c/d", false},
      {"/a/*", "/a/.b", false},      {"/a/.b", "/a/.b", true},      {"/a/**/c", "/a/c", true},
      {"/a/**/c", "/a/x/y/c", true}, {"/a/?", "/a/b", true},        {"/a/[xy]", "/a/y", true},
      {"/a/[!xy]", "/a/y", false},   {"/a\\*", "/a*", true},        {"/a\\*", "/ab", false},
      {"/a/b", "/a/b/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern, path).matches(c.text), c.match) << c.pattern << " " << c.text;
  // With default options, matching is case-sensitive.
  EXPECT_TRUE(Glob("main").matches("main"));
  EXPECT_FALSE(Glob("main").matches("Main"));
  // glob_escape makes every metacharacter literal, so the escaped brackets stop being a character
  // class.
  EXPECT_TRUE(Glob(glob_escape("/h[a]/*?")).matches("/h[a]/*?"));
  EXPECT_FALSE(Glob(glob_escape("/h[a]")).matches("/ha"));
}

class FsScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TOVIK_TEST_TMP, when set, replaces the system temp directory.
    const char* tmp = std::getenv("TOVIK_TEST_TMP");
    // The root name contains '[', ']' and '*', so any base folder built from it must be escaped
    // before it becomes a pattern.
    root = fs::path(tmp != nullptr ? tmp : fs::temp_directory_path().string()) / "scope[1]*";
    fs::create_directories(root);
    // Canonicalising resolves symlinks in the temp path, so expected paths match the resolved
    // forms that the scope compares.
    root = fs::canonical(root);
    appdata = root / "data" / "app.tovik.Desktop";
    download = root / "Downloads";
    // "saved-state-old" and "elsewhere" are near-miss siblings of the allowed folders.
    for (const char* d : {"saved-state", "pack-store", "saved-state-old", "elsewhere"}) fs::create_directories(appdata / d);
    fs::create_directories(download / "Tovik");
    fs::create_directories(root / "outside");
  }
  void TearDown() override { fs::remove_all(root); }

  FsScope make(bool with_download = true) {
    // The resolver captures by copy. With `with_download` false, DOWNLOAD cannot be resolved,
    // which drops its patterns.
    return FsScope(build_main_grant().global_scopes.at("fs"), [=, this](std::string_view v) -> std::optional<fs::path> {
      if (v == "APPDATA") return appdata;
      if (v == "DOWNLOAD" && with_download) return download;
      return std::nullopt;
    });
  }

  fs::path root, appdata, download;
};

TEST_F(FsScopeTest, PathTable) {
  // One symlink leads to a directory outside the scope, and the other dangles at a file outside it
  // that does not exist.
  fs::create_symlink(root / "outside", appdata / "saved-state" / "escape");
  fs::create_symlink(root / "outside" / "new.txt", appdata / "pack-store" / "dangling");
  FsScope scope = make();
  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {appdata / "saved-state", true},
      {appdata / "saved-state" / "a.json", true},
      {appdata / "saved-state" / "deep" / "er" / "b.json", true},
      {appdata / "pack-store", true},
      {download / "Tovik" / "export.png", true},
      {download / "Tovik", true},
      {appdata / "saved-state-old" / "a", false},
      {appdata / "elsewhere" / "a", false},
      {appdata / "a.json", false},
      {download / "other.png", false},
      {appdata / "saved-state" / ".hidden", false},
      {appdata / "saved-state" / "x" / ".git" / "config", false},
      {appdata / "saved-state" / ".." / "pack-store" / "a", false},
      {appdata / "saved-state" / "escape" / "new.txt", false},
      {appdata / "saved-state" / "escape", false},
      {appdata / "pack-store" / "dangling", false},
      {fs::path("saved-state/a"), false},
      {root / "outside" / "x", false},
  };
  // Each path must be allowed or refused as the table says. The '..' path is refused even though
  // it would lead into pack-store.
  for (const auto& c : cases) EXPECT_EQ(scope.check(c.path).ok(), c.allowed) << c.path;
  auto refused = scope.check(root / "outside" / "x");
  // The error text carries the path exactly as it was given.
  EXPECT_EQ(refused.error(), "forbidden path: " + (root / "outside" / "x").string());
}

// `check` judges where a path leads, `check_entry` where the named entry itself lies.
TEST_F(FsScopeTest, EntryIsJudgedWhereItLies) {
  const fs::path saved = appdata / "saved-state";
  std::ofstream(saved / "a.txt") << "a";
  fs::create_symlink(saved / "a.txt", saved / "link");
  fs::create_symlink(saved / "a.txt", root / "outside" / "in-link");
  fs::create_symlink(root / "outside", saved / "out-link");
  fs::create_symlink(saved / "a.txt", saved / ".dot-link");
  fs::create_symlink(saved, appdata / "saved-link");
  FsScope scope = make();
  struct Case {
    fs::path path;
    bool target, entry;
  };
  const Case cases[] = {
      {saved / "a.txt", true, true},
      {saved / "link", true, true},
      {saved / "out-link" / "", false, true},
      {root / "outside" / "in-link", true, false},
      {saved / ".dot-link", true, false},
      {appdata / "saved-link", true, false},
      {appdata / "saved-link" / "a.txt", true, true},
      {saved / "link" / ".." / "a.txt", false, false},
      {fs::path("saved-state/link"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope.check(c.path).ok(), c.target) << c.path;
    auto entry = scope.check_entry(c.path);
    EXPECT_EQ(entry.ok(), c.entry) << c.path;
    if (!entry) {
      EXPECT_EQ(entry.error(), "forbidden path: " + c.path.string());
    }
  }
  // The returned entry drops the trailing separator.
  EXPECT_EQ(*scope.check_entry(saved / "out-link" / ""), saved / "out-link");
  // Parent symlinks are resolved while the last component is kept, so the entry comes back under
  // saved-state.
  EXPECT_EQ(*scope.check_entry(appdata / "saved-link" / "a.txt"), saved / "a.txt");
}

TEST_F(FsScopeTest, BaseFolderWithGlobCharactersDoesNotWiden) {
  // The root itself is named "scope[1]*": a sibling "scope1x" must not match.
  fs::path sibling = root.parent_path() / "scope1x" / "data" / "app.tovik.Desktop" / "saved-state";
  fs::create_directories(sibling);
  FsScope scope = make();
  EXPECT_TRUE(scope.check(appdata / "saved-state" / "a").ok());
  EXPECT_FALSE(scope.check(sibling / "a").ok());
  // The sibling lies outside root, so TearDown would not remove it.
  fs::remove_all(root.parent_path() / "scope1x");
}

TEST_F(FsScopeTest, UnresolvedDownloadDropsItsPatterns) {
  FsScope scope = make(false);
  // Only 4 patterns remain, so DOWNLOAD contributed 2 of the 6 seen when it resolves.
  EXPECT_EQ(scope.allow_patterns().size(), 4u);
  // The dropped patterns leave no bare "/Tovik" prefix behind.
  EXPECT_FALSE(scope.check(fs::path("/Tovik/x")).ok());
  EXPECT_TRUE(scope.check(appdata / "pack-store" / "x").ok());
}

TEST_F(FsScopeTest, RunTimeAllowances) {
  FsScope scope = make();
  fs::path picked = root / "outside" / "picked.png";
  EXPECT_FALSE(scope.check(picked).ok());
  scope.allow_file(picked);
  // allow_file admits that single file and not its neighbours.
  EXPECT_TRUE(scope.check(picked).ok());
  EXPECT_FALSE(scope.check(root / "outside" / "neighbour.png").ok());

  fs::path dropped = root / "drop[*]";
  fs::create_directories(dropped / "sub");
  // The directory name contains glob characters. It admits its tree, but not dot entries and not
  // the look-alike "dropx".
  scope.allow_directory(dropped);
  EXPECT_TRUE(scope.check(dropped / "sub" / "f.txt").ok());
  EXPECT_FALSE(scope.check(dropped / ".secret").ok());
  EXPECT_FALSE(scope.check(root / "dropx" / "f").ok());
}

// The scope as the program builds it: base folders from HOME with the default XDG layout.
TEST(FsScopeDefaults, HomeWithGlobCharactersAndDefaultXdgDirectories) {
  const char* tmp = std::getenv("TOVIK_TEST_TMP");
  const fs::path base = fs::path(tmp != nullptr ? tmp : fs::temp_directory_path().string()) / "xdg";
  const fs::path home = base / "ho[m]e*";
  // "home-twin" matches "ho[m]e*" when read as a pattern, so it must stay refused.
  const fs::path twin = base / "home-twin";  // what "ho[m]e*" would match as a pattern
  for (const auto& h : {home, twin}) {
    fs::create_directories(h / ".local/share/app.tovik.Desktop/saved-state");
    fs::create_directories(h / "Downloads/Tovik");
  }
  fs::create_directories(home / ".config");
  setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) unsetenv(v);
  const Grant grant = build_main_grant();
  const Scope& grant_scope = grant.global_scopes.at("fs");

  {
    // No user-dirs.dirs: no downloads folder, so its two patterns are gone (never "/Tovik/**").
    FsScope scope(grant_scope, FsScope::default_base_dirs());
    EXPECT_EQ(scope.allow_patterns().size(), 4u);
    EXPECT_FALSE(scope.check("/Tovik/a.png").ok());
    EXPECT_FALSE(scope.check(home / "Downloads/Tovik/a.png").ok());
    EXPECT_TRUE(scope.check(home / ".local/share/app.tovik.Desktop/saved-state/a.json").ok());
  }

  // The user-dirs file names the downloads folder through $HOME, which adds the two download
  // patterns.
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  FsScope scope(grant_scope, FsScope::default_base_dirs());
  // Six patterns now: the four from application data plus the two for Downloads/Tovik.
  EXPECT_EQ(scope.allow_patterns().size(), 6u);
  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {home / ".local/share/app.tovik.Desktop/saved-state", true},
      {home / ".local/share/app.tovik.Desktop/saved-state/a/b.json", true},
      {home / ".local/share/app.tovik.Desktop/pack-store", true},
      {home / "Downloads/Tovik/qr.png", true},
      {home / "Downloads/qr.png", false},
      {home / ".local/share/app.tovik.Desktop/saved-state/.hidden", false},
      {twin / ".local/share/app.tovik.Desktop/saved-state/a.json", false},
      {twin / "Downloads/Tovik/qr.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.check(c.path).ok(), c.allowed) << c.path;
}
