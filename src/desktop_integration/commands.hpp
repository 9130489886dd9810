#pragma once
// Router rows of the desktop event queue's page commands: wire arguments decoded in table order,
// the handler called, the answer encoded.
#include <string>

#include "desktop_integration/events.hpp"
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::desktop_integration {

// `desktop_poll_events` (UI thread, no arguments): a JSON list of events, returned as its text so
// that the events leave the queue only once their answer is written; never fails.
Result<std::string> desktop_poll_events_command(const wire::Call& call, DesktopEvents& events);

// `desktop_read_file` (UI thread, `path` text): the answer is returned already encoded as JSON text
// (an array of byte values), to be sent to the page as it is: building a JSON value of a large file
// first would hold many times its size in memory on the UI thread.
Result<std::string> desktop_read_file_command(const wire::Call& call, DesktopEvents& events);

}  // namespace tovik::desktop_integration
