#pragma once
// The request rules of the remote fetch: which addresses, methods and headers may leave the machine.
// Pure functions: no network, clock or shared state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/net/net.hpp"
#include "platform/url/url.hpp"

namespace tovik::remote_fetch {

// An IPv4 or IPv6 address (no port).
using IpAddress = net::IpAddr;

bool is_public_ip(const IpAddress& ip);

// The host of a parsed address as an IP address: IPv4 hosts and bracketed IPv6 literals (unwrapped).
std::optional<IpAddress> host_ip(const url::Url& address);

Result<url::Url> validate_url(std::string_view text);
Result<std::string> validate_method(std::string_view method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Validated request headers: lower-case names in the page's order, repeats kept.
Result<HeaderList> validate_headers(HeaderList headers);

struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
Origin origin(const url::Url& address);

// The standard reason phrase of a status code, or "" for a code without one.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace tovik::remote_fetch
