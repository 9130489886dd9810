#pragma once
// The process-wide capture state and the capture flow: the sign-in browser held for the session,
// the saved browser profile "capture-profile" with its sign-in marker, the choice of browser for
// each capture, and the two blocking captures the page commands run.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/records.hpp"
#include "platform/devtools/devtools.hpp"

namespace tovik::capture {

inline constexpr std::string_view kProfileDirName = "capture-profile";
inline constexpr std::string_view kSignedInMarker = ".tovik-signed-in";
inline constexpr std::chrono::milliseconds kTabTimeout{30000};

// One per process, created empty at start and lent to the capture commands. Copies share the
// same slot, lock and flag; each capture takes a copy into its blocking work.
struct CaptureSession {
  struct Slot {
    // The only lock of the capture feature. Held for a whole capture in the sign-in browser or on
    // the saved profile, and while the sign-in browser is opened or the session cleared.
    std::mutex mutex;
    std::shared_ptr<devtools::Browser> browser;  // the visible sign-in browser, when held
  };
  std::shared_ptr<Slot> browser = std::make_shared<Slot>();
  // True while a sign-in browser launched by this process is held; written only under the lock.
  std::shared_ptr<std::atomic<bool>> signin_open = std::make_shared<std::atomic<bool>>(false);
};

// `app_local_data` is the application's local-data directory (dirs::app_local_data_dir()); absent
// when it cannot be resolved.
using LocalDataDir = std::optional<std::filesystem::path>;

Result<std::filesystem::path> capture_profile_path(const LocalDataDir& app_local_data);
Result<std::filesystem::path> capture_profile_dir(const LocalDataDir& app_local_data);  // also creates it

// True when a running process holds the profile open (its "SingletonLock" names a live pid).
bool profile_locked(const std::filesystem::path& profile_dir);

// A started headless browser with its prepared tab.
struct OpenPage {
  std::shared_ptr<devtools::Browser> browser;
  std::shared_ptr<devtools::Tab> tab;
};
Result<OpenPage> open_page(const CaptureSpec& spec, std::uint32_t height,
                           const std::optional<std::filesystem::path>& profile_dir);
Status prepare_tab(devtools::Tab& tab, const CaptureSpec& spec);
void set_viewport(devtools::Tab& tab, std::uint32_t width, std::uint32_t height);

// The blocking captures: choose and prepare the tab, run the step, end what was started.
Result<CaptureResult> capture_blocking(CaptureSession session, const std::filesystem::path& profile_dir,
                                       const CaptureSpec& spec);
Result<VectorResult> capture_pdf_blocking(CaptureSession session, const std::filesystem::path& profile_dir,
                                          const CaptureSpec& spec);

// What the page commands run (on the blocking pool): make sure the profile directory exists, then
// capture. A failure that escapes the capture ends as "capture task panicked: …".
Result<CaptureResult> capture_page(const LocalDataDir& app_local_data, const CaptureSession& session, CaptureSpec spec);
Result<VectorResult> capture_page_pdf(const LocalDataDir& app_local_data, const CaptureSession& session,
                                      CaptureSpec spec);

// Whether the page asks for http or https (byte comparison, lower case only).
bool is_http_url(std::string_view url);

}  // namespace tovik::capture
