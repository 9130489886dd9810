#include "desktop_integration/dbus/services.hpp"

#include <gio/gio.h>

#include "platform/private_bus/private_bus.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_integration/dbus/objects.hpp"
#include "platform/core/text.hpp"

// The objects are not registered with GDBus's own object table: its stock answers for unknown
// members and properties carry other error names and texts than our callers expect, and it runs
// every method on one main context. A message filter on the connection's I/O thread takes each
// call to our paths and runs it as a task of its own on `App::spawn`, where it is answered here.
namespace tovik::desktop_integration::dbus {
namespace {

constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
constexpr guint32 kNameFlags = 7;  // allow replacement | replace existing | do not queue

struct Arg {
  const char* name;
  const char* type;
};

// One method: its input arguments (names are published in the introspection data), its output
// type (unnamed; none for an empty return) and its body, which gets the call's arguments as a
// tuple and answers the reply's tuple (nullptr for an empty return).
struct Method {
  const char* name;
  std::vector<Arg> in;
  const char* out;
  std::function<GVariant*(GVariant* args)> body;

  std::string in_signature() const {
    std::string s;
    for (const auto& a : in) s += a.type;
    return s;
  }
};

struct Interface {
  const char* name;
  std::vector<Method> methods;
};

struct BusObject {
  std::string path;
  std::vector<Interface> interfaces;
  std::atomic<bool> exported{false};
};

struct Services {
  App app;
  std::vector<std::unique_ptr<BusObject>> objects;
};

// ---- argument and answer conversion ----

std::string string_arg(GVariant* args, gsize i) {
  GVariant* v = g_variant_get_child_value(args, i);
  std::string s = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return s;
}

std::vector<std::string> strings_arg(GVariant* args, gsize i) {
  GVariant* v = g_variant_get_child_value(args, i);
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, v);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  g_variant_unref(v);
  return out;
}

GVariant* strings_reply(const std::vector<std::string>& items) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& s : items) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_new("(as)", &b);
}

GVariant* metas_reply(const std::vector<GnomeSearch::Meta>& metas) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
  for (const auto& m : metas) {
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&dict, "{sv}", "id", g_variant_new_string(m.id.c_str()));
    g_variant_builder_add(&dict, "{sv}", "name", g_variant_new_string(m.name.c_str()));
    g_variant_builder_add(&dict, "{sv}", "description", g_variant_new_string(m.description.c_str()));
    g_variant_builder_add(&dict, "{sv}", "gicon", g_variant_new_string(kIconName));
    g_variant_builder_add_value(&list, g_variant_builder_end(&dict));
  }
  return g_variant_new("(aa{sv})", &list);
}

GVariant* matches_reply(const std::vector<KRunner::Match>& matches) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sssida{sv})"));
  for (const auto& m : matches) {
    g_variant_builder_add(&list, "(sssid@a{sv})", m.id.c_str(), m.text.c_str(), kIconName, KRunner::kMatchType,
                          KRunner::kRelevance, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  }
  return g_variant_new("(a(sssida{sv}))", &list);
}

// ---- the three objects' tables ----

Interface gnome_interface(std::shared_ptr<const GnomeSearch> o) {
  return {"org.gnome.Shell.SearchProvider2",
          {{"GetInitialResultSet", {{"terms", "as"}}, "as",
            [o](GVariant* a) { return strings_reply(o->get_initial_result_set(strings_arg(a, 0))); }},
           {"GetSubsearchResultSet", {{"_previous", "as"}, {"terms", "as"}}, "as",
            [o](GVariant* a) { return strings_reply(o->get_subsearch_result_set(strings_arg(a, 1))); }},
           {"GetResultMetas", {{"ids", "as"}}, "aa{sv}",
            [o](GVariant* a) { return metas_reply(o->get_result_metas(strings_arg(a, 0))); }},
           {"ActivateResult", {{"id", "s"}, {"_terms", "as"}, {"_timestamp", "u"}}, nullptr,
            [o](GVariant* a) -> GVariant* {
              o->activate_result(string_arg(a, 0));
              return nullptr;
            }},
           {"LaunchSearch", {{"terms", "as"}, {"_timestamp", "u"}}, nullptr, [o](GVariant* a) -> GVariant* {
              o->launch_search(strings_arg(a, 0));
              return nullptr;
            }}}};
}

