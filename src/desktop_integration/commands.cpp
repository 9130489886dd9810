/*
 * Adapts two page commands to the desktop event queue: each decodes its wire arguments, calls the
 * JSON helper and returns its text.
 */
#include "desktop_integration/commands.hpp"

namespace tovik::desktop_integration {

Result<std::string> desktop_poll_events_command(const wire::Call&, DesktopEvents& events) {
  return desktop_poll_events_json(events);
}

Result<std::string> desktop_read_file_command(const wire::Call& call, DesktopEvents& events) {
  auto path = call.arg<std::string>("path", wire::as_string);
  // A missing or undecodable `path` ends the command with that error before any file is read.
  if (!path) return std::move(path).take_error();
  return desktop_read_file_json(events, *path);
}

}  // namespace tovik::desktop_integration
