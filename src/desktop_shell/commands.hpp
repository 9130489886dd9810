#pragma once
// The command table of the main window in the desktop modes: every page command whose handler is
// in this build, with the shared state each one is lent. A command whose handler is not built is
// left out, so the bridge answers it as unknown.
#include <functional>
#include <memory>

#include "capture/session.hpp"
#include "desktop_integration/events.hpp"
#include "desktop_integration/exports/recent_exports.hpp"
#include "desktop_integration/hotfolder/hot_folder.hpp"
#include "menu/menu_data.hpp"
#include "nearby/nearby.hpp"
#include "oauth/oauth.hpp"
#include "presentation_windows/router.hpp"

namespace tovik::desktop_shell {

// The shared state objects, created empty at start and lent to the handlers for the whole process.
struct SharedState {
  std::shared_ptr<desktop_integration::DesktopEvents> events = std::make_shared<desktop_integration::DesktopEvents>();
  desktop_integration::HotFolder hot;
  desktop_integration::RecentExports exports;
  capture::CaptureSession session;
  oauth::OauthListeners state;
  // Nearby devices keep one process-wide state (its listener threads outlive any owner); lent here.
  nearby::Nearby* nearby = &nearby::state();
};

// Installs the menu bar for a description (menu::set_menu_data on the application).
using MenuInstaller = std::function<Status(const menu::MenuData&)>;

// `state` must outlive the table (it lives until the process ends).
presentation_windows::CommandTable desktop_commands(SharedState& state, MenuInstaller install_menu);

}  // namespace tovik::desktop_shell
