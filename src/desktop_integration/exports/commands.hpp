#pragma once
// Router rows of the recent-exports commands (both synchronous, main window only).
#include "desktop_integration/exports/recent_exports.hpp"
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::desktop_integration {

// `path` text → null.
Result<wire::ordered_json> desktop_note_export_command(const wire::Call& call, RecentExports& exports);
// `path` text → null. Waits for `dbus-send` (a few seconds at most).
Result<wire::ordered_json> desktop_reveal_export_command(const wire::Call& call, RecentExports& exports);

}  // namespace tovik::desktop_integration
