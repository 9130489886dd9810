#pragma once
// Router rows of the nearby page commands (main window). Each decodes its wire arguments in table
// order, calls the handler with the lent `Nearby` (the process-wide one is nearby::state()) and
// encodes the answer. `nearby_exchange_invite` waits for a network exchange of up to minutes: the
// router runs it as a task; all others are synchronous on the UI thread.
#include "nearby/nearby.hpp"
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::nearby {

// {"peers":[{"id","name","kind"}…],"invites":[{"exchangeId","fromName","token"}…]}
wire::ordered_json to_json(const PollOut& poll);

// `nearby_set_visible` (`name` text) → null.
Result<wire::ordered_json> nearby_set_visible_command(const wire::Call& call, Nearby& nearby);
// `nearby_hide` (no arguments) → null.
Result<wire::ordered_json> nearby_hide_command(const wire::Call& call, Nearby& nearby);
// `nearby_browse` (`on` boolean) → null.
Result<wire::ordered_json> nearby_browse_command(const wire::Call& call, Nearby& nearby);
// `nearby_poll` (no arguments) → PollOut.
Result<wire::ordered_json> nearby_poll_command(const wire::Call& call, Nearby& nearby);
// `nearby_exchange_invite` (`peerId` text, `token` text) → the reply's token; task mode.
Result<wire::ordered_json> nearby_exchange_invite_command(const wire::Call& call, Nearby& nearby);
// `nearby_send_reply` (`exchangeId` text, `token` text) → null.
Result<wire::ordered_json> nearby_send_reply_command(const wire::Call& call, Nearby& nearby);
// `nearby_decline` (`exchangeId` text) → null.
Result<wire::ordered_json> nearby_decline_command(const wire::Call& call, Nearby& nearby);

}  // namespace tovik::nearby
