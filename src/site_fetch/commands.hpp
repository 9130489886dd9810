#pragma once
// Router row of the site snapshot: `site_fetch` with `url` and the optional `timeoutMs`. Blocking:
// the router runs it on the pool for blocking work. Main window only.
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::site_fetch {

Result<wire::ordered_json> site_fetch_command(const wire::Call& call);

}  // namespace tovik::site_fetch
