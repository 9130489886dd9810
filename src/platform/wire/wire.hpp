#pragma once
// The decoding layer every page command shares: named JSON arguments turned into typed values, or
// one exact message text. Messages follow the JSON reader's conventions ("invalid type: integer `5`,
// expected a string", "missing field `url`", …) and the command bridge wraps argument failures in
// "invalid args `key` for command `name`: message".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace tovik::wire {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How a found value is named in messages: "null", "boolean `true`", "integer `-1`",
// "floating point `1280.0`", "string \"text\"", "sequence", "map".
std::string describe(const json& value);
// Shortest decimal that reads back as the same double, always with a fraction ("1280.0").
std::string float_text(double value);

std::string invalid_type(const json& found, std::string_view expected);
std::string invalid_value(const json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);

// Primitive decoders; `expected` names the type in messages.
Result<std::string> as_string(const json& v);                       // "a string"
Result<bool> as_bool(const json& v);                                // "a boolean"
Result<std::uint64_t> as_unsigned(const json& v, std::uint64_t max, std::string_view expected);  // "u16", "u32", "u64"
Result<std::int64_t> as_signed(const json& v, std::int64_t min, std::int64_t max, std::string_view expected);
Result<double> as_f64(const json& v);                               // "f64"
// A sequence of u8, or the bytes the bridge carried for a byte list (a binary value, byte_lists.hpp).
Result<std::vector<std::uint8_t>> as_bytes(const json& v);
inline Result<std::uint16_t> as_u16(const json& v) {
  auto r = as_unsigned(v, 0xFFFF, "u16");
  if (!r) return std::move(r).take_error();
  return static_cast<std::uint16_t>(*r);
}
inline Result<std::uint32_t> as_u32(const json& v) {
  auto r = as_unsigned(v, 0xFFFFFFFFu, "u32");
  if (!r) return std::move(r).take_error();
  return static_cast<std::uint32_t>(*r);
}
inline Result<std::uint64_t> as_u64(const json& v) { return as_unsigned(v, UINT64_MAX, "u64"); }
inline Result<std::uint64_t> as_usize(const json& v) { return as_unsigned(v, UINT64_MAX, "usize"); }

// A list whose elements all decode with `element`.
template <class T>
Result<std::vector<T>> as_list(const json& v, const std::function<Result<T>(const json&)>& element) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = element(e);
    if (!r) return std::move(r).take_error();
    out.push_back(std::move(*r));
  }
  return out;
}

// One page command call as the bridge hands it to a router: the name and its payload, either a JSON
// value (normally an object of named arguments) or a raw body.
struct Call {
  std::string command;
  std::variant<json, std::string> payload;
  std::vector<std::pair<std::string, std::string>> headers;  // read by raw-body commands only
  // Identifies the calling web view for its whole life (never reused); 0 when unknown.
  std::uint64_t view_id = 0;

  const std::string* raw_body() const { return std::get_if<std::string>(&payload); }
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive

  // Required byte-list argument `key`, as arg(key, as_bytes) gives it; bytes the bridge carried
  // packed are moved out of the call (once), so a large export is not copied.
  Result<std::vector<std::uint8_t>> take_bytes(std::string_view key);

  // Required argument `key`, decoded by `decode`; the failure text is the bridge's full message.
  template <class T>
  Result<T> arg(std::string_view key, Result<T> (*decode)(const json&)) const {
    return arg<T>(key, std::function<Result<T>(const json&)>(decode));
  }
  template <class T>
  Result<T> arg(std::string_view key, const std::function<Result<T>(const json&)>& decode) const {
    const json* v = member(key);
    if (v == nullptr) {
      if (raw_body() != nullptr) return err(bytes_payload_message(key));
      return err(invalid_args(key, missing_key_message(key)));
    }
    auto r = decode(*v);
    if (!r) return err(invalid_args(key, r.error()));
    return r;
  }
  // Optional argument: absent when missing or null.
  template <class T>
  Result<std::optional<T>> opt(std::string_view key, Result<T> (*decode)(const json&)) const {
    return opt<T>(key, std::function<Result<T>(const json&)>(decode));
  }
  template <class T>
  Result<std::optional<T>> opt(std::string_view key, const std::function<Result<T>(const json&)>& decode) const {
    if (raw_body() != nullptr) return err(bytes_payload_message(key));
    const json* v = member(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = decode(*v);
    if (!r) return err(invalid_args(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  std::string invalid_args(std::string_view key, std::string_view message) const;
  std::string missing_key_message(std::string_view key) const;
  std::string bytes_payload_message(std::string_view key) const;

 private:
  const json* member(std::string_view key) const;
};

// The bridge's answer to a command not in the running mode's table.
std::string command_not_found(std::string_view command);
// The bridge's answers to a call it cannot read: arguments that are not JSON, and a call whose
// framing is broken.
std::string invalid_json_arguments(std::string_view command);
inline constexpr std::string_view kMalformedCall = "malformed command message";

// The JSON reader's description of a fault (an exception's what()) without its
// "[json.exception.parse_error.101] " tag: "parse error at line 1, column 2: …".
std::string json_error_text(std::string_view what);

}  // namespace tovik::wire
