#pragma once
// A stand-in browser for the capture tests: fake_browser.py beside this file.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/devtools/devtools.hpp"

namespace tovik::capture::test_support {

inline const std::filesystem::path kFakeBrowser =
    std::filesystem::path(TOVIK_SOURCE_DIR) / "tests/unit/capture/fake_browser.py";

inline std::shared_ptr<devtools::Browser> start_fake(bool headless = true) {
  devtools::LaunchOptions o;
  o.executable = kFakeBrowser;
  o.headless = headless;
  o.window_size = std::make_pair(1280u, 720u);
  auto b = devtools::launch(o);
  EXPECT_TRUE(b) << b.error();
  return b ? *b : nullptr;
}

// The messages the fake received since the last call, as parsed objects (keys in sent order).
inline std::vector<devtools::ordered_json> take_log(devtools::Tab& tab) {
  std::vector<devtools::ordered_json> out;
  auto r = tab.call("Fake.takeLog");
  EXPECT_TRUE(r) << r.error();
  if (r)
    for (const auto& line : (*r)["log"]) out.push_back(devtools::ordered_json::parse(line.get<std::string>()));
  return out;
}

inline std::vector<devtools::ordered_json> calls_of(const std::vector<devtools::ordered_json>& log,
                                                    std::string_view method) {
  std::vector<devtools::ordered_json> out;
  for (const auto& m : log)
    if (m["method"] == method) out.push_back(m["params"]);
  return out;
}

}  // namespace tovik::capture::test_support
