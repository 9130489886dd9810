// The hot folder on real inotify: which arrivals are handed over, and when watching stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop_integration/hotfolder/commands.hpp"
#include "desktop_integration/hotfolder/hot_folder.hpp"
#include "desktop_integration/events.hpp"
#include "platform/fswatch/inotify_watcher.hpp"

using namespace tovik;
using namespace tovik::desktop_integration;
namespace fs = std::filesystem;

namespace {

// Spaces the filesystem steps 30 ms apart so the watcher reports them in the order they were made;
// the expected list in the first test depends on that order.
void short_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
// Creates or truncates the file and writes one byte; the temporary stream closes at the end of the
// statement, so the file is complete when touch returns.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

class HotFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TOVIK_TEST_TMP replaces /tmp as the base; the process id and test name keep concurrent runs
    // and separate tests out of each other's directories.
    const char* root = std::getenv("TOVIK_TEST_TMP");
    dir_ = fs::path(root != nullptr ? root : "/tmp") /
           ("hot-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "hot");
    fs::create_directories(dir_ / "elsewhere");
    // Records each report as its kind and native path joined by one space, the same form event()
    // builds; the mutex is shared with settle, which reads the list from the test thread.
    sink_ = [this](const std::string& kind, const fs::path& path) {
      std::lock_guard lock(mutex_);
      seen_.push_back(kind + " " + path.native());
    };
  }
  // Stops any watcher before the sink's targets go away: mutex_ and seen_ are declared after hot_,
  // so they are destroyed first. Stopping when nothing is watched also succeeds, so the result is
  // ignored.
  void TearDown() override { (void)hot_.set(std::nullopt, sink_); }

  // What the sink received once the watcher has had time to report.
  std::vector<std::string> settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string event(const fs::path& p) const { return "hotfolderFile " + p.native(); }

  fs::path dir_;
  HotFolder hot_;
  PathSink sink_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

}  // namespace

// Only a, b, c and link are expected: a new file, a file moved in, a rename inside the folder
// under its new name, and a symlink to a regular file under the link's own path. The folder d, the
// file inside it, a removal, a symlink to a directory, an append and a move out report nothing.
TEST_F(HotFolderTest, ReportsCreatedAndMovedInRegularFilesOnly) {
  const auto hot = dir_ / "hot";
  touch(hot / "before");  // present before watching: never reported
  touch(dir_ / "x");
  touch(dir_ / "target");
  ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, hot.native()).ok());
  touch(hot / "a");
  short_pause();
  fs::rename(dir_ / "x", hot / "b");
  short_pause();
  fs::create_directory(hot / "d");
  short_pause();
  touch(hot / "d" / "e");
  short_pause();
  fs::rename(hot / "a", hot / "c");
  short_pause();
  fs::remove(hot / "b");
  short_pause();
  fs::create_symlink(dir_ / "target", hot / "link");
  short_pause();
  fs::create_symlink(dir_ / "elsewhere", hot / "dirlink");
  short_pause();
  {
    std::ofstream(hot / "before", std::ios::app) << "more";  // a change, not an arrival
  }
  fs::rename(hot / "c", dir_ / "elsewhere" / "c");  // moved away
  EXPECT_EQ(settle(), (std::vector<std::string>{event(hot / "a"), event(hot / "b"), event(hot / "c"),
                                                event(hot / "link")}));
}

TEST_F(HotFolderTest, RefusesWhatIsNotADirectoryAndStopsWatching) {
  const auto hot = dir_ / "hot";
  ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, hot.native()).ok());
  touch(dir_ / "file");
  // The bad values are a regular file, a missing path, the empty string, and the hot path followed
  // by an embedded NUL and more text; the length 3 keeps the NUL in the string.
  for (const std::string& bad : {(dir_ / "file").native(), (dir_ / "missing").native(), std::string(),
                                hot.native() + std::string("\0/x", 3)}) {
    // Watching is restarted before each refusal, so each refusal is seen to stop a running watcher
    // rather than just leave nothing running.
    ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, hot.native()).ok());
    EXPECT_EQ(desktop_hotfolder_set(hot_, sink_, bad).error(), "not a directory: " + bad);
    EXPECT_FALSE(hot_.watching());
  }
  // After the last refusal nothing is watched, so an arrival in the former folder reaches no sink.
  touch(hot / "late");
  EXPECT_TRUE(settle().empty());
}

