// Base64 text from the page (byte arguments, wallpaper and model bytes, transport payloads): the
// strict decoder and the transport's lenient one, each against the encoder.
#include "fuzz/support.hpp"
#include "native_transport/sessions.hpp"
#include "platform/core/base64.hpp"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::uint8_t> bytes(data, data + size);
  // Whatever decodes strictly is whole groups of four, three bytes for each less the padding.
  if (auto strict = base64::decode(text)) {
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    FUZZ_CHECK(text.size() % 4 == 0 && strict->size() == text.size() / 4 * 3 - padding);
  }
  // Encoded bytes come back whole from both decoders, also with white space between the groups.
  const std::string encoded = base64::encode(bytes);
  FUZZ_CHECK(base64::decode(encoded) == bytes);
  FUZZ_CHECK(native_transport::base64_decode(encoded) == bytes);
  std::string spaced;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i % 7 == 3) spaced += "\n ";
    spaced += encoded[i];
  }
  FUZZ_CHECK(native_transport::base64_decode(spaced) == bytes);
  // The lenient decoder reads anything; the strict one agrees with it where both decode.
  const auto lenient = native_transport::base64_decode(text);
  if (auto strict = base64::decode(text)) FUZZ_CHECK(lenient && *lenient == *strict);
  return 0;
}
