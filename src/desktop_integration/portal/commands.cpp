/*
 * Unpacks each portal command's arguments from the call and forwards them to the portal functions,
 * turning their results into wire values. Arguments are read in order, and the first one missing
 * or of the wrong type returns its error; later ones are not examined.
 */
#include "desktop_integration/portal/commands.hpp"

#include "desktop_integration/portal/portals.hpp"

namespace tovik::desktop_integration {

Result<wire::ordered_json> desktop_set_wallpaper_command(const wire::Call& call) {
  auto path = call.arg<std::string>("path", wire::as_string);
  if (!path) return std::move(path).take_error();
  auto target = call.arg<std::string>("target", wire::as_string);
  if (!target) return std::move(target).take_error();
  auto done = desktop_set_wallpaper(*path, *target);
  if (!done) return std::move(done).take_error();
  // Success carries no value, so the page receives null.
  return wire::ordered_json(nullptr);
}

Result<wire::ordered_json> desktop_set_wallpaper_bytes_command(
    const wire::Call& call, const std::optional<std::filesystem::path>& app_cache_dir) {
  auto bytes = call.arg<std::vector<std::uint8_t>>("bytes", wire::as_bytes);
  if (!bytes) return std::move(bytes).take_error();
  auto ext = call.arg<std::string>("ext", wire::as_string);
  if (!ext) return std::move(ext).take_error();
  auto target = call.arg<std::string>("target", wire::as_string);
  if (!target) return std::move(target).take_error();
  auto done = desktop_set_wallpaper_bytes(app_cache_dir, *bytes, *ext, *target);
  if (!done) return std::move(done).take_error();
  return wire::ordered_json(nullptr);
}

Result<wire::ordered_json> desktop_pick_color_command(const wire::Call&) {
  auto colour = desktop_pick_color();
  if (!colour) return std::move(colour).take_error();
  return wire::ordered_json(*colour);
}

Result<wire::ordered_json> desktop_read_accent_command(const wire::Call&) {
  auto accent = desktop_read_accent();
  // A desktop that cannot tell the accent gives null rather than an error.
  if (!accent) return wire::ordered_json(nullptr);
  return wire::ordered_json(*accent);
}

}  // namespace tovik::desktop_integration
