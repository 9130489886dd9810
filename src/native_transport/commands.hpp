#pragma once
// Router rows of the transport page commands (main window, UI thread, all synchronous): wire
// arguments decoded in table order, the handler called, the answer encoded with its fixed key order.
// The session registry is process-wide, so no state is lent except the peer look-up of
// `native_connect`.
#include "native_transport/sessions.hpp"
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::native_transport {

wire::ordered_json to_json(const NativeConnected& c);  // {"sessionId","plateHex"}
wire::ordered_json to_json(const NativeFrame& f);      // {"lane","data"}

// `native_adopt` (`sessionId` text) → boolean; never fails once decoded.
Result<wire::ordered_json> native_adopt_command(const wire::Call& call);
// `native_poll_inbound` (no arguments) → list of {"sessionId","plateHex"}; never fails.
Result<wire::ordered_json> native_poll_inbound_command(const wire::Call& call);
// `native_close` (`sessionId` text) → null; never fails once decoded.
Result<wire::ordered_json> native_close_command(const wire::Call& call);
// `native_plate` (`sessionId` text) → text or null; never fails once decoded.
Result<wire::ordered_json> native_plate_command(const wire::Call& call);
// `native_recv` (`sessionId` text) → list of {"lane","data"}.
Result<wire::ordered_json> native_recv_command(const wire::Call& call);
// `native_send` (`sessionId`, `lane`, `data` text) → null.
Result<wire::ordered_json> native_send_command(const wire::Call& call);
// `native_connect` (`peerId` text) → {"sessionId","plateHex"}; `lookup` is nearby::resolve_transport.
Result<wire::ordered_json> native_connect_command(const wire::Call& call, const PeerLookup& lookup);

}  // namespace tovik::native_transport
