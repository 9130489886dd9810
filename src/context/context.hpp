#pragma once
// The application context: built once per run on the context thread (lib/context_thread.hpp) and
// moved, never copied, into the chosen run mode. After that only the run modes change it, and only
// the list of configured windows.
#include <cstdint>
#include <optional>
#include <span>

#include "context/assets.hpp"
#include "context/command_authority.hpp"
#include "context/config.hpp"
#include "platform/core/result.hpp"

namespace tovik::context {

// Pixels stay in the executable's read-only data.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, alpha not premultiplied
};

class AppContext {
 public:
  AppContext(Config config, PackageInfo package, Icon default_window_icon, CommandAuthorityData authority,
             Assets assets)
      : config(std::move(config)),
        package(std::move(package)),
        default_window_icon(default_window_icon),
        command_authority(std::move(authority)),
        assets(assets) {}
  AppContext(AppContext&&) = default;
  AppContext& operator=(AppContext&&) = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  Config config;
  PackageInfo package;
  std::optional<Icon> app_icon;  // none
  Icon default_window_icon;
  std::optional<Icon> tray_icon;  // none: the tray sets its own icon
  CommandAuthorityData command_authority;
  Assets assets;
  // No extension scripts: the optional global script object is not injected.
};

// The context thread's body: configuration, asset interface, package information, command
// authority, then the record. Copies and decompresses no asset. Fails when the asset table is not
// one this build can read; throws only on a defect of the constant configuration.
Result<AppContext> build_context(std::span<const std::uint8_t> asset_blob);
// The same over the table built into this executable.
Result<AppContext> build_context();

}  // namespace tovik::context