TEST_F(HotFolderTest, ReplacingOrStoppingEndsTheOldWatcher) {
  const auto first = dir_ / "hot";
  const auto second = dir_ / "elsewhere";
  // The second folder is reached through a symlink; reports use the folder path as it was given,
  // so new is seen under via-link and old in the replaced folder is not seen.
  fs::create_symlink(second, dir_ / "via-link");
  ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, first.native()).ok());
  ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, (dir_ / "via-link").native()).ok());
  touch(first / "old");
  touch(second / "new");
  EXPECT_EQ(settle(), std::vector<std::string>{event(dir_ / "via-link" / "new")});

  ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, std::nullopt).ok());
  ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, std::nullopt).ok());  // nothing watched: still fine
  touch(second / "after-stop");
  // The single entry is the earlier new; after-stop added nothing.
  EXPECT_EQ(settle().size(), 1u);
}

TEST_F(HotFolderTest, RelativeFolderReportsAbsolutePathsAndSettingAgainReportsNothingOld) {
  const auto saved = fs::current_path();
  fs::current_path(dir_);
  // The relative name is taken against the working directory at the moment of the call, so
  // restoring the directory afterwards still leaves reports absolute.
  ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, "hot").ok());
  fs::current_path(saved);
  touch(dir_ / "hot" / "one");
  short_pause();
  // Setting the same folder again does not report one a second time; the list holds each arrival
  // once.
  ASSERT_TRUE(desktop_hotfolder_set(hot_, sink_, (dir_ / "hot").native()).ok());
  touch(dir_ / "hot" / "two");
  EXPECT_EQ(settle(), (std::vector<std::string>{event(dir_ / "hot" / "one"), event(dir_ / "hot" / "two")}));
}

TEST_F(HotFolderTest, CommandDecodesAnOptionalPath) {
  const auto call = [](const std::string& args) { return wire::Call{"desktop_hotfolder_set", nlohmann::json::parse(args), {}}; };
  // A non-string path is refused with the argument decoder's message, which names the key and the
  // command.
  auto r = desktop_hotfolder_set_command(call(R"({"path":5})"), hot_, sink_);
  EXPECT_EQ(r.error(), "invalid args `path` for command `desktop_hotfolder_set`: invalid type: integer `5`, expected a string");
  r = desktop_hotfolder_set_command(call(R"({"path":""})"), hot_, sink_);
  EXPECT_EQ(r.error(), "not a directory: ");
  // Unknown keys such as other are ignored, and a successful set answers JSON null.
  nlohmann::json args = {{"path", (dir_ / "hot").native()}, {"other", true}};
  r = desktop_hotfolder_set_command(wire::Call{"desktop_hotfolder_set", args, {}}, hot_, sink_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(hot_.watching());
  // Both an explicit null and an absent key decode to no path, which stops watching.
  for (const char* stop : {R"({"path":null})", "{}"}) {
    ASSERT_TRUE(desktop_hotfolder_set_command(call(R"({"path":")" + (dir_ / "hot").native() + "\"}"), hot_, sink_).ok());
    r = desktop_hotfolder_set_command(call(stop), hot_, sink_);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(hot_.watching()) << stop;
  }
}

TEST_F(HotFolderTest, ArrivalsReachTheEventQueueAndOnlyTheyCanBeRead) {
  const auto events_owner = std::make_shared<DesktopEvents>();
  DesktopEvents& events = *events_owner;
  const auto hot = dir_ / "hot";
  std::ofstream(hot / "before.png") << "old";
  // The router's form of the command: the queue itself is the sink.
  const nlohmann::json args = {{"path", hot.native()}};
  // The queue itself is the sink, so an arrival becomes a hotfolderFile event that
  // desktop_poll_events takes.
  ASSERT_TRUE(desktop_hotfolder_set_command(wire::Call{"desktop_hotfolder_set", args, {}}, hot_, events_owner).ok());
  std::ofstream(hot / "new.png") << "\x89PNG";  // bytes 137 80 78 71
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto taken = desktop_poll_events(events);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(encode(taken[0]).dump(), R"({"kind":"hotfolderFile","value":")" + (hot / "new.png").native() + "\"}");
  // Reading is allowed because the path reached the queue; the answer is the file's bytes as a
  // JSON array of numbers.
  auto read = desktop_read_file_json(events, (hot / "new.png").native());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "[137,80,78,71]");
  EXPECT_EQ(desktop_read_file_json(events, (hot / "before.png").native()).error(),
            "path was not delivered by the desktop");
}
