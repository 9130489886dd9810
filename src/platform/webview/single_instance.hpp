#pragma once
// Single instance over the session bus: the first start owns a bus name derived from the application
// identifier; a later start hands its arguments and working directory to it and should then end with
// status 0. The first start receives each hand-over on the extension's own bus thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::webview::single_instance {

// Byte for byte as the later start had them (neither need be UTF-8).
struct Handover {
  std::vector<std::string> argv;  // the later start's whole argument list, program name first
  std::string cwd;
};

// Holds the bus name until released or destroyed.
class Guard {
 public:
  virtual ~Guard() = default;
  virtual void release() = 0;
};

struct Claim {
  std::unique_ptr<Guard> primary;  // set in the first start
  bool handed_over = false;        // true in a later start: the arguments reached the first one
};

// "app.tovik.Desktop" → bus name "app.tovik.Desktop.SingleInstance" at "/app/tovik/Desktop/SingleInstance".
std::string bus_name(const std::string& app_id);

Result<Claim> claim(const std::string& app_id, std::vector<std::string> argv, std::string cwd,
                    std::function<void(Handover)> on_handover);

}  // namespace tovik::webview::single_instance
