// The bridge's packed calls: a command's JSON text followed by its byte lists, with the layout header
// the page sets. The first byte chooses the command and the way:
//   even: the layout header and the body are the input's (a header piece, then the body), read in
//         pieces of the sizes the body reader's script gives;
//   odd:  the input makes the arguments (an object's text) and the lists' bytes, packed as the
//         bridge packs them: they must read back as the same arguments with the bytes in place.
// A length the body does not have only reserves address space, by design; lengths here stay below
// 16 MiB so that the fuzzer's memory limit measures memory in use.
#include <charconv>

#include "fuzz/support.hpp"
#include "platform/wire/byte_lists.hpp"

using namespace tovik;
using wire::json;

namespace {

constexpr std::size_t kLargest = std::size_t{1} << 24;

// Serves `body` in pieces whose sizes cycle through `steps` (each 1 to 256 bytes).
wire::BodyReader reader_over(const std::string& body, const std::string& steps, std::size_t& served) {
  return [&body, steps, &served, turn = std::size_t{0}](void* into, std::size_t n) mutable -> std::ptrdiff_t {
    std::size_t step = steps.empty() ? n : 1 + static_cast<unsigned char>(steps[turn++ % steps.size()]);
    step = std::min({step, n, body.size() - served});
    std::copy_n(body.data() + served, step, static_cast<char*>(into));
    served += step;
    return static_cast<std::ptrdiff_t>(step);
  };
}

bool lengths_in_reach(std::string_view layout) {
  std::size_t value = 0;
  for (std::size_t at = 0; at < layout.size(); ++at) {
    if (layout[at] < '0' || layout[at] > '9') continue;
    const auto [end, ec] = std::from_chars(layout.data() + at, layout.data() + layout.size(), value);
    if (ec != std::errc() || value >= kLargest) return false;
    at = static_cast<std::size_t>(end - layout.data());
  }
  return true;
}

void as_sent(std::string_view command, fuzz::Reader& in) {
  const std::string layout = in.piece(256);
  const std::string steps = in.piece(64);
  const std::string body = in.rest();
  if (!lengths_in_reach(layout)) return;
  std::size_t served = 0;
  auto args = wire::read_packed_call(command, layout, reader_over(body, steps, served));
  if (!args) {
    FUZZ_CHECK(args.error() == wire::kMalformedCall || args.error() == wire::invalid_json_arguments(command));
    return;
  }
  FUZZ_CHECK(args->is_object());
  FUZZ_CHECK(served == body.size());  // a call that reads is the whole body
}

void packed_by_the_bridge(const wire::ByteListArgument& list_of, std::size_t number, fuzz::Reader& in) {
  json args = json::parse(in.piece(2048), nullptr, false);
  if (!args.is_object()) return;
  // The list's place: objects along its path, null at its end, as the bridge leaves it.
  json* at = &args;
  for (const auto& member : list_of.path) {
    if (!at->is_object()) return;
    at = &(*at)[std::string(member)];
  }
  *at = nullptr;
  const std::string list = in.piece();
  const std::string steps = in.piece(64);
  const std::string text = args.dump();
  const std::string body = text + list;
  std::size_t served = 0;
  auto read = wire::read_packed_call(list_of.command,
                                     std::to_string(text.size()) + " " + std::to_string(number) + ":" +
                                         std::to_string(list.size()),
                                     reader_over(body, steps, served));
  FUZZ_CHECK(read);
  *at = json::binary(std::vector<std::uint8_t>(list.begin(), list.end()));
  FUZZ_CHECK(*read == args);
  const json* got = &*read;
  for (const auto& member : list_of.path) got = &got->at(std::string(member));
  auto bytes = wire::as_bytes(*got);
  FUZZ_CHECK(bytes && bytes->size() == list.size() && std::equal(bytes->begin(), bytes->end(), list.begin(),
                                                                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t choice = in.byte();
  const auto& table = wire::byte_list_arguments();
  const auto& entry = table[(choice >> 1) % table.size()];
  if ((choice & 1) == 0) {
    as_sent(entry.command, in);
  } else {
    // The entry's number among its command's lists.
    std::size_t number = 0;
    for (const auto& other : table) {
      if (&other == &entry) break;
      if (other.command == entry.command) ++number;
    }
    packed_by_the_bridge(entry, number, in);
  }
  return 0;
}
