#pragma once
// Router row of the remote fetch: `remote_fetch` with the argument `request`. Blocking: the router
// runs it on the pool for blocking work. Served by the main window and by the headless windows.
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::remote_fetch {

Result<wire::ordered_json> remote_fetch_command(const wire::Call& call);
// The same row answering with the JSON text itself, for a responder that passes text through
// (`webview::Responder::resolve_json`): large bodies then never become a JSON value of 16 bytes
// per byte. Prefer it in the routers.
Result<std::string> remote_fetch_command_json(const wire::Call& call);

}  // namespace tovik::remote_fetch
