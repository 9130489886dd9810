/*
 * Opens and clears the visible sign-in browser that later captures reuse. Opening checks the URL,
 * creates the profile directory and clamps the window size. Then, under the session lock, it takes
 * a new tab in the held browser or launches a visible one on the profile, writes the marker and
 * navigates. Clearing drops the held browser under the same lock, pauses, and deletes the whole
 * profile directory. Exceptions that escape either one come back as error statuses; the activity
 * check reads the flag and the marker without locking.
 */
#include "capture/signin.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/core/fileio.hpp"
#include "platform/core/os_error.hpp"

namespace tovik::capture {
namespace {

namespace fs = std::filesystem;

// The marker is written on every open, including when the held browser is reused; capture checks
// only that the file exists.
void write_marker(const fs::path& profile_dir) {
  // Its presence is what counts; a failed write is not reported.
  (void)fileio::write_file((profile_dir / kSignedInMarker).string(), "1");
}

Status open_signin_browser(const fs::path& profile_dir, const CaptureSession& session, const std::string& url,
                           std::pair<std::uint32_t, std::uint32_t> size) {
  // Waits for any capture in the held browser or on the profile to finish, so the browser is never
  // swapped in the middle of a capture.
  std::lock_guard lock(session.browser->mutex);
  std::shared_ptr<devtools::Tab> tab;
  if (session.browser->browser) {
    auto held = session.browser->browser->new_tab();
    // A held browser that cannot give a tab, such as one the user closed, leaves `tab` empty and
    // falls through to a fresh launch.
    if (held) tab = std::move(*held);
  }
  if (!tab) {
    auto launched = launch_signin_browser(profile_dir, size.first, size.second);
    if (!launched) return std::move(launched).take_error();
    auto fresh = (*launched)->new_tab();
    if (!fresh) return err("sign-in tab: " + fresh.error());  // the new browser ends here
    tab = std::move(*fresh);
    // The flag is set only on this launch path, never when a held browser is reused.
    session.browser->browser = std::move(*launched);  // the one held before ends here
    session.signin_open->store(true);
  }
  // Written before navigating, so a navigation failure still leaves the profile marked as signed
  // in.
  write_marker(profile_dir);
  if (auto nav = tab->navigate(url); !nav) return err("navigate: " + nav.error());
  (void)tab->bring_to_front();
  return {};
}

Status close_browser_and_remove_profile(const fs::path& profile_dir, const CaptureSession& session) {
  std::lock_guard lock(session.browser->mutex);
  // Releasing the handle closes the browser, waits for it and reaps it, so no cookie it writes
  // while shutting down can land in the profile after the removal below.
  session.browser->browser.reset();
  session.signin_open->store(false);
  // Runs after the handle is released and before the profile directory is removed.
  std::this_thread::sleep_for(kClearPause);
  std::error_code ec;
  // A profile that is already gone is not an error. A symlink at this path is removed itself
  // rather than followed.
  if (fs::exists(fs::symlink_status(profile_dir, ec))) {
    fs::remove_all(profile_dir, ec);
    if (ec) return err("clear session: " + os_error_text(ec));
  }
  return {};
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> signin_window_size(std::optional<std::uint32_t> width,
                                                           std::optional<std::uint32_t> height) {
  // Worked example: a width of 100 becomes 320, 5000 becomes 3840, and an absent width becomes
  // 1280.
  return {width ? std::clamp<std::uint32_t>(*width, 320, 3840) : kSigninDefaultWidth,
          height ? std::clamp<std::uint32_t>(*height, 320, 2400) : kSigninDefaultHeight};
}

Result<std::shared_ptr<devtools::Browser>> launch_signin_browser(const fs::path& profile_dir, std::uint32_t width,
                                                                 std::uint32_t height) {
  devtools::LaunchOptions options;
  options.user_data_dir = profile_dir;
  options.window_size = std::make_pair(width, height);
  options.headless = false;
  if (auto ok = devtools::check_launch_options(options); !ok) return err("sign-in launch options: " + ok.error());
  auto browser = devtools::launch(options);
  if (!browser) return err("open sign-in browser: " + browser.error());
  return browser;
}

Status capture_signin_open(const LocalDataDir& app_local_data, const CaptureSession& session, const std::string& url,
                           std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  // The URL is checked before the directory is created, so a refused URL creates nothing.
  if (!is_http_url(url)) return err("Only http(s) URLs can be opened for sign-in.");
  auto dir = capture_profile_dir(app_local_data);
  if (!dir) return std::move(dir).take_error();
  const auto size = signin_window_size(width, height);
  try {
    return open_signin_browser(*dir, session, url, size);
  } catch (const std::exception& e) {
    return err(std::string("sign-in task panicked: ") + e.what());
  } catch (...) {
    return err("sign-in task panicked: unknown failure");
  }
}

Status capture_clear_session(const LocalDataDir& app_local_data, const CaptureSession& session) {
  // Uses the path only: clearing never creates the directory it is about to delete.
  auto path = capture_profile_path(app_local_data);
  if (!path) return std::move(path).take_error();
  try {
    return close_browser_and_remove_profile(*path, session);
  } catch (const std::exception& e) {
    return err(std::string("clear task panicked: ") + e.what());
  } catch (...) {
    return err("clear task panicked: unknown failure");
  }
}

bool capture_session_active(const LocalDataDir& app_local_data, const CaptureSession& session) {
  // Read without the lock, so this answer can lag an open or clear that is still running.
  if (session.signin_open->load()) return true;
  auto path = capture_profile_path(app_local_data);
  if (!path) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(*path / kSignedInMarker, ec));
}

}  // namespace tovik::capture
