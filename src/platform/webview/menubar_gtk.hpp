#pragma once
// Inside the web-view layer only: the GTK side of App::set_menu (menubar.cpp).
#include <gtk/gtk.h>

namespace tovik::webview {

class App;

// Gives `window` the application's menu bar at the top of `box` (now, and at every set_menu);
// the window leaves the list when it is destroyed.
void attach_menu_bar(App* app, GtkWindow* window, GtkBox* box);
// The App is going away: drop what set_menu kept for it.
void forget_menu_bar(const App* app);

}  // namespace tovik::webview
