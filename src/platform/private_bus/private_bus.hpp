#pragma once
// A private connection to the session bus: its own socket and its own signal subscriptions, shared
// with no other part of the program (GLib's shared connection would deliver on the UI loop).
#include <gio/gio.h>

#include <string>

#include "platform/core/result.hpp"

namespace tovik::private_bus {

// The session bus's address, or GLib's message of why there is none.
Result<std::string> session_bus_address();

// A new connection to `address`, authenticated and registered with the bus, that does not end the
// process when it closes; or GLib's message of why it could not be made.
Result<GDBusConnection*> connect_private(const std::string& address);

}  // namespace tovik::private_bus
