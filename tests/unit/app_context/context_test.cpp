// The application context: configuration values, package information, and the context thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <type_traits>

#include "context/app_paths.hpp"
#include "context/context.hpp"
#include "lib/context_thread.hpp"

namespace tovik {
namespace {

using context::AppContext;

// AppContext can only be moved and its move cannot throw, so it can be returned inside a Result
// and moved out of one, as UsesTheTableInPlace does.
static_assert(!std::is_copy_constructible_v<AppContext> && std::is_nothrow_move_constructible_v<AppContext>);

// Pins each value of the generated configuration, so a change to the project's settings must be
// mirrored here.
TEST(Config, ConfiguredValues) {
  const context::Config c = context::build_config();
  EXPECT_EQ(c.product_name, "Tovik");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, "app.tovik.Desktop");
  ASSERT_EQ(c.app.windows.size(), 1u);
  const auto& w = c.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tovik");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 300);
  EXPECT_EQ(w.min_height, 300);
  // Optional fields are tested together through their boolean conversion, so a failure here does
  // not say which one was set.
  EXPECT_FALSE(w.max_width || w.x || w.theme || w.user_agent || w.background_color);
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.decorations && w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.incognito || w.fullscreen || w.transparent || w.always_on_top);
  EXPECT_FALSE(c.app.security.content_security_policy || c.app.security.development_content_security_policy ||
               c.app.security.asset_protocol.enabled);
  EXPECT_FALSE(c.app.inject_global_script_object || c.app.tray_icon || c.app.identifier_as_gtk_application_id);
  EXPECT_EQ(c.build.frontend_directory, "../dist");
  EXPECT_EQ(c.build.development_server_address, "http://localhost:5173/");
  EXPECT_EQ(c.packaging.icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.icns",
                                                               "icons/icon.ico"}));
  EXPECT_EQ(c.packaging.external_programs, std::vector<std::string>{"bin/tovik-cli"});
  ASSERT_EQ(c.extension_settings.size(), 2u);
  EXPECT_EQ(c.extension_settings.at("deep-link").dump(), R"({"desktop":{"schemes":["tovik"]}})");
  const auto& updater = c.extension_settings.at("updater");
  EXPECT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/updates/{{target}}/{{arch}}/latest.json"));
  // Only the key's length is pinned: 37 characters, the length of the placeholder that the updater
  // test shows check rejects as not a valid key.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 37u);
}

TEST(PackageInfo, Values) {
  const context::PackageInfo p = context::build_package_info();
  EXPECT_EQ(p.name, "Tovik");
  EXPECT_EQ(p.version, (context::SemVer{1, 1, 0, "", ""}));
  EXPECT_EQ(p.version.text(), "1.1.0");
  EXPECT_EQ(p.package_name, "tovik-desktop");
  EXPECT_TRUE(p.authors.empty() && p.description.empty());
  // parse_semver rejects a missing patch part (1.1) and a leading zero (01.1.0); text() rebuilds
  // pre-release and build parts, so "2.0.1-rc.1+b7" comes back unchanged.
  EXPECT_FALSE(context::parse_semver("1.1").ok());
  EXPECT_FALSE(context::parse_semver("01.1.0").ok());
  EXPECT_EQ(context::parse_semver("2.0.1-rc.1+b7")->text(), "2.0.1-rc.1+b7");
}

// The icon pixels and each compressed asset must lie within the builtin blob's address range,
// which shows they point into the table rather than into copies. 4096 bytes is 32 × 32 pixels × 4
// RGBA bytes.
TEST(Context, UsesTheTableInPlace) {
  auto built = context::build_context();
  ASSERT_TRUE(built.ok()) << built.error();
  const auto blob = context::Assets::builtin_blob();
  const auto* lo = blob.data();
  const auto* hi = blob.data() + blob.size();
  const auto icon = built->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.rgba.size(), 4096u);
  EXPECT_TRUE(icon.rgba.data() >= lo && icon.rgba.data() + icon.rgba.size() <= hi);
  for (const auto e : built->assets.entries()) {
    EXPECT_TRUE(e.compressed.data() >= lo && e.compressed.data() + e.compressed.size() <= hi);
  }
  EXPECT_FALSE(built->app_icon || built->tray_icon);
  // After the move the assets must still answer lookups, so moving the context keeps its views
  // into the table usable.
  AppContext moved = std::move(*built);
  EXPECT_TRUE(moved.assets.contains("/index.html"));
}

