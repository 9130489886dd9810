#pragma once
// Our own driver for Chromium-family browsers over the DevTools protocol. The browser is started
// with --remote-debugging-pipe and talks NUL-separated JSON on its descriptors 3 (commands in) and
// 4 (replies and events out); no TCP debugging port is ever opened, since any local process could
// use one to drive a signed-in browser.
//
// A browser lives as long as its last `std::shared_ptr<Browser>`; releasing it closes the browser,
// waits for it, kills its process group if it lingers and reaps it. A browser on a throw-away
// profile is not asked to close: its group is killed at once and the profile removed. Tabs share the browser's
// connection: once the browser is gone every call on them fails with `kConnectionClosed`.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace tovik::devtools {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The driver's failure texts; callers quote them after their own step name.
inline constexpr std::string_view kTimedOut = "The event waited for never came";
inline constexpr std::string_view kConnectionClosed =
    "Unable to make method calls because underlying connection is closed";
std::string method_call_error(std::int64_t code, std::string_view message);  // "Method call error {}: {}"

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

struct LaunchOptions {
  std::optional<std::filesystem::path> executable;     // found on the system when absent
  bool headless = true;
  std::optional<std::filesystem::path> user_data_dir;  // a throw-away profile when absent
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window_size;
  std::vector<std::string> extra_args;
  std::chrono::milliseconds start_timeout{30000};  // how long the browser may take to answer at all
  // How long a released browser may take to close by itself before its process group is killed.
  std::chrono::milliseconds close_grace{5000};
};

// Rejects options the browser could not honour (a zero window size, a relative profile path).
Status check_launch_options(const LaunchOptions& options);

// The browser to start: $TOVIK_BROWSER when set, else the first Chromium-family program on PATH,
// else a few well-known install locations.
Result<std::filesystem::path> find_browser();

// The arguments a launch passes (without the program), exposed for tests and diagnostics.
std::vector<std::string> launch_arguments(const LaunchOptions& options, const std::filesystem::path& profile);

class Connection;

// One page target attached over a flattened session.
class Tab {
 public:
  Tab(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id);
  ~Tab();
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }

  // Bounds every call on this tab and the wait for a navigation.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Any protocol method in this tab's session; parameters are sent in their given order.
  Result<json> call(std::string_view method, ordered_json params = ordered_json::object());

  // Page.navigate; fails with the browser's error text when the navigation could not start.
  Status navigate(std::string_view url);
  // Waits until the document the navigation started by `navigate` loads has fired its load event.
  Status wait_until_navigated();
  // Runtime.evaluate without awaiting promises; answers the result's remote object. A script that
  // throws fails with the exception's description.
  Result<json> evaluate(std::string_view expression);
  Status bring_to_front();
  // Target.closeTarget: the page's unload handlers do not run.
  Status close();

 private:
  std::shared_ptr<Connection> connection_;
  std::string target_id_;
  std::string session_id_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::uint64_t navigation_mark_ = 0;
  bool navigation_pending_ = false;
  // The navigation's own document, so that the load of an earlier one cannot end the wait.
  std::string navigation_frame_, navigation_loader_;
  bool lifecycle_events_ = false;  // the browser reports Page.lifecycleEvent for this tab

  friend class Browser;
};

class Browser {
 public:
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Target.createTarget, Target.attachToTarget (flatten) and Page.enable.
  Result<std::shared_ptr<Tab>> new_tab();
  // A browser-level protocol method.
  Result<json> call(std::string_view method, ordered_json params = ordered_json::object(),
                    std::chrono::milliseconds timeout = kDefaultTimeout);
  bool connected() const;
  pid_t pid() const { return pid_; }

 private:
  friend Result<std::shared_ptr<Browser>> launch(const LaunchOptions& options);
  Browser() = default;

  // Gives a tab of a headless browser a page area of exactly the launch window size. Headless
  // Chromium counts a window frame into its window size and starts no window narrower than about
  // 500 pixels, so the window is resized by what its frame takes; where the window still will not
  // take the size, the tab's device metrics are overridden to it instead. Best effort.
  void fit_viewport(Tab& tab);

  std::shared_ptr<Connection> connection_;
  pid_t pid_ = -1;
  bool headless_ = true;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window_size_;
  bool window_fitted_ = false;  // one window per browser: later tabs open in it
  std::chrono::milliseconds close_grace_{5000};
  std::optional<std::filesystem::path> temp_profile_;  // removed after the browser has ended
};

Result<std::shared_ptr<Browser>> launch(const LaunchOptions& options);

}  // namespace tovik::devtools
