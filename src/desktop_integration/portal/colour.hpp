#pragma once
// Colour text: "#" and two upper-case hexadecimal digits each for red, green and blue.
#include <string>

namespace tovik::desktop_integration {

// Each component is clamped to 0..1, scaled by 255, rounded halves away from zero; NaN gives 0.
std::string colour_text(double red, double green, double blue);

}  // namespace tovik::desktop_integration
