#pragma once
// Runs a web-view application's loop in a test with a limit: a page that never reports back ends
// the loop with status 2 instead of hanging the test.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/webview/app.hpp"

inline int run_app_with_limit(tovik::webview::App& app, std::chrono::seconds limit) {
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) app.exit(2);
  });
  const int status = app.run();
  finished = true;
  watchdog.join();
  return status;
}
