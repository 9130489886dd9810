// tokenizer.json as a page may stage it for the rewriting model, then text encoded and ids decoded
// with what loaded. Input: the file's text, optionally followed by a NUL and the text to encode.
#include <array>

#include "fuzz/support.hpp"
#include "platform/core/text.hpp"
#include "platform/tokenizer/tokenizer.hpp"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  auto loaded = tokenizer::Tokenizer::from_json(input.substr(0, nul));
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().empty());
    return 0;
  }
  const tokenizer::Tokenizer& t = *loaded;
  const std::array<std::string_view, 3> samples = {
      nul == std::string_view::npos ? std::string_view("Hello, world! 123  \xc3\xa9t\xc3\xa9") : input.substr(nul + 1),
      "", "<s>\n\t  x</s>"};
  for (const auto text : samples) {
    for (const bool special : {true, false}) {
      auto ids = t.encode(text, special);
      if (!ids) continue;
      for (const auto id : *ids) {
        FUZZ_CHECK(id < t.vocab_size());
        (void)t.id_to_token(id);
        (void)t.is_special(id);
      }
      for (const bool skip : {true, false}) {
        auto back = t.decode(*ids, skip);
        if (back) FUZZ_CHECK(text::is_valid_utf8(*back));
      }
    }
  }
  // Ids the model may produce that the vocabulary does not hold are left out, never a fault.
  const std::array<std::uint32_t, 4> stray = {0, 1, static_cast<std::uint32_t>(t.vocab_size()), 0xFFFFFFFFu};
  (void)t.decode(stray, false);
  return 0;
}
