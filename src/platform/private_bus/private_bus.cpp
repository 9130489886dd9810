/*
 * Asks GLib for the session bus's address and opens a separate authenticated connection to it,
 * turning each GError into an error Result that carries its message.
 */
#include "platform/private_bus/private_bus.hpp"

namespace tovik::private_bus {
namespace {
// Frees `error` after copying its message, so each caller hands it over exactly once; a null error
// gives a fixed text.
std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}
}  // namespace

Result<std::string> session_bus_address() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return err(take_message(error));
  std::string out = address;
  g_free(address);
  return out;
}

Result<GDBusConnection*> connect_private(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return err(take_message(error));
  // Keeps a closed connection from ending the process; the portal client's watchdog notices the
  // closure instead.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

}  // namespace tovik::private_bus
