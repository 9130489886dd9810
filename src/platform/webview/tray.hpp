#pragma once
// The tray icon through an application-indicator library loaded at run time, and the desktop
// clipboard's text. Plain C++ on the outside; GTK stays inside this library's sources.
// Every function here runs on the UI thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::webview::tray {

struct MenuItem {
  std::string id, label;
};

struct Spec {
  std::string id;       // the indicator's id
  std::string tooltip;  // shown as the indicator's title
  std::vector<std::uint8_t> rgba;  // icon pixels, width * height * 4 bytes
  std::uint32_t width = 0, height = 0;
  std::vector<MenuItem> items;  // plain enabled text items, in order
  std::function<void(const std::string& id)> on_click;  // called on the UI thread
  std::vector<std::string> libraries;  // tried in order with dlopen; the first found is used
};

struct Failure {
  bool library_missing = false;  // none of the libraries could be loaded
  std::string message;
};

// Builds and shows the tray icon; it stays until the process ends.
std::optional<Failure> create(const Spec& spec);

// The clipboard's text, or why there is none.
Result<std::string> clipboard_text();

}  // namespace tovik::webview::tray
