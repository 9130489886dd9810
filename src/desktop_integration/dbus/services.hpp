#pragma once
// The program's session-bus services on a private connection of their own: the search provider
// (GNOME Shell and KRunner) under "app.tovik.Desktop.SearchProvider" and the desktop interface
// under "org.tovik.Desktop1".
#include "desktop_integration/app.hpp"

namespace tovik::desktop_integration::dbus {

inline constexpr const char* kSearchProviderName = "app.tovik.Desktop.SearchProvider";
inline constexpr const char* kSearchProviderPath = "/app/tovik/Desktop/SearchProvider";
inline constexpr const char* kDesktopName = "org.tovik.Desktop1";
inline constexpr const char* kDesktopPath = "/org/tovik/Desktop1";

// Loads the tool index on the calling thread (the UI thread), hands the bus work to `app.spawn`
// and returns at once. Failures cost only the services concerned and are written as one
// "[desktop] …" line on standard error. Every incoming call runs as its own task on `app.spawn`.
void serve(App app);

}  // namespace tovik::desktop_integration::dbus
