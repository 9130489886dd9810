// The inotify watcher against the real kernel: kinds and paths of notifications, several folders
// on one watcher, errors, and that nothing is reported once the watcher is gone.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/fswatch/inotify_watcher.hpp"

using namespace tovik::fswatch;
namespace fs = std::filesystem;

namespace {

// Uses a per-process folder under TOVIK_TEST_TMP, or /tmp when that is unset, such as
// /tmp/fswatch-<pid>/kinds, and empties it first so files from an earlier run cause no events.
fs::path fresh_dir(const std::string& name) {
  const char* root = std::getenv("TOVIK_TEST_TMP");
  const auto dir = fs::path(root != nullptr ? root : "/tmp") / ("fswatch-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Collects notifications from the watcher's reader thread under a mutex, with one entry per path
// of an event. Errors go to their own list.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<WatchKind, fs::path>> events;
  std::vector<std::string> errors;

  // The callback captures `this`, so the Recorder must outlive the watcher; the tests declare it
  // first so it is destroyed last.
  InotifyWatcher::Callback callback() {
    return [this](const WatchNotification& n) {
      std::lock_guard lock(mutex);
      if (const auto* e = std::get_if<WatchEvent>(&n)) {
        for (const auto& p : e->paths) events.emplace_back(e->kind, p);
      } else {
        errors.push_back(std::get<WatchError>(n).message);
      }
    };
  }
  // What arrived, without the kinds a test does not look at, once the reader had time to report.
  std::vector<std::pair<WatchKind, fs::path>> settle(std::initializer_list<WatchKind> ignore = {WatchKind::Other}) {
    // A fixed wait instead of a signal: events the reader delivers after 150 ms are not seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard lock(mutex);
    std::vector<std::pair<WatchKind, fs::path>> out;
    for (const auto& e : events) {
      if (std::find(ignore.begin(), ignore.end(), e.first) == ignore.end()) out.push_back(e);
    }
    return out;
  }
};

}  // namespace

TEST(InotifyWatcher, ReportsEachKernelEventWithTheFolderJoinedToTheName) {
  const auto dir = fresh_dir("kinds");
  Recorder rec;
  auto watcher = InotifyWatcher::create(rec.callback());
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir).ok());

  // The temporary stream closes at the end of the statement, which gives the CloseWrite that
  // follows Create and Modify; `settle` drops any event of kind Other by default.
  std::ofstream(dir / "f") << "data";  // create, modify, close after writing
  fs::permissions(dir / "f", fs::perms::owner_read);
  fs::rename(dir / "f", dir / "g");
  fs::remove(dir / "g");
  using K = WatchKind;
  EXPECT_EQ(rec.settle(), (std::vector<std::pair<WatchKind, fs::path>>{
                              {K::Create, dir / "f"}, {K::Modify, dir / "f"}, {K::CloseWrite, dir / "f"},
                              {K::Attrib, dir / "f"}, {K::MovedFrom, dir / "f"}, {K::MovedTo, dir / "g"},
                              {K::Delete, dir / "g"}}));
  EXPECT_TRUE(rec.errors.empty());
}

TEST(InotifyWatcher, SeveralFoldersAndMasksOnOneWatcher) {
  const auto a = fresh_dir("a");
  const auto b = fresh_dir("b");
  Recorder rec;
  auto watcher = InotifyWatcher::create(rec.callback());
  ASSERT_TRUE(watcher.ok());
  // With only IN_CREATE and IN_MOVED_TO in each mask, the move from a to b shows up just once, as
  // MovedTo in b, and writing the files reports nothing beyond their creation.
  ASSERT_TRUE((*watcher)->watch(a, IN_CREATE | IN_MOVED_TO).ok());
  ASSERT_TRUE((*watcher)->watch(b, IN_CREATE | IN_MOVED_TO).ok());
  std::ofstream(a / "one") << "1";
  std::ofstream(b / "two") << "2";
  fs::rename(a / "one", b / "one");
  EXPECT_EQ(rec.settle(), (std::vector<std::pair<WatchKind, fs::path>>{
                              {WatchKind::Create, a / "one"}, {WatchKind::Create, b / "two"},
                              {WatchKind::MovedTo, b / "one"}}));
}

TEST(InotifyWatcher, WatchErrorsNameThePath) {
  auto watcher = InotifyWatcher::create([](const WatchNotification&) {});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  // A watch error names the path inside a bracketed, quoted list, and an empty path is reported
  // the same way.
  EXPECT_EQ((*watcher)->watch("/nonexistent/tovik").error(), "No path was found. about [\"/nonexistent/tovik\"]");
  EXPECT_EQ((*watcher)->watch("").error(), "No path was found. about [\"\"]");
}

TEST(InotifyWatcher, NothingIsReportedOnceTheWatcherIsGoneAndAThrowingCallbackIsSurvived) {
  const auto dir = fresh_dir("gone");
  std::atomic<int> calls{0};
  // The callback throws on every call, so the count shows whether the reader survives a throwing
  // callback.
  auto watcher = InotifyWatcher::create([&](const WatchNotification&) {
    ++calls;
    throw std::runtime_error("callback failed");
  });
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE((*watcher)->watch(dir, IN_CREATE).ok());
  std::ofstream(dir / "first") << "1";
  std::ofstream(dir / "second") << "2";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(calls.load(), 2);  // the reader went on after the first throw
  // Destroys the watcher held in the result; the file created afterwards must not raise the count
  // above 2.
  watcher->reset();
  std::ofstream(dir / "third") << "3";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(calls.load(), 2);
}
