// Recent exports and the file-manager reveal, against a real `dbus-send` on a private bus with a
// fake FileManager1, and a fake `xdg-open` first on PATH.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop_integration/exports/commands.hpp"
#include "desktop_integration/exports/file_uri.hpp"
#include "desktop_integration/exports/recent_exports.hpp"
#include "fixtures/private_bus.hpp"

using namespace tovik;
using namespace tovik::desktop_integration;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent directories and returns the path, so calls can be nested.
fs::path make_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
  return p;
}

// A missing file reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits up to two seconds for a file a child writes.
std::string wait_for_file(const fs::path& p) {
  // Polls up to 200 times at 10 ms each, then pauses 50 ms before reading. If the file never
  // appears the result is empty and the comparison fails.
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return read_all(p);
}

// org.freedesktop.FileManager1 on the private bus, served from a thread of its own; it records the
// items of every ShowItems call and answers with success, an error, or not at all.
class FakeFileManager {
 public:
  enum class Mode { Answer, Fail, Hang };
  // Blocks until the serving thread has registered the object and requested the name, so a reveal
  // made right after construction can reach it.
  explicit FakeFileManager(Mode mode = Mode::Answer) : mode_(mode) {
    // Runs before the serving thread starts, since that thread connects to the address in
    // DBUS_SESSION_BUS_ADDRESS.
    test_support::PrivateBus::address();
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~FakeFileManager() {
    // loop_ was set before started_, so it is valid here. Quitting lets serve answer any held
    // calls and free its resources before the join.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Returns a copy under the lock, because the serving thread appends to the list while tests read
  // it.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve() {
    // Pushing a new context as this thread's default makes the connection dispatch method calls to
    // this thread's loop instead of the test thread's.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    // Records the ShowItems URIs, then replies according to mode. Strings read with &s are
    // borrowed from params, so each item is copied, and the iterator obtained for as must be
    // freed.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeFileManager*>(data);
          GVariantIter* items = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &items, &startup);
          std::vector<std::string> call;
          const gchar* item = nullptr;
          while (g_variant_iter_next(items, "&s", &item)) call.emplace_back(item);
          g_variant_iter_free(items);
          {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(call);
          }
          if (self->mode_ == Mode::Hang) {
            self->unanswered_.push_back(invocation);  // answered only when the manager goes away
          } else if (self->mode_ == Mode::Fail) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window");
          } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // Requests the FileManager1 name so that calls addressed to it reach this connection. The
    // reply is discarded.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // Calls held in Hang mode get an error once the loop stops, so none is left without a reply.
    for (auto* invocation : unanswered_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
    }
    // Resources are released in reverse order of creation, and the thread-default context is
    // popped last.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  Mode mode_;
  std::vector<GDBusMethodInvocation*> unanswered_;  // touched on the serving thread only
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  std::vector<std::vector<std::string>> calls_;
};

class Reveal : public ::testing::Test {
 protected:
  // Each test gets a directory named after itself, with a bin folder placed first on PATH.
  void SetUp() override {
    test_support::PrivateBus::address();
    dir_ = test_support::test_tmp_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_ / "bin");
    // A stand-in for xdg-open that writes down its arguments.
    const auto fake = dir_ / "bin" / "xdg-open";
    // The script writes its arguments one per line to a temporary file and then renames it, so the
    // args file appears only once complete.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "xdg-open.args").native() << ".tmp'\n"
                        << "/bin/mv '" << (dir_ / "xdg-open.args").native() << ".tmp' '" << (dir_ / "xdg-open.args").native() << "'\n";
    // owner_all makes the script executable for the test user.
    fs::permissions(fake, fs::perms::owner_all);
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").native() + ":" + saved_path_).c_str(), 1);
  }
  // Restores PATH, which WithoutDbusSendOrXdgOpen narrows further.
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  fs::path dir_;
  std::string saved_path_;
  RecentExports exports_;
};

}  // namespace

