#pragma once
#include <string>
#include <string_view>

namespace tovik::webview {
// The page global's script with this run's bridge secret (a random token that keeps other frames' code
// from posting to the message channel). `trace` stamps every call with the page's clock (TOVIK_TRACE).
std::string make_bridge_script(std::string_view bridge_secret, bool trace = false);
}  // namespace tovik::webview
