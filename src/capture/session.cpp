#include "capture/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "capture/steps.hpp"
#include "platform/core/os_error.hpp"
#include "platform/core/process.hpp"
#include "platform/core/text.hpp"
#include "platform/core/unicode.hpp"

namespace tovik::capture {
namespace {

namespace fs = std::filesystem;
using devtools::json;

constexpr std::string_view kOnlyHttp = "Only http(s) URLs can be captured.";
constexpr std::string_view kProfileInUse =
    "The saved sign-in is in use by an open browser window. Close the sign-in window, then capture again.";

// The largest process id the kernel hands out.
std::uint64_t pid_max() {
  std::uint64_t value = 0;
  if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1) value = v;
    std::fclose(f);
  }
  return value > 0 ? value : 4194304;  // the kernel's own limit when the file cannot be read
}

bool marker_present(const fs::path& profile_dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(profile_dir / kSignedInMarker, ec));
}

template <class R>
using Step = Result<R> (*)(const CaptureSpec&, devtools::Tab&);

template <class R>
Result<R> run_capture(CaptureSession session, const fs::path& profile_dir, const CaptureSpec& spec, Step<R> step) {
  const std::uint32_t height = spec.effective_height();
  if (!is_http_url(spec.url)) return err(std::string(kOnlyHttp));

  std::unique_lock lock(session.browser->mutex);
  if (session.browser->browser) {
    auto tab = session.browser->browser->new_tab();
    if (tab) {
      devtools::Tab& t = **tab;
      t.set_timeout(kTabTimeout);
      set_viewport(t, spec.width, height);
      Result<R> outcome = err("");
      if (auto prepared = prepare_tab(t, spec); !prepared) {
        outcome = std::move(prepared).take_error();
      } else {
        (void)t.bring_to_front();
        outcome = step(spec, t);
      }
      (void)t.close();
      return outcome;
    }
    // The user closed the sign-in window (or the browser died): forget it and go on without it.
    session.browser->browser.reset();
    session.signin_open->store(false);
  }

  if (!marker_present(profile_dir)) {
    lock.unlock();
    auto page = open_page(spec, height, std::nullopt);
    if (!page) return std::move(page).take_error();
    return step(spec, *page->tab);  // the page (tab and browser) ends here
  }

  // Signed in: one capture at a time on the saved profile, and never while another browser has it.
  if (profile_locked(profile_dir)) return err(std::string(kProfileInUse));
  Result<R> outcome = err("");
  {
    auto page = open_page(spec, height, profile_dir);
    if (!page) return std::move(page).take_error();
    outcome = step(spec, *page->tab);
  }  // the browser has ended before the lock is released
  return outcome;
}

template <class R>
Result<R> capture_with_profile_dir(const LocalDataDir& app_local_data, const CaptureSession& session,
                                   const CaptureSpec& spec, Step<R> step) {
  auto dir = capture_profile_dir(app_local_data);
  if (!dir) return std::move(dir).take_error();
  try {
    return run_capture<R>(session, *dir, spec, step);
  } catch (const std::exception& e) {
    return err(std::string("capture task panicked: ") + e.what());
  } catch (...) {
    return err("capture task panicked: unknown failure");
  }
}

}  // namespace

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

Result<fs::path> capture_profile_path(const LocalDataDir& app_local_data) {
  if (!app_local_data) return err("resolve app data dir: neither XDG_DATA_HOME nor HOME is set");
  return *app_local_data / kProfileDirName;
}

Result<fs::path> capture_profile_dir(const LocalDataDir& app_local_data) {
  auto path = capture_profile_path(app_local_data);
  if (!path) return path;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return err("create capture profile dir: " + os_error_text(ec));
  // A browser profile holds cookies: private to the user, as Chromium makes the ones it creates.
  if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) return err("create capture profile dir: " + os_error_text(errno));
  if (!fs::is_directory(*path, ec)) return err("create capture profile dir: " + os_error_text(ENOTDIR));
  return path;
}

