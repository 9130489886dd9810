/*
 * Adapts the two recent-exports calls to the router. Each reads the "path" argument as text,
 * passes it to the matching export function and answers JSON null. An error from either step is
 * handed back unchanged.
 */
#include "desktop_integration/exports/commands.hpp"

namespace tovik::desktop_integration {

Result<wire::ordered_json> desktop_note_export_command(const wire::Call& call, RecentExports& exports) {
  auto path = call.arg<std::string>("path", wire::as_string);
  if (!path) return std::move(path).take_error();
  auto done = desktop_note_export(exports, *path);
  if (!done) return std::move(done).take_error();
  return wire::ordered_json(nullptr);
}

Result<wire::ordered_json> desktop_reveal_export_command(const wire::Call& call, RecentExports& exports) {
  auto path = call.arg<std::string>("path", wire::as_string);
  if (!path) return std::move(path).take_error();
  auto done = desktop_reveal_export(exports, *path);
  if (!done) return std::move(done).take_error();
  return wire::ordered_json(nullptr);
}

}  // namespace tovik::desktop_integration
