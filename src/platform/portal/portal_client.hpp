#pragma once
// The XDG desktop portal client: one private session-bus connection for every portal request of
// the process, and requests that wait for their method reply and their "Response" signal on a main
// context of their own, so that no portal traffic lands on the UI loop.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace tovik::portal {

inline constexpr const char* kDesktopName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The shared connection, made by the first caller that finds none; a failed attempt leaves none.
// The error is GDBus's own description.
Result<GDBusConnection*> connection();

enum class Presence { Present, Absent };
// Reads the interface's "version" property: InvalidArgs naming the interface means no portal
// implements it; any other failure counts as version 1, i.e. present.
Presence interface_presence(GDBusConnection* bus, const char* interface);

// "tovik_" and ten random letters and digits from the OS random source.
std::string handle_token();
// The Request object a portal creates for `token`, from the connection's unique name.
std::string request_path(std::string_view unique_name, std::string_view token);

struct Response {
  std::uint32_t code = 2;
  VariantPtr results;  // a{sv}
};

// Subscribes to the request's "Response" (from the portal only), calls `method` with the arguments
// `make_args` builds from the handle token, and waits for both the reply and the signal.
Result<Response> request(const char* interface, const char* method,
                         const std::function<GVariant*(const std::string& token)>& make_args);

}  // namespace tovik::portal