Interface krunner_interface(std::shared_ptr<const KRunner> o) {
  return {"org.kde.krunner1",
          {{"Match", {{"query", "s"}}, "a(sssida{sv})",
            [o](GVariant* a) { return matches_reply(o->match(string_arg(a, 0))); }},
           {"Actions", {}, "a(sss)",
            [](GVariant*) { return g_variant_new("(@a(sss))", g_variant_new_array(G_VARIANT_TYPE("(sss)"), nullptr, 0)); }},
           {"Run", {{"match_id", "s"}, {"_action_id", "s"}}, nullptr, [o](GVariant* a) -> GVariant* {
              o->run(string_arg(a, 0));
              return nullptr;
            }}}};
}

Interface desktop_interface(std::shared_ptr<const Desktop1> o) {
  return {"org.tovik.Desktop1",
          {{"Activate", {}, nullptr,
            [o](GVariant*) -> GVariant* {
              o->activate();
              return nullptr;
            }},
           {"ShowTool", {{"id", "s"}}, nullptr,
            [o](GVariant* a) -> GVariant* {
              o->show_tool(string_arg(a, 0));
              return nullptr;
            }},
           {"Render", {{"tool_url", "s"}, {"out_path", "s"}}, "s", [o](GVariant* a) {
              // D-Bus strings must be UTF-8; a failure text may carry a path's raw bytes.
              return g_variant_new("(s)", text::utf8_lossy(o->render(string_arg(a, 0), string_arg(a, 1))).c_str());
            }}}};
}

// ---- introspection ----

constexpr const char* kStandardXml =
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\"><arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/></method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\"><arg type=\"s\" name=\"xml_data\" direction=\"out\"/></method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\"><arg type=\"s\" name=\"interface_name\" direction=\"in\"/>"
    "<arg type=\"s\" name=\"property_name\" direction=\"in\"/><arg type=\"v\" name=\"value\" direction=\"out\"/></method>\n"
    "    <method name=\"Set\"><arg type=\"s\" name=\"interface_name\" direction=\"in\"/>"
    "<arg type=\"s\" name=\"property_name\" direction=\"in\"/><arg type=\"v\" name=\"value\" direction=\"in\"/></method>\n"
    "    <method name=\"GetAll\"><arg type=\"s\" name=\"interface_name\" direction=\"in\"/>"
    "<arg type=\"a{sv}\" name=\"properties\" direction=\"out\"/></method>\n"
    "    <signal name=\"PropertiesChanged\"><arg type=\"s\" name=\"interface_name\"/>"
    "<arg type=\"a{sv}\" name=\"changed_properties\"/><arg type=\"as\" name=\"invalidated_properties\"/></signal>\n"
    "  </interface>\n";

std::string xml_header() {
  return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
}

std::string object_xml(const BusObject& object) {
  std::string xml = xml_header() + kStandardXml;
  for (const auto& iface : object.interfaces) {
    xml += std::string("  <interface name=\"") + iface.name + "\">\n";
    for (const auto& m : iface.methods) {
      xml += std::string("    <method name=\"") + m.name + "\">\n";
      for (const auto& a : m.in) {
        xml += std::string("      <arg name=\"") + a.name + "\" type=\"" + a.type + "\" direction=\"in\"/>\n";
      }
      if (m.out != nullptr) xml += std::string("      <arg type=\"") + m.out + "\" direction=\"out\"/>\n";
      xml += "    </method>\n";
    }
    xml += "  </interface>\n";
  }
  return xml + "</node>\n";
}

// The child node names below `path` on the way to the exported objects ("/" lists "app" and "org").
std::vector<std::string> children_of(const Services& s, const std::string& path) {
  std::vector<std::string> out;
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (const auto& object : s.objects) {
    if (!object->exported || !object->path.starts_with(prefix)) continue;
    std::string rest = object->path.substr(prefix.size());
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && std::find(out.begin(), out.end(), rest) == out.end()) out.push_back(rest);
  }
  return out;
}

std::string parent_xml(const std::vector<std::string>& children) {
  std::string xml = xml_header() + kStandardXml;
  for (const auto& c : children) xml += "  <node name=\"" + c + "\"/>\n";
  return xml + "</node>\n";
}

// ---- answering one call ----

struct Call {
  GDBusConnection* connection;
  GDBusMessage* message;

