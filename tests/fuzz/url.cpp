// The WHATWG URL parser on any text, alone or against a base ("input\0base"). A parsed URL's href
// must parse again to itself, and the getters must agree with the href they are cut from.
#include "fuzz/support.hpp"
#include "platform/url/url.hpp"

using namespace tovik;

namespace {

void check(const url::Url& u) {
  const std::string& href = u.href();
  FUZZ_CHECK(href.starts_with(u.protocol()) && u.protocol().ends_with(":"));
  FUZZ_CHECK(u.search().empty() || u.search().starts_with("?"));
  FUZZ_CHECK(u.hash().empty() || (u.hash().starts_with("#") && href.ends_with(u.hash())));
  FUZZ_CHECK(u.host().starts_with(u.hostname()));
  if (u.port()) FUZZ_CHECK(u.host() == std::string(u.hostname()) + ":" + std::to_string(*u.port()));
  FUZZ_CHECK(!u.has_credentials() || u.has_host());
  (void)u.origin();
  (void)u.port_or_default();
  // Serializing and parsing again is idempotent.
  auto again = url::parse(href);
  FUZZ_CHECK(again && again->href() == href);
  FUZZ_CHECK(again->pathname() == u.pathname() && again->host() == u.host() && again->search() == u.search());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t nul = text.find('\0');
  const std::string_view input = text.substr(0, nul);
  if (auto u = url::parse(input)) check(*u);
  if (nul != std::string_view::npos) {
    const std::string_view base_text = text.substr(nul + 1);
    const auto base = url::parse(base_text);
    const auto joined = url::parse(input, base_text);
    FUZZ_CHECK(joined.has_value() == (base && url::parse(input, &*base)));
    if (base) check(*base);
    if (joined) check(*joined);
  }
  if (auto ascii = url::domain_to_ascii(input)) {
    for (const char c : *ascii) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  }
  return 0;
}