TEST(FileUri, EncodesComponentsAsTheUrlStandardDoes) {
  struct Case { const char* path; const char* also_encode; const char* uri; };
  // Empty and . segments and a trailing slash are dropped, while .. is kept. The second argument
  // names extra characters to encode, here the comma as %2C.
  for (const auto& c : std::vector<Case>{
           {"/home/u/My Pictures/a#1.png", "", "file:///home/u/My%20Pictures/a%231.png"},
           {"/tmp/\xC3\xA9t\xC3\xA9.png", "", "file:///tmp/%C3%A9t%C3%A9.png"},
           {"/tmp//x/./y.png/", "", "file:///tmp/x/y.png"},
           {"/", "", "file:///"},
           {"/a/../b", "", "file:///a/../b"},
           {"/q/\"%<>?\\`{}\x7F\x01 ~!$&'()*+,;=:@[]^|", "",
            "file:///q/%22%25%3C%3E%3F%5C%60%7B%7D%7F%01%20~!$&'()*+,;=:@[]^|"},
           {"/tmp/ex/My file,1.png", ",", "file:///tmp/ex/My%20file%2C1.png"}}) {
    EXPECT_EQ(file_uri(c.path, c.also_encode), c.uri) << c.path;
  }
}

TEST(RecentExportsList, NotesCanonicalFilesOnceAndKeepsTheLast32) {
  const auto dir = test_support::test_tmp_dir() / "notes";
  RecentExports exports;
  const auto a = make_file(dir / "a.png");
  ASSERT_TRUE(desktop_note_export(exports, a.native()).ok());
  // Paths are stored resolved, so ./a.png and the symlink to a.png both match the entry already
  // noted.
  ASSERT_TRUE(desktop_note_export(exports, (dir / "." / "a.png").native()).ok());
  EXPECT_EQ(exports.paths(), std::vector<fs::path>{a});

  fs::create_symlink(a, dir / "link.png");
  ASSERT_TRUE(desktop_note_export(exports, (dir / "link.png").native()).ok());
  EXPECT_EQ(exports.paths(), std::vector<fs::path>{a});

  // A directory, a missing path, the empty path and a path with an embedded NUL are refused with
  // the system error text, and none of them is added.
  EXPECT_EQ(desktop_note_export(exports, dir.native()).error(), "saved export is not a file");
  EXPECT_EQ(desktop_note_export(exports, (dir / "missing.png").native()).error(),
            "saved export is unavailable: No such file or directory (os error 2)");
  EXPECT_EQ(desktop_note_export(exports, "").error(),
            "saved export is unavailable: No such file or directory (os error 2)");
  EXPECT_EQ(desktop_note_export(exports, a.native() + std::string("\0.txt", 5)).error(),
            "saved export is unavailable: Invalid argument (os error 22)");
  EXPECT_EQ(exports.paths().size(), 1u);

  // Thirty-two new files push a out. The list keeps the 32 newest in the order they were noted, f1
  // first.
  for (int i = 1; i <= 32; ++i) {
    ASSERT_TRUE(desktop_note_export(exports, make_file(dir / ("f" + std::to_string(i))).native()).ok());
  }
  const auto kept = exports.paths();
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), dir / "f1");
  EXPECT_EQ(kept.back(), dir / "f32");
  // Once evicted, a can no longer be revealed.
  EXPECT_EQ(desktop_reveal_export(exports, a.native()).error(), "that path was not written by this Tovik session");
}

TEST_F(Reveal, FileManagerGetsExactlyOneEncodedItem) {
  FakeFileManager manager;
  const auto file = make_file(dir_ / "ex" / "My file,1.png");
  ASSERT_TRUE(desktop_note_export(exports_, file.native()).ok());
  fs::create_symlink(file, dir_ / "ex" / "link.png");
  // Revealing the file and revealing its symlink both send the same resolved URI, with the space
  // and comma encoded.
  ASSERT_TRUE(desktop_reveal_export(exports_, file.native()).ok());
  ASSERT_TRUE(desktop_reveal_export(exports_, (dir_ / "ex" / "link.png").native()).ok());
  const std::string uri = "file://" + (dir_ / "ex").native() + "/My%20file%2C1.png";
  EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{uri}, {uri}}));
  // Gives a wrongly started xdg-open time to write its arguments before checking that none were
  // written.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir_ / "xdg-open.args"));
}

TEST_F(Reveal, OpensTheFolderWhenNoFileManagerAnswers) {
  const auto file = make_file(dir_ / "ex" / "a.png");
  ASSERT_TRUE(desktop_note_export(exports_, file.native()).ok());
  // No FakeFileManager owns the name here, so the reveal falls back to opening the parent folder.
  ASSERT_TRUE(desktop_reveal_export(exports_, file.native()).ok());
  EXPECT_EQ(wait_for_file(dir_ / "xdg-open.args"), (dir_ / "ex").native() + "\n");
}

