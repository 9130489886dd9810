// Serving of the built-in assets: path preparation and content types. No GTK here.
#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/core/text.hpp"
#include "platform/webview/app.hpp"

namespace tovik::webview {
namespace {


struct Type {
  const char* ext;
  const char* mime;
};
constexpr Type kTypes[] = {
    {"html", "text/html"}, {"htm", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
    {"cjs", "text/javascript"}, {"css", "text/css"}, {"json", "application/json"},
    {"webmanifest", "application/manifest+json"}, {"map", "application/json"}, {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
    {"gif", "image/gif"}, {"webp", "image/webp"}, {"avif", "image/avif"}, {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
    {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"}, {"m4a", "audio/mp4"},
    {"flac", "audio/flac"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"ogv", "video/ogg"},
    {"txt", "text/plain"}, {"md", "text/markdown"}, {"csv", "text/csv"}, {"xml", "application/xml"},
    {"pdf", "application/pdf"}, {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},
    {"onnx", "application/octet-stream"}, {"bin", "application/octet-stream"},
};

}  // namespace

std::string content_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& t : kTypes) {
    if (ext == t.ext) {
      std::string mime = t.mime;
      if (mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml" ||
          mime == "application/manifest+json" || mime == "application/xml") {
        mime += ";charset=utf-8";
      }
      return mime;
    }
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::string_view request_path, const AssetLookup& lookup) {
  if (!lookup) return std::nullopt;
  for (std::string key : text::asset_key_candidates(request_path)) {
    if (auto bytes = lookup(key)) {
      std::string type = content_type_for(key);
      return ServedAsset{std::move(key), std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace tovik::webview
