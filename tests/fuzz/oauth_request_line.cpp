// The request line a browser (or anything else on this machine) sends to the OAuth loopback
// listener. What it yields goes back to the page as text.
#include "fuzz/support.hpp"
#include "oauth/oauth.hpp"
#include "platform/core/text.hpp"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const auto request = oauth::read_return_request(line);
  if (!request) return 0;
  FUZZ_CHECK(text::is_valid_utf8(line));
  if (request->query) {
    FUZZ_CHECK(text::is_valid_utf8(*request->query));
    FUZZ_CHECK(line.find(*request->query) != std::string_view::npos);
  }
  (void)oauth::reply(request->query.has_value());
  return 0;
}