  void reply(GVariant* body) const {
    if (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) {
      if (body != nullptr) g_variant_unref(g_variant_ref_sink(body));
      return;
    }
    GDBusMessage* r = g_dbus_message_new_method_reply(message);
    if (body != nullptr) g_dbus_message_set_body(r, body);
    g_dbus_connection_send_message(connection, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
  }
  void fail(const char* name, const std::string& text) const {
    if (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) return;
    GDBusMessage* r = g_dbus_message_new_method_error_literal(message, name, text.c_str());
    g_dbus_connection_send_message(connection, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
  }
  std::string signature() const {
    const gchar* sig = g_dbus_message_get_signature(message);
    return sig != nullptr ? sig : "";
  }
  // Arguments decode when the body has exactly the expected types. A method without arguments
  // reads none, so whatever is sent with it is ignored.
  bool arguments_fit(const std::string& expected) const {
    if (expected.empty() || signature() == expected) return true;
    fail("org.freedesktop.DBus.Error.InvalidArgs",
         "Type of message, '(" + signature() + ")', does not match expected type '(" + expected + ")'");
    return false;
  }
  void unknown_method(const char* member) const {
    fail("org.freedesktop.DBus.Error.UnknownMethod", std::string("Unknown method '") + member + "'");
  }
  void unknown_interface(const char* iface) const {
    fail("org.freedesktop.DBus.Error.UnknownInterface", std::string("Unknown interface '") + iface + "'");
  }
};

const Interface* find_interface(const BusObject& object, const char* name) {
  for (const auto& iface : object.interfaces) {
    if (g_strcmp0(iface.name, name) == 0) return &iface;
  }
  return nullptr;
}

void run_method(const Call& call, const Method& method) {
  if (!call.arguments_fit(method.in_signature())) return;
  GVariant* body = g_dbus_message_get_body(call.message);
  GVariant* args = body != nullptr ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
  GVariant* answer = method.body(args);
  g_variant_unref(args);
  call.reply(answer);
}

void answer_properties(const Call& call, const BusObject& object, const char* member) {
  const std::string m = member;
  if (m != "Get" && m != "Set" && m != "GetAll") return call.unknown_method(member);
  if (!call.arguments_fit(m == "Get" ? "ss" : m == "Set" ? "ssv" : "s")) return;
  GVariant* args = g_dbus_message_get_body(call.message);
  const std::string iface = string_arg(args, 0);
  if (find_interface(object, iface.c_str()) == nullptr) return call.unknown_interface(iface.c_str());
  if (m == "GetAll") return call.reply(g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  call.fail("org.freedesktop.DBus.Error.UnknownProperty", "Unknown property '" + string_arg(args, 1) + "'");
}

void answer(const Services& s, const Call& call) {
  const char* iface = g_dbus_message_get_interface(call.message);
  const char* member = g_dbus_message_get_member(call.message);
  const std::string path = g_dbus_message_get_path(call.message);
  const BusObject* object = nullptr;
  for (const auto& o : s.objects) {
    if (o->exported && o->path == path) object = o.get();
  }
  const bool introspect = g_strcmp0(member, "Introspect") == 0 && (iface == nullptr || g_strcmp0(iface, kIntrospectable) == 0);
  if (object == nullptr) {  // a parent node: only its introspection is ours
    if (!introspect) return call.unknown_method(member);
    if (call.arguments_fit("")) call.reply(g_variant_new("(s)", parent_xml(children_of(s, path)).c_str()));
    return;
  }
  if (introspect) {
    if (call.arguments_fit("")) call.reply(g_variant_new("(s)", object_xml(*object).c_str()));
    return;
  }
  if (g_strcmp0(iface, kIntrospectable) == 0) return call.unknown_method(member);
  if (g_strcmp0(iface, kProperties) == 0) return answer_properties(call, *object, member);
  if (g_strcmp0(iface, kPeer) == 0 || (iface == nullptr && g_strcmp0(member, "Ping") == 0)) {
    if (g_strcmp0(member, "Ping") == 0) return call.reply(nullptr);
    return call.unknown_method(member);
  }
  for (const auto& i : object->interfaces) {
    if (iface != nullptr && g_strcmp0(i.name, iface) != 0) continue;
    for (const auto& m : i.methods) {
      if (g_strcmp0(m.name, member) == 0) return run_method(call, m);
    }
    if (iface != nullptr) return call.unknown_method(member);
  }
  if (iface != nullptr) return call.unknown_interface(iface);
  if (g_strcmp0(member, "Get") == 0 || g_strcmp0(member, "Set") == 0 || g_strcmp0(member, "GetAll") == 0) {
    return answer_properties(call, *object, member);
  }
  call.unknown_method(member);
}

// True for a call this program answers: one to an exported object (except the bus library's
// Peer interface), or the introspection of a node on the way to one.
bool we_answer(const Services& s, GDBusMessage* message) {
  const char* path = g_dbus_message_get_path(message);
  const char* iface = g_dbus_message_get_interface(message);
  if (path == nullptr || g_strcmp0(iface, kPeer) == 0) return false;
  const std::string p = path;
  for (const auto& o : s.objects) {
    if (o->exported && o->path == p) return true;
  }
  const bool introspect = g_strcmp0(g_dbus_message_get_member(message), "Introspect") == 0 &&
                          (iface == nullptr || g_strcmp0(iface, kIntrospectable) == 0);
  return introspect && !children_of(s, p).empty();
}

GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
  auto* s = static_cast<Services*>(data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      !we_answer(*s, message)) {
    return message;
  }
  // The filter runs on the connection's I/O thread: the call is answered elsewhere, as its own task.
  auto task = [s, connection, message] {
    try {
      answer(*s, Call{connection, message});
    } catch (...) {
      // An answer that could not be built (allocation) is dropped; the caller sees its time-out.
    }
    g_object_unref(message);
  };
  try {
    if (s->app.spawn) {
      s->app.spawn(task);
    } else {
      std::thread(task).detach();
    }
  } catch (...) {
    g_object_unref(message);
  }
  return nullptr;
}

void write_line(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

std::string take_message(GError* error) {
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// RequestName with the flags 7; nothing when the bus answered primary owner or already owner.
std::optional<std::string> request_name(GDBusConnection* connection, const char* name) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, kNameFlags),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (r == nullptr) return take_message(error);
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  if (code == 1 || code == 4) return std::nullopt;  // primary owner, already owner
  return "name already taken on the bus";
}

void run_bus_task(Services* s) {
  BusObject& search = *s->objects[0];
  BusObject& desktop = *s->objects[1];

  auto address = private_bus::session_bus_address();
  if (!address) return write_line("[desktop] dbus setup failed: " + address.error());
  // A private connection: nothing else in the program shares it, and its calls are ours alone.
  auto connected = private_bus::connect_private(*address);
  if (!connected) return write_line("[desktop] dbus unavailable: " + connected.error());
  GDBusConnection* connection = *connected;
  // No caller knows this connection before a name is owned, so the filter is in place in time.
  g_dbus_connection_add_filter(connection, filter, s, nullptr);
  search.exported = true;  // both search objects are in place before their name is asked for

  if (auto failure = request_name(connection, kSearchProviderName)) {
    search.exported = false;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return write_line("[desktop] dbus unavailable: " + *failure);
  }
  desktop.exported = true;
  if (request_name(connection, kDesktopName)) write_line("[desktop] org.tovik.Desktop1 not fully served");
  // The connection stays open for the rest of the process: its reference is never dropped.
}

}  // namespace

void serve(App app) {
  Index index = Index::load(app);
  // Lives as long as the process: the connection's filter refers to it.
  auto* s = new Services{app, {}};
  auto search = std::make_unique<BusObject>();
  search->path = kSearchProviderPath;
  search->interfaces.push_back(gnome_interface(std::make_shared<const GnomeSearch>(app, index)));
  search->interfaces.push_back(krunner_interface(std::make_shared<const KRunner>(app, index)));
  auto desktop = std::make_unique<BusObject>();
  desktop->path = kDesktopPath;
  desktop->interfaces.push_back(desktop_interface(std::make_shared<const Desktop1>(app)));
  s->objects.push_back(std::move(search));
  s->objects.push_back(std::move(desktop));
  auto task = [s] {
    try {
      run_bus_task(s);
    } catch (...) {
      write_line("[desktop] dbus setup failed: out of memory");
    }
  };
  if (app.spawn) {
    app.spawn(task);
  } else {
    std::thread(task).detach();
  }
}

}  // namespace tovik::desktop_integration::dbus
