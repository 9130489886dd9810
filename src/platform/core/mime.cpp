/*
 * Picks a content type for an asset, first by the lower-cased extension of the last path segment
 * and then, when that finds nothing, by signature bytes at the start of the content. Both tables
 * are searched in order and the first match wins. Anything unmatched, including empty content,
 * gets application/octet-stream.
 */
#include "platform/core/mime.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tovik::mime {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr Pair kByExtension[] = {
    {"html", "text/html;charset=utf-8"},
    {"htm", "text/html;charset=utf-8"},
    {"js", "text/javascript;charset=utf-8"},
    {"mjs", "text/javascript;charset=utf-8"},
    {"cjs", "text/javascript;charset=utf-8"},
    {"css", "text/css;charset=utf-8"},
    {"json", "application/json;charset=utf-8"},
    {"map", "application/json;charset=utf-8"},
    {"webmanifest", "application/manifest+json;charset=utf-8"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml;charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"txt", "text/plain;charset=utf-8"},
    {"md", "text/markdown;charset=utf-8"},
    {"csv", "text/csv;charset=utf-8"},
    {"xml", "application/xml;charset=utf-8"},
    {"pdf", "application/pdf"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json;charset=utf-8"},
    {"onnx", "application/octet-stream"},
    {"bin", "application/octet-stream"},
};

// Signatures at the start of the content (RIFF and ISO media files are told apart further on).
constexpr Pair kByMagic[] = {
    {std::string_view("\0asm", 4), "application/wasm"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"%PDF-", "application/pdf"},
    {"OggS", "audio/ogg"},
    {"fLaC", "audio/flac"},
    {"ID3", "audio/mpeg"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"glTF", "model/gltf-binary"},
};

// Content too short for any signature matches none of the checks below and ends at
// application/octet-stream.
std::string_view by_content(std::string_view c) {
  for (const auto& [magic, type] : kByMagic) {
    if (c.starts_with(magic)) return type;
  }
  // Both container checks read bytes 8 to 11, so they need at least 12 bytes; a RIFF with any
  // other type there falls through to the ftyp check and then to the fallback.
  if (c.size() >= 12 && c.starts_with("RIFF")) {
    if (c.substr(8, 4) == "WEBP") return "image/webp";
    if (c.substr(8, 4) == "WAVE") return "audio/wav";
  }
  // A file with ftyp at bytes 4 to 7 is told by its brand at 8 to 11: avif or avis is an image,
  // "M4A " is audio, and every other brand is taken as MP4 video.
  if (c.size() >= 12 && c.substr(4, 4) == "ftyp") {
    const std::string_view brand = c.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "M4A ") return "audio/mp4";
    return "video/mp4";
  }
  return "application/octet-stream";
}

}  // namespace

std::string content_type(std::string_view name, std::string_view content) {
  const auto slash = name.rfind('/');
  // Only the last segment counts, so a dot in a folder name is ignored: "v1.2/README" has no
  // extension and goes to content sniffing.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension is everything after the last dot: "app.min.JS" gives "js" after lower-casing,
    // while "file." gives an empty one that matches nothing.
    std::string ext(base.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kByExtension) {
      if (e == ext) return std::string(type);
    }
  }
  return std::string(by_content(content));
}

}  // namespace tovik::mime
