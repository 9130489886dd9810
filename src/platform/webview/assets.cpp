// Serving of the built-in assets: path preparation and content types. No GTK here.
#include <utility>

#include "platform/core/mime.hpp"
#include "platform/core/text.hpp"
#include "platform/webview/app.hpp"

namespace tovik::webview {

std::optional<ServedAsset> serve_asset(std::string_view request_path, const AssetLookup& lookup) {
  if (!lookup) return std::nullopt;
  for (std::string key : text::asset_key_candidates(request_path)) {
    if (auto bytes = lookup(key)) {
      std::string type = mime::content_type(key, *bytes);
      return ServedAsset{std::move(key), std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace tovik::webview
