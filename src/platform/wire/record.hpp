#pragma once
// Records decoded from the JSON reader's two forms, with its exact messages:
// - object form: keys visited in ascending byte order (the object model keeps them sorted; a key
//   repeated in the text keeps its last value), unknown keys skipped, the first value that fails
//   decides; then the first required field not seen, in field order, is "missing field `key`";
// - array form: elements in field order; a short array fails at the first missing element that
//   has no default with "invalid length i, expected struct Name with N elements"; a long one, once
//   its first N elements have decoded, with "invalid length n, expected fewer elements in array";
// - any other JSON value: "invalid type: …, expected struct Name".
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::wire {

template <class T>
struct Field {
  std::string_view key;
  Status (*decode)(const json& value, T& record);
  bool required = false;       // the object form must name it
  bool array_default = false;  // the array form may end before it
};

// Stores a decoded value, or passes the failure on.
template <class V>
Status store(Result<V> decoded, V& slot) {
  if (!decoded) return std::move(decoded).take_error();
  slot = std::move(*decoded);
  return {};
}
// An optional member: JSON null is absent, anything else must decode.
template <class V>
Status store_opt(const json& value, Result<V> (*decode)(const json&), std::optional<V>& slot) {
  if (value.is_null()) {
    slot.reset();
    return {};
  }
  auto decoded = decode(value);
  if (!decoded) return std::move(decoded).take_error();
  slot = std::move(*decoded);
  return {};
}

template <class T, std::size_t N>
Result<T> decode_record(const json& value, std::string_view name, const std::array<Field<T>, N>& fields,
                        T record = {}) {
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != it.key()) continue;
        seen[i] = true;
        if (auto s = fields[i].decode(it.value(), record); !s) return std::move(s).take_error();
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return err(missing_field(fields[i].key));
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        if (fields[i].array_default) continue;
        return err(invalid_length(i, "struct " + std::string(name) + " with " + std::to_string(N) + " elements"));
      }
      if (auto s = fields[i].decode(value[i], record); !s) return std::move(s).take_error();
    }
    if (value.size() > N) return err(invalid_length(value.size(), "fewer elements in array"));
    return record;
  }
  return err(invalid_type(value, "struct " + std::string(name)));
}

}  // namespace tovik::wire
