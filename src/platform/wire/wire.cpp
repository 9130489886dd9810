/*
 * Builds the message texts and primitive decoders the page commands share. describe names a found
 * value, the invalid_* helpers wrap it into full messages, and each as_* decoder checks the JSON
 * type first (a type message) and then the range (a value message). Call's methods find named
 * members of an object payload and wrap a decoder's failure with the key and command name.
 */
#include "platform/wire/wire.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tovik::wire {

std::string float_text(double value) {
  // NaN and infinities are named by these texts, since to_chars would spell them otherwise.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  // With no precision, to_chars writes the shortest text that reads back as the same double; fixed
  // notation never uses an exponent. The fixed form of the largest double is about 309 digits,
  // within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // E.g. 1280.0 comes out as "1280" and becomes "1280.0"; 0.5 stays "0.5".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {
std::string quote_escaped(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}
}  // namespace

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string: return "string " + quote_escaped(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // A packed byte list is named exactly as the JSON list it replaced would be.
    case json::value_t::binary: return "sequence";  // a byte list the bridge carried as bytes
    case json::value_t::discarded: return "unit";
  }
  return "unit";
}

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}
std::string invalid_value(const json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

Result<std::string> as_string(const json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> as_bool(const json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// A float such as 5.0 is a type failure, not a value one: "invalid type: floating point `5.0`,
// expected u8"; -1 gives "invalid value: integer `-1`, expected u8".
Result<std::uint64_t> as_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return err(invalid_value(v, expected));
    return n;
  }
  if (v.is_number_integer()) {
    // Parsed text gives non-negative integers the unsigned type; values built in code may not.
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return err(invalid_value(v, expected));
    return static_cast<std::uint64_t>(n);
  }
  return err(invalid_type(v, expected));
}

Result<std::int64_t> as_signed(const json& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // An unsigned value is never below min, so only max is checked.
    if (n > static_cast<std::uint64_t>(max)) return err(invalid_value(v, expected));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return err(invalid_value(v, expected));
    return n;
  }
  return err(invalid_type(v, expected));
}

Result<double> as_f64(const json& v) {
  // Integers are accepted too and converted to double.
  if (!v.is_number()) return err(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::vector<std::uint8_t>> as_bytes(const json& v) {
  // The binary value is copied, leaving the call's bytes in place; take_bytes moves them instead.
  if (v.is_binary()) return std::vector<std::uint8_t>(v.get_binary());
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Each element must be a u8: [1, 256] fails at 256 with "invalid value: integer `256`,
    // expected u8".
    auto b = as_unsigned(e, 255, "u8");
    if (!b) return std::move(b).take_error();
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

// Names match ignoring ASCII case, compared only when the lengths agree; the first matching header
// wins.
std::optional<std::string> Call::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> Call::take_bytes(std::string_view key) {
  // A vector's move constructor leaves its source empty, so taking the same key twice gives no
  // bytes the second time. A key carried as a JSON list, or missing, goes through arg and
  // as_bytes.
  if (json* obj = std::get_if<json>(&payload); obj != nullptr && obj->is_object()) {
    if (auto it = obj->find(std::string(key)); it != obj->end() && it->is_binary())
      return std::move(static_cast<std::vector<std::uint8_t>&>(it->get_binary()));
  }
  return arg<std::vector<std::uint8_t>>(key, as_bytes);
}

// Null for a raw body or a non-object payload as well as a missing key; arg then tells these apart
// by raw_body.
const json* Call::member(std::string_view key) const {
  const json* obj = std::get_if<json>(&payload);
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(std::string(key));
  return it == obj->end() ? nullptr : &*it;
}

std::string Call::invalid_args(std::string_view key, std::string_view message) const {
  return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(message);
}
std::string Call::missing_key_message(std::string_view key) const {
  return "command " + command + " missing required key " + std::string(key);
}
std::string Call::bytes_payload_message(std::string_view key) const {
  return invalid_args(key, "command " + command + " expected a value for key " + std::string(key) +
                               " but the call carried a raw body");
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string json_error_text(std::string_view what) {
  // The tag is removed only when the text starts with "[json.exception." and contains "] "; any
  // other text is returned unchanged.
  if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return std::string(what);
}

std::string invalid_json_arguments(std::string_view command) {
  return "invalid JSON arguments for command `" + std::string(command) + "`";
}

}  // namespace tovik::wire
