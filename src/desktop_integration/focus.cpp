/*
 * Creates the tray on demand and routes its menu clicks. focus_main lets one caller at a time run
 * setup_tray, through run_on_ui when the App has it, then asks present_main to show the main
 * window. The clipboard lenses read the clipboard, turn its text into a page route with lens_route
 * and queue it as a navigate event before focusing.
 */
#include "desktop_integration/focus.hpp"

#include <cstdio>
#include <exception>

#include "platform/core/text.hpp"
#include "platform/core/unicode.hpp"
#include "platform/webview/tray.hpp"

namespace tovik::desktop_integration {

std::atomic<bool> TRAY_READY{false};

namespace {

constexpr std::size_t kQrTextLimit = 2000;  // code points of clipboard text put into the QR route

// Accepts "#" plus 3, 4, 6 or 8 hex digits; the length is checked first, so front() is never read
// on an empty string.
bool is_colour(std::string_view s) {
  if (s.size() != 4 && s.size() != 5 && s.size() != 7 && s.size() != 9) return false;
  if (s.front() != '#') return false;
  for (const char c : s.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// One fwrite of the line and its newline, then a flush, so the line appears whole at once.
void write_line(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string urlencode(std::string_view text) { return text::percent_encode(text); }

std::optional<std::string> lens_route(std::string_view id, std::string_view clipboard) {
  const std::string_view trimmed = unicode::trim_white_space(clipboard);
  if (id == "lens-qr") {
    if (trimmed.empty()) return std::nullopt;
    // Example: a clipboard of "  hello " becomes "#/tool/qr-code?url=hello"; longer text is cut to
    // its first 2000 code points before encoding.
    return "#/tool/qr-code?url=" + urlencode(unicode::first_code_points(trimmed, kQrTextLimit));
  }
  if (id == "lens-color") return is_colour(trimmed) ? "#/lab?c=" + urlencode(trimmed) : std::string("#/lab");
  return std::nullopt;
}

Result<std::string> desktop_clipboard_read() { return webview::tray::clipboard_text(); }

void handle_tray_menu(const App& app, std::string_view id) {
  if (id == "lens-qr" || id == "lens-color") {
    auto text = desktop_clipboard_read();  // a failure reads as an empty clipboard
    // The route is queued before focusing, so the page finds it on its next poll; without an
    // events queue the lens only focuses the window.
    if (auto route = lens_route(id, text ? *text : std::string()); route && app.events) {
      app.events->push(kNavigate, std::move(*route));
    }
    focus_main(app);
  } else if (id == "open") {
    focus_main(app);
  } else if (id == "quit") {
    if (app.quit) app.quit();
  }
}

std::optional<TraySetupError> setup_tray(const App& app) {
  webview::tray::Spec spec;
  spec.id = "tovik-tray";
  spec.tooltip = "Tovik";
  spec.items = {{"lens-qr", "QR code from clipboard"},
                {"lens-color", "Colour Lab from clipboard"},
                {"open", "Open Tovik"},
                {"quit", "Quit"}};
  std::optional<Icon> icon = app.default_icon ? app.default_icon() : std::nullopt;
  if (!icon) return TraySetupError{false, "window not found"};
  spec.rgba = std::move(icon->rgba);
  spec.width = icon->width;
  spec.height = icon->height;
  spec.libraries = app.indicator_libraries;
  // The handler holds its own copy of app, since the tray outlives this call.
  spec.on_click = [app](const std::string& id) { handle_tray_menu(app, id); };
  if (auto failure = webview::tray::create(spec)) return TraySetupError{failure->library_missing, failure->message};
  return std::nullopt;
}

void focus_main(const App& app) {
  bool expected = false;
  // Only the caller that turns false into true builds the tray; any other goes straight to
  // presenting the window.
  if (TRAY_READY.compare_exchange_strong(expected, true)) {
    std::optional<TraySetupError> failure;
    auto create = [&] {
      try {
        failure = setup_tray(app);
      } catch (const std::exception& e) {
        failure = TraySetupError{false, e.what()};
      } catch (...) {
        failure = TraySetupError{true, {}};
      }
    };
    if (app.run_on_ui) {
      // The host's run_on_ui returns only after create has run, so failure is set before it is
      // read below.
      app.run_on_ui(create);
    } else {
      create();
    }
    if (failure) {
      // Reset so that a later call tries again.
      TRAY_READY.store(false);
      write_line(failure->library_missing
                     ? std::string("[desktop] tray unavailable: the appindicator library could not be loaded")
                     : "[desktop] tray unavailable: " + failure->message);
    }
  }
  if (app.present_main) app.present_main();
}

}  // namespace tovik::desktop_integration
