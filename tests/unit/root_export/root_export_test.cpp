// Content export: `--export-root` and the companion program's content root.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "fixtures/memory_assets.hpp"
#include "root_export/root_export.hpp"

namespace tovik::root_export {
namespace {

namespace fs = std::filesystem;

using test_support::bytes;
using Table = test_support::MemoryAssets;

// Reads the whole file as bytes. A path that cannot be opened gives an empty vector rather than an
// error, so a missing output file shows up as a content mismatch.
std::vector<std::uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths come back relative to `dir`, with a leading slash and forward separators, so they compare
// directly with asset keys such as "/tools/a.txt". A directory that does not exist yields an empty
// set instead of letting the iterator throw.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert("/" + fs::relative(e.path(), dir).generic_string());
  }
  return out;
}

// Gives each test its own scratch directory and removes it afterwards.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel test processes and separate tests from sharing a
    // directory. The directory is removed first so leftovers from an interrupted run cannot leak
    // in.
    dir_ = fs::temp_directory_path() / ("tovik-export-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Recomputes the selection rule independently over the built-in table. A key is selected if it is
// under /tools/ or /catalog/, but not under /catalog/og/ or /catalog/previews/. Every key must
// agree with is_selected.
TEST_F(Export, WritesTheSelectedKeysOfTheBuiltinTable) {
  auto assets = context::Assets::builtin();
  ASSERT_TRUE(assets.ok());
  std::set<std::string> selected;
  for (const auto e : assets->entries()) {
    const std::string key(e.key);
    const bool expected = (key.starts_with("/tools/") || key.starts_with("/catalog/")) &&
                          !key.starts_with("/catalog/og/") && !key.starts_with("/catalog/previews/");
    EXPECT_EQ(is_selected(key), expected) << key;
    if (expected) selected.insert(key);
  }
  // The prefixes end in a slash, so "/catalog/ogre/" is not caught by the "/catalog/og/"
  // exclusion.
  EXPECT_TRUE(selected.count("/catalog/ogre/notes.txt"));
  // For the same reason, "/tools.txt" and "/catalog-old/" do not match the "/tools/" and
  // "/catalog/" prefixes.
  EXPECT_FALSE(selected.count("/tools.txt") || selected.count("/catalog-old/index.json"));

  const fs::path target = dir_ / "out";
  testing::internal::CaptureStderr();
  const int status = export_and_report(*assets, target.string());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(files_below(target), selected);
  // The sizes of the selected assets are summed for the report. Each exported file is then
  // compared byte for byte with its asset, with the key's leading slash dropped to make a relative
  // path.
  std::uint64_t total = 0;
  for (const auto& key : selected) {
    const auto content = *assets->get(key);
    total += content.size();
    EXPECT_EQ(read(target / key.substr(1)), content) << key;
  }
  // Rebuilds the expected report line. Megabytes are bytes divided by 1048576, printed with one
  // decimal.
  char expected_line[256];
  std::snprintf(expected_line, sizeof expected_line, "tovik: wrote %zu files (%.1f MB) to %s\n", selected.size(),
                static_cast<double>(total) / 1048576.0, target.c_str());
  EXPECT_EQ(err, expected_line);
}

TEST_F(Export, ReportsSizesAndTheMissingCatalogue) {
  // 1572864 is 1.5 × 1048576. The big file is 2 bytes short of that, and the 2-byte "{}" index
  // makes it up, so the report reads exactly 1.5 MB for the 2 exported files. /index.html is not
  // selected.
  Table sized({{"/catalog/tools/index.json", bytes("{}")},
               {"/tools/big.bin", std::vector<std::uint8_t>(1572864 - 2, 7)},
               {"/index.html", bytes("<p>not exported</p>")}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(export_and_report(*sized.assets, (dir_ / "a").string()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tovik: wrote 2 files (1.5 MB) to " + (dir_ / "a").string() + "\n");

  // Only an excluded /catalog/og/ key is present, so nothing is written. The status is still 1,
  // and a second line names the missing catalog/tools/index.json.
  Table no_catalogue({{"/index.html", bytes("x")}, {"/catalog/og/a.png", bytes("y")}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(export_and_report(*no_catalogue.assets, (dir_ / "b").string()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tovik: wrote 0 files (0.0 MB) to " + (dir_ / "b").string() +
                "\ntovik: catalog/tools/index.json is missing - this build embeds no catalog\n");
}

TEST_F(Export, FailureNamesTheTargetAndKeepsWhatWasWritten) {
  // A regular file sits where a directory of the target path must be. Creating the target fails
  // with ENOTDIR, reported as "Not a directory".
  std::ofstream(dir_ / "file") << "x";
  Table t({{"/tools/a.txt", bytes("a")}});
  const std::string target = (dir_ / "file" / "sub").string();
  testing::internal::CaptureStderr();
  EXPECT_EQ(export_and_report(*t.assets, target), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tovik: could not write to " + target + ": Not a directory\n");

  // Existing files the export does not write stay as they are; written ones are replaced.
  fs::create_directories(dir_ / "keep" / "tools");
  std::ofstream(dir_ / "keep" / "tools" / "a.txt") << "old old old";
  std::ofstream(dir_ / "keep" / "mine.txt") << "mine";
  // export_to overwrites tools/a.txt with the asset's content and leaves the unrelated mine.txt
  // alone. Its result counts only the files it wrote.
  auto r = export_to(*t.assets, dir_ / "keep");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->files, 1u);
  EXPECT_EQ(read(dir_ / "keep" / "tools" / "a.txt"), bytes("a"));
  EXPECT_EQ(read(dir_ / "keep" / "mine.txt"), bytes("mine"));
}

TEST_F(Export, EnsureRootFillsOnceAndLeavesNoStaging) {
  Table t({{"/catalog/tools/index.json", bytes("{\"tools\":[]}")}, {"/tools/a/b.txt", bytes("b")}});
  // The root's parent directories do not exist yet, so ensure_root has to create the whole chain.
  const fs::path root = dir_ / "app" / "root" / "1.1.0";
  EXPECT_EQ(ensure_root(*t.assets, root), root);
  EXPECT_EQ(files_below(root), (std::set<std::string>{"/catalog/tools/index.json", "/tools/a/b.txt"}));
  // The parent of the root holds only the root's own two files. No staging directory is left
  // beside it.
  EXPECT_EQ(files_below(root.parent_path()).size(), 2u);  // nothing beside the root: no .staging-*
  for (const auto& e : fs::directory_iterator(root.parent_path())) EXPECT_EQ(e.path(), root);
  // A populated root is returned as it is.
  fs::remove(root / "tools/a/b.txt");
  EXPECT_EQ(ensure_root(*t.assets, root), root);
  EXPECT_FALSE(fs::exists(root / "tools/a/b.txt"));
  // Without a root path, nothing is exported and nothing is returned.
  EXPECT_EQ(ensure_root(*t.assets, std::nullopt), std::nullopt);
}

TEST_F(Export, EnsureRootWithoutCatalogue) {
  Table t({{"/tools/a.txt", bytes("a")}});
  const fs::path root = dir_ / "root" / "1.1.0";
  testing::internal::CaptureStderr();
  // With no catalogue index, the export still writes tools/a.txt into the root, but ensure_root
  // returns nullopt and prints nothing.
  EXPECT_EQ(ensure_root(*t.assets, root), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(root / "tools/a.txt"));
  testing::internal::CaptureStderr();
  // On the second call the incomplete root already exists. Putting the new export in place fails,
  // and that failure is reported with the root path twice.
  EXPECT_EQ(ensure_root(*t.assets, root), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tovik: could not write the bundled tools to " + root.string() +
                ": could not put the exported content root in place at " + root.string() + "\n");
  // Even after that failure, the parent holds only the root, so the staging copy has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1);

  std::ofstream(dir_ / "plain") << "x";
  // The root's grandparent is a regular file, so creating directories fails before any export.
  const fs::path blocked = dir_ / "plain" / "root" / "1.1.0";
  testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_root(*t.assets, blocked), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tovik: could not write the bundled tools to " + blocked.string() + ": Not a directory\n");
}

// 300 files of 500 bytes make each export take long enough for four processes to overlap. Three
// rounds from an empty directory repeat the race.
TEST_F(Export, ProcessesRacingForTheRootAllGetIt) {
  std::vector<assetgen::InputFile> files = {{"/catalog/tools/index.json", bytes("{}")}};
  for (int i = 0; i < 300; ++i) files.push_back({"/tools/t" + std::to_string(i) + "/f.txt", bytes(std::string(500, 'x'))});
  Table t(files);
  const fs::path root = dir_ / "root" / "1.1.0";
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(dir_ / "root");
    int gate[2];
    // Each child blocks reading the pipe. The parent closing both ends gives every child
    // end-of-file at once.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // all start together once the gate closes
        // _exit skips the parent's inherited test framework and static teardown. The exit status
        // reports whether this process got the root back.
        const auto got = ensure_root(*t.assets, root);
        ::_exit(got == root ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every process returned the root, it holds all 301 files, and its parent contains nothing
    // else.
    EXPECT_EQ(files_below(root).size(), files.size());
    EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1);
  }
}

// A non-empty XDG_DATA_HOME is used first. An empty one falls back to HOME/.local/share. With
// neither set, there is no root. The path always ends in app.tovik.Desktop/root/1.1.0.
TEST(ContentRoot, FollowsTheDataHome) {
  auto ctx = context::build_context();
  ASSERT_TRUE(ctx.ok());
  const char* old_home = std::getenv("HOME");
  // HOME is saved so it can be restored; the test clears it below.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(content_root(*ctx), fs::path("/x/data/app.tovik.Desktop/root/1.1.0"));
  ::setenv("XDG_DATA_HOME", "", 1);
  ::setenv("HOME", "/x/home", 1);
  EXPECT_EQ(content_root(*ctx), fs::path("/x/home/.local/share/app.tovik.Desktop/root/1.1.0"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(content_root(*ctx), std::nullopt);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace tovik::root_export
