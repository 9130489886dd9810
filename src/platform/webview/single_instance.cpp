/*
 * Makes one process per application identifier the primary start by owning a session-bus name, and
 * lets later starts pass their arguments to it. claim creates a Service, whose start launches a
 * dedicated thread. That thread opens a private bus connection, exports a Handover method on a
 * path derived from the identifier and requests the name without queueing; the outcome comes back
 * through a promise. If the name was won, the Service is kept as the Guard and serves Handover
 * calls on its thread until release; otherwise it is torn down and hand_over calls the method on
 * the owner. The Service's GLib loop and context are freed only after its thread has been joined.
 */
#include "platform/webview/single_instance.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <future>
#include <thread>

namespace tovik::webview::single_instance {
namespace {

// Must match the interface name inside kIntrospection: hand_over calls the method under this name,
// and the exported object answers under the XML one.
constexpr const char* kInterface = "app.tovik.SingleInstance";
// One method, Handover, taking an array of byte strings (the arguments) and one byte string (the
// working directory), and returning nothing.
constexpr const char* kIntrospection =
    "<node><interface name='app.tovik.SingleInstance'>"
    "<method name='Handover'><arg type='aay' name='argv' direction='in'/><arg type='ay' name='cwd' direction='in'/></method>"
    "</interface></node>";

// Makes each '.' and '-' a path separator, since D-Bus object paths allow neither; e.g. "my-app.x"
// gives "/my/app/x/SingleInstance".
std::string object_path(const std::string& app_id) {
  std::string p = "/";
  for (char c : app_id) p += (c == '.' || c == '-') ? '/' : c;
  return p + "/SingleInstance";
}

// Arguments and the working directory are the system's byte strings, not always UTF-8, which a
// D-Bus string must be: they travel as byte arrays (without a terminating NUL).
GVariant* bytes_value(const std::string& bytes) {
  // The returned value is floating, so the builder or tuple that receives it takes ownership.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}
// The null check covers an empty array, for which no data pointer need be returned; n is then 0
// and the result is empty.
std::string bytes_of(GVariant* value) {
  gsize n = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
  return std::string(data != nullptr ? data : "", n);
}

// Copies the message and then frees the error; with no error the fallback text is used, so every
// failure path still gets a message.
std::string take_error(GError* e, const char* fallback) {
  std::string m = e != nullptr ? e->message : fallback;
  if (e != nullptr) g_error_free(e);
  return m;
}

// The primary side: a private bus connection and a GLib loop on its own thread, holding the bus
// name while that thread runs. mu_ and released_ make the shutdown happen once even when release
// and the destructor both run.
class Service : public Guard {
 public:
  explicit Service(std::function<void(Handover)> handler) : handler_(std::move(handler)) {}
  ~Service() override { release(); }

  // Runs on the service thread: connect, export the object, ask for the name.
  Result<bool> start(const std::string& app_id) {
    std::promise<Result<bool>> started;
    auto fut = started.get_future();
    // The thread captures started by reference, which holds because fut.get below waits until run
    // has set the value.
    thread_ = std::thread([this, app_id, &started] { run(app_id, started); });
    // Blocks until the thread reports whether it connected, exported and won the name. On an error
    // or a lost name the thread has already cleaned up, and it is joined here so that the loop and
    // context are freed.
    auto r = fut.get();
    if (!r || !*r) stop_thread();
    return r;
  }

  // The second and later calls do nothing. The name is given back with a synchronous ReleaseName,
  // waiting at most 2 seconds, before the loop is stopped and the thread joined.
  void release() override {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    if (connection_ != nullptr && owns_name_) {
      GVariant* v = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name_.c_str()),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (v != nullptr) g_variant_unref(v);
    }
    stop_thread_locked();
  }

 private:
  // Every path sets the promise exactly once, which start relies on; each failure reports through
  // it and then runs cleanup.
  void run(const std::string& app_id, std::promise<Result<bool>>& started) {
    context_ = g_main_context_new();
    // As the thread default, this context is where the connection created below dispatches
    // incoming calls, so on_method runs on this thread.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      started.set_value(err("single instance: " + take_error(error, "no session bus")));
      return cleanup();
    }
    // A private connection: its messages are dispatched on this thread alone.
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      started.set_value(err("single instance: " + take_error(error, "cannot connect")));
      return cleanup();
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Only the method-call slot is filled; no properties are exported.
    static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
    // this is the user data that on_method casts back to the Service.
    guint reg = g_dbus_connection_register_object(connection_, object_path(app_id).c_str(), info->interfaces[0],
                                                  &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (reg == 0) {
      started.set_value(err("single instance: " + take_error(error, "cannot export")));
      return cleanup();
    }
    name_ = bus_name(app_id);
    // DO_NOT_QUEUE makes the bus answer at once instead of queueing this connection behind the
    // current owner, so a later start learns immediately that it is not first.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) {
      started.set_value(err("single instance: " + take_error(error, "RequestName failed")));
      return cleanup();
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    owns_name_ = answer == 1 || answer == 4;  // primary owner, or already the owner
    started.set_value(owns_name_);
    // Any other answer, such as EXISTS when another process holds the name, closes the connection
    // here and the thread ends; start then joins it.
    if (!owns_name_) return cleanup();
    // Runs until release or stop_thread quits the loop; Handover calls are served meanwhile.
    g_main_loop_run(loop_);
    cleanup();
  }

  // Flushes so pending replies go out, then closes and drops the connection. The loop and context
  // stay until stop_thread_locked frees them after the join.
  void cleanup() {
    if (connection_ != nullptr) {
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    g_main_context_pop_thread_default(context_);
  }

  // The reply is sent before the handler runs, so the later start's blocking call returns without
  // waiting for it. Any exception from the handler is caught because it must not pass back into
  // GLib's C code.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Service*>(data);
    if (g_strcmp0(method, "Handover") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
      return;
    }
    Handover h;
    // params is (aay ay): child 0 is the argument array and child 1 the directory. Each child
    // value is a new reference and is released after copying.
    GVariant* argv = g_variant_get_child_value(params, 0);
    const gsize count = g_variant_n_children(argv);
    for (gsize i = 0; i < count; ++i) {
      GVariant* a = g_variant_get_child_value(argv, i);
      h.argv.push_back(bytes_of(a));
      g_variant_unref(a);
    }
    g_variant_unref(argv);
    GVariant* cwd = g_variant_get_child_value(params, 1);
    h.cwd = bytes_of(cwd);
    g_variant_unref(cwd);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    try {
      if (self->handler_) self->handler_(std::move(h));
    } catch (...) {
      std::fprintf(stderr, "tovik: second-start hand-over failed\n");
    }
  }

  void stop_thread() {
    std::lock_guard lock(mu_);
    stop_thread_locked();
  }
  // Caller holds mu_. Quitting before the join lets run leave g_main_loop_run; if run has already
  // returned, the quit has no effect and join just collects the thread.
  void stop_thread_locked() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) {
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    if (context_ != nullptr) {
      g_main_context_unref(context_);
      context_ = nullptr;
    }
  }

