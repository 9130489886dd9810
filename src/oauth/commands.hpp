#pragma once
// Router rows of the OAuth sign-in (main window, desktop modes only):
// - `oauth_listen` (`ports`? list of u16), UI thread, lent `OauthListeners` → the port;
// - `oauth_open` (`raw` text), UI thread → null;
// - `oauth_wait` (`port` u16, `timeoutMs` u64), lent `OauthListeners` → the query text; blocking
//   for up to ten minutes, so the router runs it on the pool for blocking work.
#include "oauth/oauth.hpp"
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::oauth {

Result<wire::ordered_json> oauth_listen_command(const wire::Call& call, OauthListeners& state);
Result<wire::ordered_json> oauth_open_command(const wire::Call& call);
Result<wire::ordered_json> oauth_wait_command(const wire::Call& call, OauthListeners& state);

}  // namespace tovik::oauth