bool profile_locked(const fs::path& profile_dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(profile_dir / "SingletonLock", ec);
  if (ec) return false;
  const std::string text = target.string();
  if (!text::is_valid_utf8(text)) return false;
  const auto dash = text.rfind('-');
  std::string_view digits = dash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(dash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid > 4294967295u) return false;
  }
  // Pid 0 and values beyond the largest pid make `kill -0` answer for other processes (the caller's
  // group, or every process), not for the browser: they hold nothing.
  if (pid == 0 || pid > pid_max()) return false;
  process::Options o;
  o.argv = {"kill", "-0", std::to_string(pid)};
  o.in = process::Stdio::Null;
  o.out = process::Stdio::Null;
  o.err = process::Stdio::Null;
  auto child = process::spawn(o);
  if (!child) return false;
  auto status = process::wait(child->pid);
  return status && status->success();
}

void set_viewport(devtools::Tab& tab, std::uint32_t width, std::uint32_t height) {
  devtools::ordered_json params = {
      {"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}, {"dontSetVisibleSize", true}};
  (void)tab.call("Emulation.setDeviceMetricsOverride", params);
  // The visible browser draws scroll bars, which would take their width from the page's layout
  // (a page one pixel wide would have none); the headless one hides them, and so does this tab.
  (void)tab.call("Emulation.setScrollbarsHidden", devtools::ordered_json{{"hidden", true}});
}

Status prepare_tab(devtools::Tab& tab, const CaptureSpec& spec) {
  if (auto nav = tab.navigate(spec.url); !nav) return err("navigate: " + nav.error());
  if (auto load = tab.wait_until_navigated(); !load) return err("load: " + load.error());
  if (spec.css) {
    const std::string_view css = unicode::trim_white_space(*spec.css);
    if (!css.empty()) {
      const std::string literal = json(std::string(css)).dump(-1, ' ', false, json::error_handler_t::replace);
      (void)tab.evaluate(
          "(function(){var s=document.createElement('style');s.setAttribute('data-tovik-userstyle','');s.textContent=" +
          literal + ";(document.head||document.documentElement).appendChild(s);})();");
    }
  }
  return {};
}

Result<OpenPage> open_page(const CaptureSpec& spec, std::uint32_t height, const std::optional<fs::path>& profile_dir) {
  if (!is_http_url(spec.url)) return err(std::string(kOnlyHttp));
  devtools::LaunchOptions options;
  // A zero width is captured one pixel wide, as the steps do.
  options.window_size = std::make_pair(spec.width == 0 ? 1u : spec.width, height);
  options.user_data_dir = profile_dir;
  if (auto ok = devtools::check_launch_options(options); !ok) return err("launch options: " + ok.error());
  auto browser = devtools::launch(options);
  if (!browser) return err("launch chrome: " + browser.error());
  auto tab = (*browser)->new_tab();
  if (!tab) return err("new tab: " + tab.error());
  (*tab)->set_timeout(kTabTimeout);
  if (auto prepared = prepare_tab(**tab, spec); !prepared) return std::move(prepared).take_error();
  return OpenPage{std::move(*browser), std::move(*tab)};
}

Result<CaptureResult> capture_blocking(CaptureSession session, const fs::path& profile_dir, const CaptureSpec& spec) {
  return run_capture<CaptureResult>(std::move(session), profile_dir, spec, screenshot_step);
}

Result<VectorResult> capture_pdf_blocking(CaptureSession session, const fs::path& profile_dir, const CaptureSpec& spec) {
  return run_capture<VectorResult>(std::move(session), profile_dir, spec, pdf_step);
}

Result<CaptureResult> capture_page(const LocalDataDir& app_local_data, const CaptureSession& session,
                                   CaptureSpec spec) {
  return capture_with_profile_dir<CaptureResult>(app_local_data, session, spec, screenshot_step);
}

Result<VectorResult> capture_page_pdf(const LocalDataDir& app_local_data, const CaptureSession& session,
                                      CaptureSpec spec) {
  return capture_with_profile_dir<VectorResult>(app_local_data, session, spec, pdf_step);
}

}  // namespace tovik::capture