  std::function<void(Handover)> handler_;
  std::mutex mu_;
  std::thread thread_;
  // Created on the service thread by run and freed by stop_thread_locked once the thread is
  // joined.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::string name_;
  // True only when RequestName answered primary owner or already owner; release gives the name
  // back only then.
  bool owns_name_ = false;
  bool released_ = false;
};

// The later-start side calls Handover over the process's shared session connection, not a private
// one. NO_AUTO_START keeps the bus from launching an activatable service for the name, so the call
// fails when no instance owns it.
Status hand_over(const std::string& app_id, const std::vector<std::string>& argv, const std::string& cwd) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return err("single instance: " + take_error(error, "no session bus"));
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("aay"));
  for (const auto& a : argv) g_variant_builder_add_value(&b, bytes_value(a));
  // Both values are floating: the tuple takes them and the call below takes the tuple, so nothing
  // here needs unreffing.
  GVariant* args[] = {g_variant_builder_end(&b), bytes_value(cwd)};
  GVariant* reply = g_dbus_connection_call_sync(bus, bus_name(app_id).c_str(), object_path(app_id).c_str(), kInterface,
                                                "Handover", g_variant_new_tuple(args, 2), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 25'000, nullptr, &error);
  g_object_unref(bus);
  // An error here, for example when the owner exited before answering, lets claim try to take the
  // name itself.
  if (reply == nullptr) return err("single instance: hand-over failed: " + take_error(error, "no answer"));
  g_variant_unref(reply);
  return {};
}

}  // namespace

std::string bus_name(const std::string& app_id) { return app_id + ".SingleInstance"; }

Result<Claim> claim(const std::string& app_id, std::vector<std::string> argv, std::string cwd,
                    std::function<void(Handover)> on_handover) {
  // The first instance may end between our name request and the hand-over; then the name is free
  // and this start becomes the first one. A few rounds settle that race.
  Status last;
  // Each round builds a fresh Service. A start error (no bus, cannot export) returns at once; only
  // a failed hand-over leads to another round, and after three rounds the last hand-over error is
  // returned.
  for (int round = 0; round < 3; ++round) {
    auto service = std::make_unique<Service>(on_handover);
    auto owned = service->start(app_id);
    if (!owned) return std::move(owned).take_error();
    Claim c;
    if (*owned) {
      c.primary = std::move(service);
      return c;
    }
    // The losing Service is destroyed before handing over: release sees owns_name_ false, skips
    // ReleaseName and only stops the thread.
    service.reset();
    last = hand_over(app_id, argv, cwd);
    if (last) {
      c.handed_over = true;
      return c;
    }
  }
  return std::move(last).take_error();
}

}  // namespace tovik::webview::single_instance
