#include "platform/portal/portal_client.hpp"

#include "platform/private_bus/private_bus.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace tovik::portal {
namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kGenericErrorName = "org.freedesktop.DBus.Error.Failed";
// Method calls wait as long as the portal's dialog stays open.
constexpr int kNoTimeout = G_MAXINT;

std::mutex g_connection_mutex;
GDBusConnection* g_connection = nullptr;  // never released: it lives as long as the process

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

bool is_portal_error(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "org.freedesktop.portal.Error.Failed",       "org.freedesktop.portal.Error.InvalidArgument",
      "org.freedesktop.portal.Error.NotFound",     "org.freedesktop.portal.Error.Exist",
      "org.freedesktop.portal.Error.NotAllowed",   "org.freedesktop.portal.Error.Cancelled",
      "org.freedesktop.portal.Error.WindowDestroyed"};
  for (const auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// "Portal request failed: NAME: message" for a failed method call.
std::string call_failure(GError* error) {
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const std::string remote = name != nullptr ? name : kGenericErrorName;
    g_free(name);
    g_dbus_error_strip_remote_error(error);
    std::string message = error->message != nullptr ? error->message : "";
    if (!is_portal_error(remote) && message.empty()) message = "no description";
    return "Portal request failed: " + remote + ": " + message;
  }
  return std::string("Portal request failed: ") + kGenericErrorName + ": " + error->message;
}

// The unique name that owns the portal's well-known name right now, or "".
std::string portal_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kDesktopName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

// One request's progress, touched only on the requesting thread (its own main context).
struct Pending {
  GDBusConnection* bus = nullptr;
  // The portal's unique name: looked up once the version read has started the portal, so that its
  // Response is taken even if it quits right after sending it; looked up again if a signal comes
  // from another name (the portal may have been restarted).
  std::string owner;
  bool replied = false;
  bool answered = false;
  std::string failure;  // first failure, if any
  Response response;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  p->replied = true;
  if (reply == nullptr) {
    if (p->failure.empty() && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      p->failure = call_failure(error);
    }
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);  // the request handle: the path is known in advance
}

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->answered || !p->failure.empty()) return;
  // Only the portal may answer: a signal sent straight to us by another client is not taken,
  // whatever the bus's routing did.
  if (sender == nullptr) return;
  if (p->owner != sender) p->owner = portal_owner(p->bus);
  if (p->owner != sender) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    p->failure = std::string("the portal's Response carries arguments of type ") +
                 g_variant_get_type_string(parameters) + ", expected (ua{sv})";
    return;
  }
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &p->response.code, &results);
  p->response.results.reset(results);
  p->answered = true;
}

gboolean check_closed(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (g_dbus_connection_is_closed(p->bus) && p->replied && !p->answered && p->failure.empty()) {
    p->failure = "Portal request didn't receive a response";
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<GDBusConnection*> connection() {
  {
    std::lock_guard lock(g_connection_mutex);
    if (g_connection != nullptr) return g_connection;
  }
  auto address = private_bus::session_bus_address();
  if (!address) return std::move(address).take_error();
  auto connected = private_bus::connect_private(*address);
  if (!connected) return connected;
  GDBusConnection* made = *connected;
  std::lock_guard lock(g_connection_mutex);
  if (g_connection != nullptr) {
    g_dbus_connection_close_sync(made, nullptr, nullptr);
    g_object_unref(made);
    return g_connection;
  }
  g_connection = made;
  return g_connection;
}

Presence interface_presence(GDBusConnection* bus, const char* interface) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kDesktopName, kDesktopPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kNoTimeout,
      nullptr, &raw);
  if (reply != nullptr) {
    g_variant_unref(reply);  // the version plays no further part
    return Presence::Present;
  }
  ErrorPtr error(raw);
  gchar* name = g_dbus_error_get_remote_error(error.get());
  const bool invalid_args = name != nullptr && std::string_view(name) == "org.freedesktop.DBus.Error.InvalidArgs";
  g_free(name);
  if (invalid_args && std::string_view(error->message).find(interface) != std::string_view::npos) {
    return Presence::Absent;
  }
  return Presence::Present;
}

std::string handle_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token = "tovik_";
  while (token.size() < 16) {
    unsigned char bytes[32];
    ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      got = 0;
    }
    for (ssize_t i = 0; i < got && token.size() < 16; ++i) {
      if (bytes[i] >= 248) continue;  // 248 = 4 × 62: keep the draw uniform
      token += kAlphabet[bytes[i] % 62];
    }
  }
  return token;
}

std::string request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.substr(unique_name.starts_with(':') ? 1 : 0));
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(token);
}

Result<Response> request(const char* interface, const char* method,
                         const std::function<GVariant*(const std::string& token)>& make_args) {
  auto bus = connection();
  if (!bus) return std::move(bus).take_error();
  if (interface_presence(*bus, interface) == Presence::Absent) {
    return err(std::string("A portal frontend implementing `") + interface + "` was not found");
  }
  const std::string token = handle_token();
  const char* unique = g_dbus_connection_get_unique_name(*bus);
  const std::string path = request_path(unique != nullptr ? unique : "", token);

  Pending pending;
  pending.bus = *bus;
  pending.owner = portal_owner(*bus);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Subscribed before the call, so that an answer that comes before the reply is not lost.
  const guint subscription = g_dbus_connection_signal_subscribe(
      *bus, kDesktopName, kRequestInterface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_response, &pending, nullptr);
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_call(*bus, kDesktopName, kDesktopPath, interface, method, make_args(token),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kNoTimeout, cancel, on_reply, &pending);
  GSource* watchdog = g_timeout_source_new(250);
  g_source_set_callback(watchdog, check_closed, &pending, nullptr);
  g_source_attach(watchdog, context);

  while (pending.failure.empty() && !(pending.replied && pending.answered)) {
    g_main_context_iteration(context, TRUE);
  }
  // The call's callback holds `pending`: let it finish before anything goes away.
  g_cancellable_cancel(cancel);
  while (!pending.replied) g_main_context_iteration(context, TRUE);
  g_dbus_connection_signal_unsubscribe(*bus, subscription);
  g_source_destroy(watchdog);
  g_source_unref(watchdog);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (!pending.failure.empty()) return err(pending.failure);
  return std::move(pending.response);
}

}  // namespace tovik::portal
