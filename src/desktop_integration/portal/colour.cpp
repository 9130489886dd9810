/*
 * Formats three colour components in 0..1 as "#RRGGBB", for example (1.0, 0.5, 0.0) → 255, 128, 0
 * → "#FF8000".
 */
#include "desktop_integration/portal/colour.hpp"

#include <cmath>

namespace tovik::desktop_integration {
namespace {

unsigned component_byte(double v) {
  if (std::isnan(v)) return 0;
  const double scaled = std::round(std::fmin(std::fmax(v, 0.0), 1.0) * 255.0);  // round: halves away
  // The bounds checks keep the cast inside 0..255 even at the edges.
  return scaled <= 0.0 ? 0u : scaled >= 255.0 ? 255u : static_cast<unsigned>(scaled);
}

}  // namespace

std::string colour_text(double red, double green, double blue) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "#";
  for (const double v : {red, green, blue}) {
    const unsigned b = component_byte(v);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace tovik::desktop_integration
