/*
 * Sets the wallpaper, picks a colour from the screen and reads the accent colour through the XDG
 * desktop portals over D-Bus. Wallpaper bytes are first written to the app cache, then offered by
 * path through the same call as a file path. The wallpaper and colour-pick calls go through
 * portal::request, whose builder lambda receives the handle token for the request's options.
 * Colour results of both the pick and the accent read are formatted by colour_text. The accent
 * read calls the Settings interface directly and treats every failure as "absent".
 */
#include "desktop_integration/portal/portals.hpp"

#include <gio/gio.h>

#include <array>
#include <mutex>
#include <string_view>
#include <system_error>

#include "desktop_integration/exports/file_uri.hpp"
#include "desktop_integration/portal/colour.hpp"
#include "platform/core/fileio.hpp"
#include "platform/core/os_error.hpp"
#include "platform/core/text.hpp"
#include "platform/portal/portal_client.hpp"

namespace tovik::desktop_integration {
namespace fs = std::filesystem;

namespace {

constexpr const char* kWallpaper = "org.freedesktop.portal.Wallpaper";
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

constexpr std::array<std::string_view, 4> kWallpaperExtensions = {"png", "jpg", "jpeg", "webp"};

// One mutex per known extension, so calls with different extensions do not wait on each other; the
// only caller passes a normalized extension.
std::mutex& wallpaper_file_lock(std::string_view ext) {
  static std::array<std::mutex, kWallpaperExtensions.size()> locks;
  for (std::size_t i = 0; i < kWallpaperExtensions.size(); ++i) {
    if (kWallpaperExtensions[i] == ext) return locks[i];
  }
  return locks[0];
}

// The file is read by the desktop after the call: write it whole under a temporary name, then
// rename it into place, so nobody ever sees half an image.
Status write_cache_file(const fs::path& dir, const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(os_error_text(ec));
  // For example "wallpaper.png.part", in the same directory as the target, so the rename replaces
  // the target in one step.
  const fs::path temporary = dir / (file.filename().native() + ".part");
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A failed write removes the partial temporary file before reporting the error code as text.
  if (const int e = fileio::write_file(temporary.native(), content); e != 0) {
    fs::remove(temporary, ec);
    return err(os_error_text(e));
  }
  fs::rename(temporary, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return err(os_error_text(ec));
  }
  return {};
}

}  // namespace

std::string wallpaper_set_on(std::string_view target) {
  // The comparison is exact: "Both" gives "background".
  if (target == "both" || target == "lockscreen") return std::string(target);
  return "background";
}

std::string wallpaper_extension(std::string_view ext) {
  for (const auto known : kWallpaperExtensions) {
    if (known == ext) return std::string(known);
  }
  return "png";
}

Status desktop_set_wallpaper(const std::string& path, const std::string& target) {
  const std::string set_on = wallpaper_set_on(target);
  // set_on is worked out first; the empty check keeps front() from reading an empty string.
  if (path.empty() || path.front() != '/') return err("not an absolute file path: " + path);
  const std::string uri = file_uri(path);
  auto response = portal::request(kWallpaper, "SetWallpaperURI", [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "show-preview", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "set-on", g_variant_new_string(set_on.c_str()));
    return g_variant_new("(ssa{sv})", "", uri.c_str(), &options);
  });
  // Only a failure to make the request is an error; the response code is not examined.
  if (!response) return std::move(response).take_error();
  return {};
}

Status desktop_set_wallpaper_bytes(const std::optional<fs::path>& app_cache_dir,
                                   const std::vector<std::uint8_t>& bytes, const std::string& ext,
                                   const std::string& target) {
  const std::string extension = wallpaper_extension(ext);
  // The extension is normalized before this check: "JPG" becomes "png", so the file is
  // "wallpaper.png".
  if (!app_cache_dir) return err("unknown path");
  const fs::path file = *app_cache_dir / ("wallpaper." + extension);
  // Held across the write and the portal call, so it is released only after the portal has
  // answered.
  std::lock_guard serial(wallpaper_file_lock(extension));
  auto written = write_cache_file(*app_cache_dir, file, bytes);
  if (!written) return written;
  return desktop_set_wallpaper(text::utf8_lossy(file.native()), target);
}

Result<std::string> desktop_pick_color() {
  auto response = portal::request(kScreenshot, "PickColor", [](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_new("(sa{sv})", "", &options);
  });
  if (!response) return std::move(response).take_error();
  // Code 1 means cancelled; any other non-zero code is reported as an error too.
  if (response->code == 1) return err("Portal request was cancelled");
  if (response->code != 0) return err("Portal request didn't succeed with no information");
  portal::VariantPtr colour(
      g_variant_lookup_value(response->results.get(), "color", G_VARIANT_TYPE("(ddd)")));
  if (!colour) return err("the portal's response carries no colour of type (ddd)");
  double r = 0, g = 0, b = 0;
  // Components outside 0..1 are clamped later by colour_text.
  g_variant_get(colour.get(), "(ddd)", &r, &g, &b);
  return colour_text(r, g, b);
}

std::optional<std::string> desktop_read_accent() {
  auto bus = portal::connection();
  if (!bus) return std::nullopt;
  // Any presence other than Absent goes on to the call.
  if (portal::interface_presence(*bus, kSettings) == portal::Presence::Absent) return std::nullopt;
  // A timeout of G_MAXINT makes GLib wait without limit; any failure yields a null reply, with the
  // error discarded.
  GVariant* reply = g_dbus_connection_call_sync(
      *bus, portal::kDesktopName, portal::kDesktopPath, kSettings, "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "accent-color"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  // Takes ownership of the reply so it is released on every return below.
  portal::VariantPtr owned(reply);
  portal::VariantPtr value(g_variant_get_child_value(reply, 0));
  portal::VariantPtr content(g_variant_get_variant(value.get()));
  // Portals older than the Settings interface's ReadOne wrap the value once more.
  if (g_variant_is_of_type(content.get(), G_VARIANT_TYPE_VARIANT)) {
    content.reset(g_variant_get_variant(content.get()));
  }
  // Any tuple of three or more children is accepted; children past the third are ignored, and each
  // of the first three must be a double.
  if (!g_variant_is_container(content.get()) || !g_variant_type_is_tuple(g_variant_get_type(content.get())) ||
      g_variant_n_children(content.get()) < 3) {
    return std::nullopt;
  }
  double rgb[3];
  for (gsize i = 0; i < 3; ++i) {
    portal::VariantPtr field(g_variant_get_child_value(content.get(), i));
    if (!g_variant_is_of_type(field.get(), G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
    rgb[i] = g_variant_get_double(field.get());
  }
  return colour_text(rgb[0], rgb[1], rgb[2]);
}

}  // namespace tovik::desktop_integration
