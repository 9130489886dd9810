// Process control, desktop notifications, deep links and the window-state commands.
#include <gio/gio.h>

#include <fstream>
#include <sstream>

#include "platform/core/dirs.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/webview/extensions.hpp"

namespace tovik::webview::extensions {
namespace fs = std::filesystem;
using wire::json;
using wire::ordered_json;

namespace {
// Bounds a JSON number to the signed 32-bit range; a value outside it fails with an error naming
// "i32".
Result<std::int64_t> as_i32(const json& v) { return wire::as_signed(v, INT32_MIN, INT32_MAX, "i32"); }
}  // namespace

void register_process(App& app) {
  app.register_extension("process", [](Invocation inv, Responder r) {
    if (inv.command == "exit") {
      // An absent "code" gives an empty optional and exits with 0. A present but invalid one, such
      // as 3000000000, fails the outer Result and is rejected without exiting.
      auto code = inv.call.opt<std::int64_t>("code", as_i32);
      if (!code) return r.reject(code.error());
      r.resolve(nullptr);
      // The promise is resolved before exit is called, so the answer is sent while the app still
      // runs.
      inv.app.exit(static_cast<int>(code->value_or(0)));
      return;
    }
    if (inv.command == "restart") {
      App& app = inv.app;
      // Answer first; the page's promise never settles otherwise, as the process is replaced.
      r.resolve(nullptr);
      // The restart is posted rather than run here, so the resolve above goes out first. Its
      // failure can only be printed, because the responder has already settled.
      app.post([&app] {
        auto s = app.restart();
        if (!s) std::fprintf(stderr, "tovik: %s\n", s.error().c_str());
      });
      return;
    }
    r.reject(kNotSupported);
  });
}

namespace {

// One notification through the session bus; the answer is the server's notification id.
Result<std::uint32_t> notify(const std::string& app_name, const std::string& title, const std::string& body,
                             const std::string& icon) {
  // Each call opens the session bus, makes one synchronous Notify call with a 10-second timeout,
  // and releases the bus before looking at the reply.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string m = std::string("notification: ") + (error ? error->message : "no session bus");
    if (error) g_error_free(error);
    return err(m);
  }
  // Empty action list and empty hints dictionary. Replaces-id 0 and expire-timeout -1 follow below
  // in the argument tuple.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(), title.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string m = std::string("notification: ") + (error ? error->message : "no answer");
    if (error) g_error_free(error);
    return err(m);
  }
  guint32 id = 0;
  // The call required a "(u)" reply type, so reading one uint32 matches what came back.
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

// Gives an empty string when the key is absent or not a string, so a numeric title counts as
// missing.
std::string text_member(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void register_notification(App& app, std::string app_name) {
  app.register_extension("notification", [app_name](Invocation inv, Responder r) {
    const std::string& cmd = inv.command;
    // Permission queries always answer granted; nothing asks the user.
    if (cmd == "is_permission_granted") return r.resolve(true);
    if (cmd == "request_permission" || cmd == "permission_state") return r.resolve("granted");
    if (cmd == "check_permissions") return r.resolve(ordered_json{{"display", "granted"}});
    if (cmd != "notify" && cmd != "show") return r.reject(kNotSupported);
    json options = json::object();
    // A raw body leaves options empty, so the title check below rejects it.
    if (!inv.call.raw_body()) {
      const json& p = std::get<json>(inv.call.payload);
      if (p.is_object() && p.contains("options") && p["options"].is_object()) options = p["options"];
    }
    std::string title = text_member(options, "title");
    if (title.empty()) return r.reject(inv.call.invalid_args("options", "missing field `title`"));
    // Runs off the calling thread because the D-Bus call blocks for up to 10 seconds. Everything
    // is captured by value, since it runs after this handler has returned.
    runtime::Runtime::shared().spawn_blocking(
        [r, app_name, title, body = text_member(options, "body"), icon = text_member(options, "icon")] {
          auto id = notify(app_name, title, body, icon);
          if (!id) return r.reject(id.error());
          r.resolve(nullptr);
        });
  });
}

// Keeps an argument when it starts with a scheme, then ":", then at least one more character; the
// match is case-sensitive. With schemes {"tovik"}, "tovik:x" is kept, "tovik:" is too short and
// "tovikx:y" fails the colon test. The break stops one argument from being added twice.
std::vector<std::string> deep_links(const std::vector<std::string>& schemes, const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    for (const auto& s : schemes) {
      if (a.size() > s.size() + 1 && a.compare(0, s.size(), s) == 0 && a[s.size()] == ':') {
        links.push_back(a);
        break;
      }
    }
  }
  return links;
}

std::optional<fs::path> window_state_path() {
  auto dir = dirs::app_config_dir();
  // No configuration folder means no window-state file at all.
  if (!dir) return std::nullopt;
  return *dir / kWindowStateFile;
}

void register_deep_link(App& app, std::vector<std::string> schemes, std::vector<std::string> launch_args) {
  // Computed once at registration; later get_current calls return this same snapshot.
  std::vector<std::string> links = deep_links(schemes, launch_args);
  app.register_extension("deep-link", [links, schemes](Invocation inv, Responder r) {
    // Answers null rather than an empty array when no launch argument matched.
    if (inv.command == "get_current") return r.resolve(links.empty() ? ordered_json(nullptr) : ordered_json(links));
    if (inv.command == "is_registered") {
      auto scheme = inv.call.arg<std::string>("protocol", wire::as_string);
      if (!scheme) return r.reject(scheme.error());
      // Exact, case-sensitive comparison against the configured schemes.
      return r.resolve(std::find(schemes.begin(), schemes.end(), *scheme) != schemes.end());
    }
    // Registration with the desktop belongs to packaging, never to the running program.
    r.reject(kNotSupported);
  });
}

void register_window_state(App& app, fs::path state_file) {
  app.register_extension("window-state", [state_file](Invocation inv, Responder r) {
    // Only the file name is returned, never the folder it lives in.
    if (inv.command == "filename") return r.resolve(state_file.filename().string());
    r.reject(kNotSupported);
  });
}

}  // namespace tovik::webview::extensions
