#pragma once
// The visible sign-in browser on the capture profile: the user signs in by hand once, later
// captures use the saved profile (or this browser while it is held). Clearing the session ends the
// browser and deletes the profile, signing the user out of every site at once.
#include <optional>

#include "capture/session.hpp"

namespace tovik::capture {

inline constexpr std::uint32_t kSigninDefaultWidth = 1280;
inline constexpr std::uint32_t kSigninDefaultHeight = 900;
// Pause between ending the sign-in browser and removing its profile (at least this long).
inline constexpr std::chrono::milliseconds kClearPause{300};

// The new sign-in window's size: 1280 × 900 by default, else clamped to 320–3840 × 320–2400.
std::pair<std::uint32_t, std::uint32_t> signin_window_size(std::optional<std::uint32_t> width,
                                                           std::optional<std::uint32_t> height);

Result<std::shared_ptr<devtools::Browser>> launch_signin_browser(const std::filesystem::path& profile_dir,
                                                                 std::uint32_t width, std::uint32_t height);

// Each runs as blocking work; failures escaping them end as "sign-in task panicked: …" and
// "clear task panicked: …".
Status capture_signin_open(const LocalDataDir& app_local_data, const CaptureSession& session, const std::string& url,
                           std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);
Status capture_clear_session(const LocalDataDir& app_local_data, const CaptureSession& session);
// Answers at once: takes no lock.
bool capture_session_active(const LocalDataDir& app_local_data, const CaptureSession& session);

}  // namespace tovik::capture
