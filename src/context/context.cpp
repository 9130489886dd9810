/*
 * Assembles the context with the constant configuration first, then the asset table. A table
 * failure returns before the package information and authority are built. The default icon views
 * the table's pixels and copies none.
 */
#include "context/context.hpp"

namespace tovik::context {

Result<AppContext> build_context(std::span<const std::uint8_t> asset_blob) {
  Config config = build_config();
  auto assets = Assets::from_blob(asset_blob);
  if (!assets) return std::move(assets).take_error();
  PackageInfo package = build_package_info();
  CommandAuthorityData authority = build_command_authority();
  const Icon icon{assets->icon_width(), assets->icon_height(), assets->icon_rgba()};
  return AppContext(std::move(config), std::move(package), icon, std::move(authority), *assets);
}

Result<AppContext> build_context() {
  return build_context(Assets::builtin_blob());
}

}  // namespace tovik::context