TEST_F(Reveal, OpensTheFolderWhenTheFileManagerFails) {
  FakeFileManager manager(FakeFileManager::Mode::Fail);
  const auto file = make_file(dir_ / "ex" / "a.png");
  ASSERT_TRUE(desktop_note_export(exports_, file.native()).ok());
  ASSERT_TRUE(desktop_reveal_export(exports_, file.native()).ok());
  // One ShowItems call arrived, and its error reply led to the folder fallback.
  EXPECT_EQ(manager.calls().size(), 1u);
  EXPECT_EQ(wait_for_file(dir_ / "xdg-open.args"), (dir_ / "ex").native() + "\n");
}

TEST_F(Reveal, OpensTheFolderWhenTheFileManagerNeverAnswers) {
  FakeFileManager manager(FakeFileManager::Mode::Hang);
  const auto file = make_file(dir_ / "ex" / "a.png");
  ASSERT_TRUE(desktop_note_export(exports_, file.native()).ok());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop_reveal_export(exports_, file.native()).ok());
  // Ended by the reveal's own reply limit: dbus-send's default would have waited 25 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(manager.calls().size(), 1u);
  EXPECT_EQ(wait_for_file(dir_ / "xdg-open.args"), (dir_ / "ex").native() + "\n");
}

TEST_F(Reveal, WithoutDbusSendOrXdgOpen) {
  const auto file = make_file(dir_ / "ex" / "a.png");
  ASSERT_TRUE(desktop_note_export(exports_, file.native()).ok());
  ::setenv("PATH", (dir_ / "bin").native().c_str(), 1);  // xdg-open only
  // A missing dbus-send still counts as success, because the folder is opened instead.
  ASSERT_TRUE(desktop_reveal_export(exports_, file.native()).ok());
  EXPECT_EQ(wait_for_file(dir_ / "xdg-open.args"), (dir_ / "ex").native() + "\n");

  fs::create_directories(dir_ / "empty");
  ::setenv("PATH", (dir_ / "empty").native().c_str(), 1);
  // With neither program on PATH the reveal fails, carrying the system error text.
  const auto failed = desktop_reveal_export(exports_, file.native());
  EXPECT_EQ(failed.error(), "Files could not reveal the export: No such file or directory (os error 2)");
}

TEST_F(Reveal, RefusesPathsNotNotedOrGone) {
  const auto noted = make_file(dir_ / "ex" / "a.png");
  const auto other = make_file(dir_ / "ex" / "b.png");
  ASSERT_TRUE(desktop_note_export(exports_, noted.native()).ok());
  EXPECT_EQ(desktop_reveal_export(exports_, other.native()).error(), "that path was not written by this Tovik session");
  fs::remove(noted);
  // A noted file removed later is reported as unavailable rather than as unknown, and neither
  // refusal opens anything.
  EXPECT_EQ(desktop_reveal_export(exports_, noted.native()).error(),
            "saved export is unavailable: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "xdg-open.args"));
}

TEST(ExportCommands, DecodePathAndAnswerNull) {
  const auto file = make_file(test_support::test_tmp_dir() / "cmd" / "a.png");
  RecentExports exports;
  // Builds a command call from a name and JSON arguments, leaving the third member empty.
  const auto call = [](const char* name, const char* args) {
    return wire::Call{name, nlohmann::json::parse(args), {}};
  };
  auto r = desktop_note_export_command(call("desktop_note_export", R"({"path":5})"), exports);
  // Argument errors name both the argument and the command, and a missing key gets its own
  // wording.
  EXPECT_EQ(r.error(), "invalid args `path` for command `desktop_note_export`: invalid type: integer `5`, expected a string");
  r = desktop_note_export_command(call("desktop_note_export", R"({"path":null})"), exports);
  EXPECT_EQ(r.error(), "invalid args `path` for command `desktop_note_export`: invalid type: null, expected a string");
  r = desktop_reveal_export_command(call("desktop_reveal_export", "{}"), exports);
  EXPECT_EQ(r.error(), "invalid args `path` for command `desktop_reveal_export`: command desktop_reveal_export missing required key path");
  // Unknown argument members are ignored, and a successful note answers with JSON null.
  r = desktop_note_export_command(wire::Call{"desktop_note_export", nlohmann::json{{"path", file.native()}, {"extra", 1}}, {}}, exports);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(exports.paths(), std::vector<fs::path>{file});
}
