// Screenshot of a page served on 127.0.0.1: a cold capture (browser started and ended per capture,
// as every capture outside the sign-in browser runs) and a capture in a kept browser (new tab per
// capture, as in the sign-in browser), each against `chromium --headless --screenshot` of the same
// page at the same size, measured in the same run.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/session.hpp"
#include "capture/steps.hpp"
#include "local_server.hpp"
#include "platform/core/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovik;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

testing::Response page(const testing::Request&) {
  std::string body = "<!doctype html><html><head><title>Bench</title><style>body{font:16px sans-serif;margin:0}"
                     ".card{margin:24px;padding:16px;border-radius:8px;background:#eef}</style></head><body>";
  for (int i = 0; i < 40; ++i)
    body += "<div class='card'><h2>Card " + std::to_string(i) + "</h2><p>Some text to lay out and paint.</p></div>";
  body += "</body></html>";
  return {200, "text/html; charset=utf-8", body, {}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

fs::path fresh_dir(const fs::path& base, const char* name) {
  std::string tmpl = (base / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// One `chromium --headless --screenshot` run with the flags our driver's headless launch uses.
bool reference_run(const fs::path& browser, const fs::path& base, const std::string& url, double& ms) {
  const fs::path profile = fresh_dir(base, "ref-profile");
  const fs::path out = profile / "shot.png";
  process::Options o;
  o.argv = {browser.string(), "--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile.string(),
            "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight),
            "--screenshot=" + out.string()};
  if (::geteuid() == 0) o.argv.push_back("--no-sandbox");
  o.argv.push_back(url);
  o.new_process_group = true;
  o.in = process::Stdio::Null;
  const auto t = Clock::now();
  auto r = process::run(o, std::chrono::seconds(60));
  ms = ms_since(t);
  const bool ok = r && r->status.success() && fs::exists(out) && fs::file_size(out) > 0;
  if (!ok) std::fprintf(stderr, "reference run failed%s\n", r ? "" : (": " + r.error()).c_str());
  std::error_code ec;
  fs::remove_all(profile, ec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto browser = devtools::find_browser();
  if (!browser) {
    std::fprintf(stderr, "no browser: %s\n", browser.error().c_str());
    return 1;
  }
  const fs::path base = fresh_dir(fs::temp_directory_path(), "tovik-bench-capture");
  testing::LocalServer server(page);
  const std::string url = server.url("/");

  capture::CaptureSpec spec;
  spec.url = url;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.wait_ms = 0;  // the reference waits for nothing beyond the load either
  const capture::AppDir app = base / "app";
  capture::CaptureSession session;

  std::printf("browser: %s, page %s, %u x %u, %d runs each (median, after one discarded run)\n",
              browser->c_str(), url.c_str(), kWidth, kHeight, runs);

  std::vector<double> ref, cold, warm;
  for (int i = 0; i <= runs; ++i) {
    double ms = 0;
    if (!reference_run(*browser, base, url, ms)) return 1;
    if (i > 0) ref.push_back(ms);

    const auto t = Clock::now();
    auto r = capture::capture_page(app, session, spec);
    const double cold_ms = ms_since(t);
    if (!r) {
      std::fprintf(stderr, "cold capture failed: %s\n", r.error().c_str());
      return 1;
    }
    if (i > 0) cold.push_back(cold_ms);
  }

  devtools::LaunchOptions options;
  options.window_size = std::make_pair(kWidth, kHeight);
  auto kept = devtools::launch(options);
  if (!kept) {
    std::fprintf(stderr, "launch: %s\n", kept.error().c_str());
    return 1;
  }
  for (int i = 0; i <= runs; ++i) {
    const auto t = Clock::now();
    auto tab = (*kept)->new_tab();
    if (!tab) {
      std::fprintf(stderr, "new tab: %s\n", tab.error().c_str());
      return 1;
    }
    (*tab)->set_timeout(capture::kTabTimeout);
    if (auto ok = capture::prepare_tab(**tab, spec); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    auto r = capture::screenshot_step(spec, **tab);
    (void)(*tab)->close();
    const double warm_ms = ms_since(t);
    if (!r) {
      std::fprintf(stderr, "warm capture failed: %s\n", r.error().c_str());
      return 1;
    }
    if (i > 0) warm.push_back(warm_ms);
  }
  kept->reset();

  const double mref = median(ref), mcold = median(cold), mwarm = median(warm);
  std::printf("chromium --headless --screenshot: %8.1f ms\n", mref);
  std::printf("capture, cold browser:            %8.1f ms  (ratio %.2f; goal <= 1)\n", mcold, mcold / mref);
  std::printf("capture, kept browser:            %8.1f ms  (ratio %.2f)\n", mwarm, mwarm / mref);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
