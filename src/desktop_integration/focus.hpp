#pragma once
// Bringing the application forward, and the tray it creates on first use.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_integration/app.hpp"

namespace tovik::desktop_integration {

// Set by the call of focus_main that owns the tray's creation; back to false when it failed.
extern std::atomic<bool> TRAY_READY;

// Creates the tray on the first call (retrying after a failure, one "[desktop]" line per failed
// attempt), then shows and focuses the main window. Callable from any thread; never fails.
void focus_main(const App& app);

// Builds the tray icon and its menu on the UI thread and keeps it for the process's life.
// The error text says why not; `library_missing` when no indicator library could be loaded.
struct TraySetupError {
  bool library_missing = false;
  std::string message;
};
std::optional<TraySetupError> setup_tray(const App& app);

// The tray's menu handler (UI thread): acts on "lens-qr", "lens-color", "open" and "quit", ignores
// every other id, so it may also be handed the menu bar's clicks.
void handle_tray_menu(const App& app, std::string_view id);

// The route a clipboard lens queues for the clipboard's text (absent text counts as empty), or
// nothing. "lens-qr": "#/tool/qr-code?url=" + the first 2,000 characters; "lens-color":
// "#/lab?c=" + the colour, or "#/lab".
std::optional<std::string> lens_route(std::string_view id, std::string_view clipboard);

// The tray's clipboard reader: the clipboard's text, or the clipboard library's error text.
Result<std::string> desktop_clipboard_read();

// Percent-encoding of free text placed into page routes (A-Z a-z 0-9 - . _ ~ kept).
std::string urlencode(std::string_view text);

}  // namespace tovik::desktop_integration
