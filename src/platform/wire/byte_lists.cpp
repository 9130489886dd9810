/*
 * Reads a packed call body: the layout header gives the JSON text's length and, for each byte
 * list, its number among the command's table entries and its byte count. The text is read and
 * parsed first, then each run of bytes is read straight into a binary value that replaces the null
 * left at that list's member path. lists_of numbers the command's entries, read_layout checks the
 * header against that count, read_exactly pulls bytes from the reader, and placeholder finds the
 * null slot. The body must end exactly after the last list.
 */
#include "platform/wire/byte_lists.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace tovik::wire {

const std::vector<ByteListArgument>& byte_list_arguments() {
  // Built once and returned by reference, so the pointers lists_of hands out stay valid. A
  // command's entries are numbered in table order, e.g. remote_fetch has one list, number 0, at
  // request.body.
  static const std::vector<ByteListArgument> table = {
      {"cli_write", {"bytes"}},
      {"desktop_set_wallpaper_bytes", {"bytes"}},
      {"remote_fetch", {"request", "body"}},
      {"plugin:fs|write_file", {"data"}},
      {"plugin:fs|write", {"data"}},
      {"plugin:image|new", {"rgba"}},
      {"plugin:image|from_bytes", {"bytes"}},
  };
  return table;
}

std::string byte_list_arguments_json() {
  json out = json::object();
  for (const auto& a : byte_list_arguments()) {
    json path = json::array();
    for (const auto& member : a.path) path.push_back(std::string(member));
    // operator[] creates a null member on a command's first entry, and push_back turns that null
    // into an array, giving e.g. {"remote_fetch":[["request","body"]]}.
    out[std::string(a.command)].push_back(std::move(path));
  }
  return out.dump();
}

namespace {

// An entry's index in the answer is the list number the layout header uses.
std::vector<const ByteListArgument*> lists_of(std::string_view command) {
  std::vector<const ByteListArgument*> out;
  for (const auto& a : byte_list_arguments())
    if (a.command == command) out.push_back(&a);
  return out;
}

// Plain decimal, no sign, no leading zero unless alone.
std::optional<std::size_t> decimal(std::string_view text) {
  // "0" passes but "01" and "" fail; from_chars takes no sign, and a value past size_t fails as
  // out of range.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Appends exactly n bytes of the body to `out`, or fails. The room is reserved at once (address
// space only) but filled as the bytes arrive, so a length the body does not have costs nothing.
template <class Container>
bool read_exactly(const BodyReader& read, Container& out, std::size_t n) {
  // The buffer grows 1 MiB at a time, so a length the body lacks never has more than one step of
  // bytes written ahead of what arrived.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  out.reserve(out.size() + n);
  while (n > 0) {
    const std::size_t at = out.size();
    out.resize(at + std::min(n, kStep));
    std::size_t filled = 0;
    while (at + filled < out.size()) {
      const std::ptrdiff_t got = read(out.data() + at + filled, out.size() - at - filled);
      // 0 means the body ended early and -1 that reading failed; either way the call is malformed.
      if (got <= 0) return false;
      filled += static_cast<std::size_t>(got);
    }
    n -= filled;
  }
  return true;
}

struct Layout {
  std::size_t text_length = 0;
  std::vector<std::pair<std::size_t, std::size_t>> lists;  // (number, length) in body order
};

// E.g. "12 0:5 1:3" gives text_length 12 and lists (0,5), (1,3). Tokens split on single blanks, so
// a doubled or trailing blank yields an empty token, which fails.
std::optional<Layout> read_layout(std::string_view text, std::size_t known_lists) {
  Layout layout;
  std::vector<bool> seen(known_lists, false);
  bool first = true;
  while (true) {
    const std::size_t blank = text.find(' ');
    const std::string_view token = text.substr(0, blank);
    if (first) {
      auto n = decimal(token);
      if (!n) return std::nullopt;
      layout.text_length = *n;
      first = false;
    } else {
      const std::size_t colon = token.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      auto number = decimal(token.substr(0, colon));
      auto length = decimal(token.substr(colon + 1));
      // A number must name one of the command's entries and appear once; a command with no entries
      // rejects every list.
      if (!number || !length || *number >= known_lists || seen[*number]) return std::nullopt;
      seen[*number] = true;
      layout.lists.emplace_back(*number, *length);
    }
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  // A header with only the text length is refused, since a packed call carries at least one list.
  if (layout.lists.empty()) return std::nullopt;
  return layout;
}

// The null a list left in the text, found by its members.
json* placeholder(json& args, const ByteListArgument& where) {
  json* at = &args;
  for (const auto& member : where.path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(member));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  // Only a null is replaced, so a list never overwrites a value the text actually carried.
  return at->is_null() ? at : nullptr;
}

}  // namespace

Result<json> read_packed_call(std::string_view command, std::string_view layout_text, const BodyReader& read) {
  const auto known = lists_of(command);
  const auto layout = read_layout(layout_text, known.size());
  if (!layout) return err(std::string(kMalformedCall));
  try {
    std::string text;
    if (!read_exactly(read, text, layout->text_length)) return err(std::string(kMalformedCall));
    // Parsing without exceptions yields a discarded value on bad text, answered with the
    // JSON-arguments message rather than the framing one.
    json args = json::parse(text, nullptr, false);
    if (args.is_discarded()) return err(invalid_json_arguments(command));
    if (!args.is_object()) return err(std::string(kMalformedCall));
    for (const auto& [number, length] : layout->lists) {
      // known[number] is in range because read_layout bounded every number by known.size().
      json* slot = placeholder(args, *known[number]);
      if (slot == nullptr) return err(std::string(kMalformedCall));
      std::vector<std::uint8_t> bytes;
      if (!read_exactly(read, bytes, length)) return err(std::string(kMalformedCall));
      *slot = json::binary(std::move(bytes));
    }
    char extra;
    // One more byte must not be there; a read of -1 also fails here.
    if (read(&extra, 1) != 0) return err(std::string(kMalformedCall));
    return args;
  } catch (const std::bad_alloc&) {
    // reserve with an absurd length throws instead of allocating.
    return err(std::string(kMalformedCall));  // a length no body could have
  } catch (const std::length_error&) {
    return err(std::string(kMalformedCall));
  }
}

}  // namespace tovik::wire
