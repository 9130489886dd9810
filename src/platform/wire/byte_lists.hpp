#pragma once
// Byte lists on the page bridge. A byte list (a JSON list of numbers 0–255, one per byte) is the
// costliest argument a page can send as JSON text: a 16 MiB export is some 60 MB of digits and
// commas, and parsed, one JSON value per byte. So the bridge sends the long byte lists of the
// commands named below as bytes: the call's body is the arguments' JSON text with null in each such
// list's place, then the lists' bytes one after another, and a header says where the text ends and
// which of the command's lists each run of bytes is. A list that is not all whole numbers 0–255
// stays JSON text, so its decoding and its messages are the JSON reader's as ever.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::wire {

// Where commands carry byte lists: the member names from the argument object down. An argument
// decoded with as_bytes (or Call::take_bytes) belongs here for its long lists to travel as bytes;
// one that is missing still works, as JSON text.
struct ByteListArgument {
  std::string_view command;
  std::vector<std::string_view> path;
};
const std::vector<ByteListArgument>& byte_list_arguments();
// The table for the bridge script: {"<command>": [[member, …], …], …}, a command's lists in the
// order of the table (a list's number in the layout header is its place there).
std::string byte_list_arguments_json();

inline constexpr std::string_view kPackedContentType = "application/vnd.tovik.args+bytes";
inline constexpr std::string_view kPackedLayoutHeader = "Tovik-Byte-Lists";

// Fills up to n bytes; answers how many (0 at the end of the body) or -1 when reading failed.
using BodyReader = std::function<std::ptrdiff_t(void* into, std::size_t n)>;

// Reads a packed call of `command` from its body. `layout` is the header's value: the length of the
// JSON text in bytes, then for each list "<number>:<length>", separated by single blanks. The
// answer is the argument object with each list in its place as a binary value (json::binary), read
// straight from the body into its bytes; as_bytes and Call::take_bytes take it as the list. Fails
// with kMalformedCall, or invalid_json_arguments when the text is not JSON.
Result<json> read_packed_call(std::string_view command, std::string_view layout, const BodyReader& read);

}  // namespace tovik::wire
