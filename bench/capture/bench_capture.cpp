// Screenshot of a page served on 127.0.0.1: a cold capture (browser started and ended per capture,
// as every capture outside the sign-in browser runs) and a capture in a kept browser (new tab per
// capture, as in the sign-in browser), each against `chromium --headless --screenshot` of the same
// page at the same size, measured in the same run.
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "capture/session.hpp"
#include "capture/steps.hpp"
#include "local_server.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovik;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

test_support::Response page(const test_support::Request&) {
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

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Image> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, bytes.data(), bytes.size())) return std::nullopt;
  p.format = PNG_FORMAT_RGBA;
  Image img;
  img.rgba.resize(PNG_IMAGE_SIZE(p));
  if (!png_image_finish_read(&p, nullptr, img.rgba.data(), 0, nullptr)) return std::nullopt;
  img.width = p.width;
  img.height = p.height;
  return img;
}

std::optional<Image> decode_base64_png(const std::string& data) {
  auto bytes = base64::decode(data);
  return bytes ? decode_png(*bytes) : std::nullopt;
}

// Empty when the two pictures are the same size and every pixel is equal; else what differs.
std::string difference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) {
    return std::to_string(a.width) + " x " + std::to_string(a.height) + " against " + std::to_string(b.width) +
           " x " + std::to_string(b.height);
  }
  std::size_t pixels = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    if (std::memcmp(&a.rgba[i], &b.rgba[i], 4) != 0) ++pixels;
  }
  return pixels == 0 ? std::string() : std::to_string(pixels) + " pixels differ";
}

// The served page, not a blank or error page: cards (#eef) on white, with dark text on them.
bool shows_page(const Image& img) {
  std::size_t card = 0, ink = 0;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    const std::uint8_t* p = &img.rgba[i];
    if (p[0] == 0xee && p[1] == 0xee && p[2] == 0xff) ++card;
    if (p[0] < 96 && p[1] < 96 && p[2] < 96) ++ink;
  }
  return card > img.rgba.size() / 4 / 4 && ink > 1000;
}

// The picture every capture must give: the reference's, checked once to be the page at its size.
bool check_picture(const char* who, const std::optional<Image>& got, const Image& want) {
  if (!got) {
    std::fprintf(stderr, "%s: the picture does not decode as PNG\n", who);
    return false;
  }
  if (const std::string d = difference(*got, want); !d.empty()) {
    std::fprintf(stderr, "%s: another picture than the reference's: %s\n", who, d.c_str());
    return false;
  }
  return true;
}

// One `chromium --headless --screenshot` run with the flags our driver's headless launch uses.
bool reference_run(const fs::path& browser, const fs::path& base, const std::string& url, double& ms,
                   std::optional<Image>& picture) {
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
  if (ok) {
    std::ifstream in(out, std::ios::binary);
    picture = decode_png(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }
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
  test_support::LocalServer server(page);
  const std::string url = server.url("/");

  capture::CaptureSpec spec;
  spec.url = url;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.wait_ms = 0;  // the reference waits for nothing beyond the load either
  const capture::LocalDataDir app = base / "app";
  capture::CaptureSession session;

  std::printf("browser: %s, page %s, %u x %u, %d runs each (median, after one discarded run)\n",
              browser->c_str(), url.c_str(), kWidth, kHeight, runs);

  // The reference's first picture is the one every run of every side must give again, pixel for
  // pixel; it must show the page (not a blank or error page) at the asked size.
  std::optional<Image> want;
  std::vector<double> ref, cold, warm;
  for (int i = 0; i <= runs; ++i) {
    double ms = 0;
    std::optional<Image> picture;
    if (!reference_run(*browser, base, url, ms, picture)) return 1;
    if (!want) {
      if (!picture || picture->width != kWidth || picture->height != kHeight || !shows_page(*picture)) {
        std::fprintf(stderr, "the reference's picture is not the page at %u x %u\n", kWidth, kHeight);
        return 1;
      }
      want = std::move(picture);
    } else if (!check_picture("reference", picture, *want)) {
      return 1;
    }
    if (i > 0) ref.push_back(ms);

    const auto t = Clock::now();
    auto r = capture::capture_page(app, session, spec);
    const double cold_ms = ms_since(t);
    if (!r) {
      std::fprintf(stderr, "cold capture failed: %s\n", r.error().c_str());
      return 1;
    }
    if (!check_picture("cold capture", decode_base64_png(r->data), *want)) return 1;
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
    // The steps the sign-in browser's capture takes, in its order.
    (*tab)->set_timeout(capture::kTabTimeout);
    capture::set_viewport(**tab, spec.width, spec.effective_height());
    if (auto ok = capture::prepare_tab(**tab, spec); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    (void)(*tab)->bring_to_front();
    auto r = capture::screenshot_step(spec, **tab);
    (void)(*tab)->close();
    const double warm_ms = ms_since(t);
    if (!r) {
      std::fprintf(stderr, "warm capture failed: %s\n", r.error().c_str());
      return 1;
    }
    if (!check_picture("kept browser capture", decode_base64_png(r->data), *want)) return 1;
    if (i > 0) warm.push_back(warm_ms);
  }
  kept->reset();

  const double mref = median(ref), mcold = median(cold), mwarm = median(warm);
  std::printf("every run of each side gave the same %u x %u picture, pixel for pixel\n", kWidth, kHeight);
  std::printf("chromium --headless --screenshot: %8.1f ms\n", mref);
  std::printf("capture, cold browser:            %8.1f ms  (ratio %.2f; goal <= 1)\n", mcold, mcold / mref);
  std::printf("capture, kept browser:            %8.1f ms  (ratio %.2f)\n", mwarm, mwarm / mref);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
