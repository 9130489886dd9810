// The desktop integration inside a real web-view application under Xvfb: bringing the main window
// forward from other threads, the tray built through the UI thread with and without an indicator
// library, the clipboard lenses over the real X clipboard (set by xclip), the catalogue from the
// built-in assets, and the tray's "Quit".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "desktop_integration/dbus/services.hpp"
#include "desktop_integration/focus.hpp"
#include "desktop_integration/host/host.hpp"
#include "desktop_integration/launch.hpp"
#include "desktop_integration/search_index.hpp"
#include "platform/core/process.hpp"

using namespace tovik;
using namespace tovik::desktop_integration;

namespace {

struct Host {
  std::optional<context::AppContext> context;
  std::unique_ptr<webview::App> ui;
  std::shared_ptr<DesktopEvents> events = std::make_shared<DesktopEvents>();
  App app;

  // False (with a failure recorded) when there is no display or the application cannot be built.
  bool build() {
    auto ctx = context::build_context();
    if (!ctx) {
      ADD_FAILURE() << ctx.error();
      return false;
    }
    context.emplace(std::move(*ctx));
    webview::App::Options options;
    options.assets = [](std::string_view path) -> std::optional<std::string> {
      if (path == "/index.html") return std::string("<!doctype html><title>t</title>");
      return std::nullopt;
    };
    options.exit_on_last_window = false;
    auto created = webview::App::create(std::move(options));
    if (!created) {
      ADD_FAILURE() << created.error();
      return false;
    }
    ui = std::move(*created);
    webview::WindowOptions presentation;
    presentation.label = "presentation-controls";
    EXPECT_TRUE(ui->create_window(presentation));
    webview::WindowOptions main;
    main.label = "main";
    main.visible = false;
    main.focus = false;
    EXPECT_TRUE(ui->create_window(main));
    app = host_app(*ui, *context, events);
    return true;
  }

  // Runs `work` on the UI thread and waits for it (from another thread).
  template <class F>
  auto on_ui(F work) {
    using R = decltype(work());
    auto p = std::make_shared<std::promise<R>>();
    ui->post([p, work]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        p->set_value();
      } else {
        p->set_value(work());
      }
    });
    return p->get_future().get();
  }

  // Runs the event loop on this (the UI) thread while `script` runs on another; the script ends by
  // calling the application's quit. Answers the loop's exit status.
  int run(std::function<void()> script) {
    std::thread t(std::move(script));
    const int status = ui->run();
    t.join();
    return status;
  }
};

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// xclip holds the X clipboard with `text` in the foreground until it is ended.
struct Clipboard {
  process::Child child;
  explicit Clipboard(const std::string& text) {
    process::Options o;
    o.argv = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Null;
    auto c = process::spawn(o);
    if (!c) throw std::runtime_error(c.error());
    child = *c;
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(child.in, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(child.in);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // xclip takes the selection
  }
  ~Clipboard() { process::kill_and_reap(child.pid, false); }
};

}  // namespace

TEST(DesktopHost, BringsTheMainWindowForwardFromAnotherThreadWithoutAnIndicatorLibrary) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  Host h;
  if (!h.build()) return;
  h.app.indicator_libraries = {"libtovik-no-such-indicator.so.1"};
  TRAY_READY = false;
  std::optional<webview::WindowInfo> main_before, main_after, presentation_after;
  std::string err;
  const int status = h.run([&] {
    main_before = h.on_ui([&] { return h.ui->window_info("main"); });
    testing::internal::CaptureStderr();
    focus_main(h.app);  // a worker: the tray attempt is carried to the UI thread and waited for
    focus_main(h.app);
    err = testing::internal::GetCapturedStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    main_after = h.on_ui([&] { return h.ui->window_info("main"); });
    presentation_after = h.on_ui([&] { return h.ui->window_info("presentation-controls"); });
    h.app.quit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err,
            "[desktop] tray unavailable: the appindicator library could not be loaded\n"
            "[desktop] tray unavailable: the appindicator library could not be loaded\n");
  ASSERT_TRUE(main_before && main_after && presentation_after);
  EXPECT_FALSE(main_before->visible);
  EXPECT_TRUE(main_after->visible);
  EXPECT_TRUE(main_after->focused);
  EXPECT_TRUE(presentation_after->visible);
  EXPECT_FALSE(presentation_after->focused);
  EXPECT_FALSE(TRAY_READY);
}

TEST(DesktopHost, BuildsTheTrayOnceThroughTheUiThreadWithTheIndicatorLibrary) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  Host h;
  if (!h.build()) return;
  TRAY_READY = false;
  std::string err;
  const int status = h.run([&] {
    testing::internal::CaptureStderr();
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { focus_main(h.app); });
    for (auto& c : callers) c.join();
    // The launch arguments of a later start, handed over on a thread of its own.
    classify_handover(h.app, {"/usr/bin/tovik", "tovik://tool/qr-code"});
    classify_handover(h.app, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    err = testing::internal::GetCapturedStderr();
    h.app.quit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err.find("[desktop]"), std::string::npos) << err;
  EXPECT_TRUE(TRAY_READY);
  const auto events = h.events->take(100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(encode(events[0]).dump(), R"({"kind":"deepLink","value":"tovik://tool/qr-code"})");
}

TEST(DesktopHost, ClipboardLensesReadTheRealClipboard) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  Host h;
  if (!h.build()) return;
  TRAY_READY = true;  // the tray has its own tests; the lenses bring the window forward only
  std::vector<std::string> routes;
  bool quit_seen = false;
  const std::string many(5000, 'x');
  const int status = h.run([&] {
    const auto lens = [&](const std::string& clipboard, const char* id) {
      Clipboard holder(clipboard);
      h.on_ui([&] { handle_tray_menu(h.app, id); });
      for (const auto& e : h.events->take(100)) routes.push_back(e.value);
      routes.push_back("|");
    };
    lens(" #A1b2C3 \n", "lens-color");
    lens("#12345G", "lens-color");
    lens(many, "lens-qr");
    lens(" \t ", "lens-qr");
    lens("https://example.org/a b", "lens-qr");
    quit_seen = true;
    h.on_ui([&] { handle_tray_menu(h.app, "quit"); });
  });
  EXPECT_TRUE(quit_seen);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(routes, (std::vector<std::string>{"#/lab?c=%23A1b2C3", "|", "#/lab", "|",
                                              "#/tool/qr-code?url=" + std::string(2000, 'x'), "|", "|",
                                              "#/tool/qr-code?url=https%3A%2F%2Fexample.org%2Fa%20b", "|"}));
}

TEST(DesktopHost, ReadsTheCatalogueFromTheBuiltInAssets) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  Host h;
  if (!h.build()) return;
  const auto index = dbus::Index::load(h.app);
  ASSERT_FALSE(index.rows().empty());
  const auto hits = index.matches({"QR"});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]->id, "qr-code");
}
