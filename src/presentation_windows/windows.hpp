#pragma once
// The windows of the desktop modes: the configured windows (the main window) and the private
// presentation window that the main page opens with window.open("about:blank") for a speaker's
// controls. The main page fills and drives the popup through the handle window.open returns; the
// native side only admits it, labels it, keeps it on "about:blank" and lets it close and focus
// itself through two fixed addresses.
//
// Its scripts: WebKit gives a related web view its opener's content manager, so the web-view layer
// adds the popup's initialization scripts to that shared manager, each guarded to run only in a
// document that has an opener (the main page has none), and removes them when the popup goes.
// Messages from the popup are told apart from the opener's by that same fact.
#include <string_view>
#include <vector>

#include "context/config.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app.hpp"

namespace tovik::presentation_windows {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPresentationLabel = "presentation-controls";
inline constexpr std::string_view kPresentationTitle = "Presentation";
inline constexpr double kPresentationMinWidth = 360;
inline constexpr double kPresentationMinHeight = 480;
inline constexpr std::string_view kCloseUrl = "tovik-presentation://close";
inline constexpr std::string_view kFocusUrl = "tovik-presentation://focus";

// Runs first in the presentation window's documents: close() and focus() become navigations to
// the two addresses above, which the window's navigation handler carries out.
inline constexpr std::string_view kCloseFocusScript =
    "window.close = () => { location.href = 'tovik-presentation://close'; }; window.focus = () => { location.href = "
    "'tovik-presentation://focus'; };";
// Runs second: the popup shares its opener's web-view configuration, so a command fetched through
// the "ipc:" scheme could pass for the opener's; refusing such fetches sends the page bridge to the
// popup's own message channel, where every command carries the popup's label. Routing, not a wall.
extern const std::string_view kFetchGuardScript;

// Creates every configured window whose `create` is true, in order, each with the new-window handler
// that admits the presentation window and the window-event handler that takes it down with its
// opener. The first error ends the build; windows made before it stay.
Status build(webview::App& app, const std::vector<context::WindowConfig>& windows);

// What a configured window becomes (without its handlers).
webview::WindowOptions window_options(const context::WindowConfig& config);

// The new-window handler of a configured window: the presentation window's options for an exact
// "about:blank" while none exists, otherwise nothing (refused).
std::optional<webview::WindowOptions> on_new_window(webview::App& app, const webview::NewWindowRequest& request);

// The presentation window's navigation rule: "about:blank" is allowed; the close and focus addresses
// act on the window and are refused like every other address.
bool presentation_navigation(webview::App& app, std::string_view url);

}  // namespace tovik::presentation_windows