// The same command from the same local origin is BuiltIn for the main window and NotAllowed for
// the presentation-controls label, so the decision depends on the window label as well as the
// command.
TEST(Context, CarriesTheMainWindowsCommandAuthority) {
  auto built = context::build_context();
  ASSERT_TRUE(built.ok()) << built.error();
  const auto& authority = built->command_authority.authority;
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->grant().allowed.size(), 125u);
  EXPECT_EQ(authority->catalog().size(), 17u);
  const tovik::permissions::Origin local{true, "tovik-app://localhost/index.html"};
  using Outcome = tovik::permissions::Decision::Outcome;
  EXPECT_EQ(authority->decide("plugin:dialog|save", "main", "main", local).outcome, Outcome::BuiltIn);
  EXPECT_EQ(authority->decide("plugin:dialog|save", "presentation-controls", "presentation-controls", local).outcome,
            Outcome::NotAllowed);
}

// The body runs on a thread other than the caller's, and that thread's stack must be at least 8u
// << 20 = 8,388,608 bytes.
TEST(ContextThread, BuildsOnItsOwnThreadWithAnEightMebibyteStack) {
  const pthread_t first = pthread_self();
  std::size_t stack = 0;
  auto result = build_on_context_thread([&]() -> Result<AppContext> {
    EXPECT_FALSE(pthread_equal(first, pthread_self()));
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return context::build_context();
  });
  ASSERT_TRUE(std::holds_alternative<AppContext>(result));
  EXPECT_GE(stack, 8u << 20);
}

TEST(ContextThread, APanicIsReportedAndNoContextComesBack) {
  // A standard exception, an error Result and a thrown int all count as Panicked, so a plain error
  // return is reported the same way as a throw.
  const std::vector<std::function<Result<AppContext>()>> failing = {
      []() -> Result<AppContext> { throw std::runtime_error("bad constant"); },
      []() -> Result<AppContext> { return err("bad constant"); },
      []() -> Result<AppContext> { throw 42; },
  };
  for (const auto& body : failing) {
    testing::internal::CaptureStderr();
    auto result = build_on_context_thread(body);
    const std::string err_text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<ContextBuildError>(result));
    EXPECT_EQ(std::get<ContextBuildError>(result).kind, ContextFailure::Panicked);
    // The message names the thread gen-app-context and ends with a fixed sentence, whatever the
    // body threw or returned.
    EXPECT_NE(err_text.find("thread 'gen-app-context' panicked: "), std::string::npos) << err_text;
    EXPECT_TRUE(err_text.ends_with("the generated application context panicked during creation\n")) << err_text;
  }
}

TEST(AppPaths, ExecutableAndResourceDirectory) {
  auto exe = context::current_exe();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(std::filesystem::exists(*exe));
  const auto package = context::build_package_info();
  // An executable in a usr/bin directory maps to the sibling usr/lib/<product name>, with Tovik
  // taken from the package info, even under a mounted image prefix; any other location uses the
  // executable's own directory.
  EXPECT_EQ(context::resource_dir(package, "/usr/bin/tovik"), "/usr/lib/Tovik");
  EXPECT_EQ(context::resource_dir(package, "/tmp/.mount_x/usr/bin/tovik"), "/tmp/.mount_x/usr/lib/Tovik");
  EXPECT_EQ(context::resource_dir(package, "/home/u/build/bin/tovik"), "/home/u/build/bin");
}

}  // namespace
}  // namespace tovik
