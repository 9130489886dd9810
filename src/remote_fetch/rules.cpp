/*
 * Applies the address, method and header rules of a remote request as pure checks. validate_url
 * parses the text and, when the host is an IP literal, uses host_ip and is_public_ip to refuse the
 * ranges listed in this file; host names pass through unjudged. validate_method and
 * validate_headers share the token grammar of is_token, and headers come back with lower-cased
 * names and transport-controlled names refused. origin and reason_phrase are plain lookups.
 */
#include "remote_fetch/rules.hpp"

#include <cstring>

namespace tovik::remote_fetch {

namespace {

bool in_v4(const std::uint8_t* a, std::uint32_t net, int prefix) {
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (v & mask) == net;
}

// An IPv4 address is public unless it falls in any refused network; any single match decides, so
// the order of the list does not matter.
bool public_v4(const std::uint8_t* a) {
  static constexpr std::pair<std::uint32_t, int> kRefused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0x64400000, 10}, {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},  // 224.0.0.0 and up
  };
  for (const auto& [net, prefix] : kRefused)
    if (in_v4(a, net, prefix)) return false;
  return true;
}

// Compares the first `bits` bits of b with net, a whole byte at a time and then one partial byte.
// For fe80::/9 the first byte is compared under mask 0xFF and the second under 0x80, so fe80
// through febf match. Bits beyond the bytes given in net are never checked.
bool prefix_match(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> net, int bits) {
  int i = 0;
  for (const auto byte : net) {
    const int take = bits >= 8 ? 8 : bits;
    if (take <= 0) break;
    // The shift is done in int, so 0xFF << 7 is 0x7F80; the cast keeps the low byte, 0x80.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((b[i] & mask) != (byte & mask)) return false;
    bits -= take;
    ++i;
  }
  return true;
}

}  // namespace

// IPv4 addresses go straight to the IPv4 list. An IPv4-mapped IPv6 address (ten zero bytes, then
// two 0xFF) is judged by its last four bytes under the same list, so it gets the same verdict as
// the IPv4 address it carries. Anything not refused below counts as public.
bool is_public_ip(const IpAddress& ip) {
  if (!ip.v6) return public_v4(ip.bytes.data());
  const auto& b = ip.bytes;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return public_v4(b.data() + 12);
  bool zero15 = true;
  // The first fifteen bytes must all be zero, so that the last byte alone decides between :: and
  // ::1.
  for (int i = 0; i < 15; ++i) zero15 = zero15 && b[i] == 0;
  if (zero15 && (b[15] == 0 || b[15] == 1)) return false;                   // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return false;                                  // fc00::/7
  if (prefix_match(b, {0xFE, 0x80}, 9)) return false;                       // fe80::/9
  if (b[0] == 0xFF) return false;                                           // ff00::/8
  if (prefix_match(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;    // 100::/64
  if (prefix_match(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return false;          // 2001:db8::/32
  return true;
}

// An IPv6 hostname keeps its brackets, so the first and last characters are dropped before
// parsing. A name shorter than two characters gives nullopt rather than an out-of-range substr.
// Any other host kind, such as a domain name, also gives nullopt.
std::optional<IpAddress> host_ip(const url::Url& address) {
  switch (address.host_kind()) {
    case url::HostKind::IPv4:
      return IpAddress::parse(address.hostname());
    case url::HostKind::IPv6: {
      auto h = address.hostname();
      if (h.size() < 2) return std::nullopt;
      return IpAddress::parse(h.substr(1, h.size() - 2));
    }
    default:
      return std::nullopt;
  }
}

// The checks run in a fixed order and the first failure wins: length, parse, scheme and host,
// credentials, then a literal IP host. A domain name passes here untouched, since only an IP
// literal can be judged without resolving it.
Result<url::Url> validate_url(std::string_view text) {
  if (text.size() > 8192) return err("The remote address is too long.");
  auto parsed = url::parse(text);
  if (!parsed) return err("The remote address is invalid.");
  // Any scheme other than https is refused, http included.
  if (parsed->scheme() != "https" || !parsed->has_host()) return err("Native remote requests require https.");
  if (parsed->has_credentials()) return err("The remote address must not contain credentials.");
  // IPv6 literals are unwrapped from their brackets and vetted like IPv4 ones.
  if (auto ip = host_ip(*parsed); ip && !is_public_ip(*ip))
    return err("The remote address does not resolve to public network space.");
  return std::move(*parsed);
}

namespace {
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminating zero, so without the c != 0 test a NUL byte would
  // count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}
// An empty string is not a token. Every byte must be a letter, a digit or one of the listed
// symbols, so bytes above 0x7F fail.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}
}  // namespace

// The method must be a token and must match a listed name exactly, case included. So "get" is
// refused as not allowed, while "GE T" is refused as invalid.
Result<std::string> validate_method(std::string_view method) {
  if (!is_token(method)) return err("The request method is invalid.");
  static constexpr std::string_view kAllowed[] = {"GET",   "HEAD",  "POST",  "PUT",     "DELETE",
                                                  "OPTIONS", "PATCH", "MKCOL", "PROPFIND"};
  for (const auto m : kAllowed)
    if (m == method) return std::string(method);
  return err("The request method is not allowed.");
}

// Checks each header in turn, and the first problem ends the call. The order per header is sizes,
// transport names, the name's grammar, then control characters in the value. On success the page's
// order and any repeated names are kept.
Result<HeaderList> validate_headers(HeaderList headers) {
  if (headers.size() > 64) return err("The request has too many headers.");
  static constexpr std::string_view kTransport[] = {"host",           "upgrade",          "connection",
                                                    "content-length", "proxy-connection", "transfer-encoding",
                                                    "proxy-authorization"};
  std::size_t total = 0;
  HeaderList out;
  out.reserve(headers.size());
  for (auto& [name, value] : headers) {
    const std::size_t add = name.size() + value.size();
    // The running total saturates at SIZE_MAX instead of wrapping, so an overflow still trips the
    // 65536 limit.
    total = add > SIZE_MAX - total ? SIZE_MAX : total + add;
    // A name may have at most 128 bytes and a value at most 16384. All names and values seen so
    // far may total at most 65536.
    if (name.size() > 128 || value.size() > 16384 || total > 65536) return err("The request headers are too large.");
    std::string lower = name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Any name starting with "sec-" is refused, in any case, as is each exact name in kTransport.
    bool transport = lower.size() >= 4 && lower.compare(0, 4, "sec-") == 0;
    for (const auto t : kTransport) transport = transport || lower == t;
    if (transport) return err("The request contains a transport-controlled header.");
    if (!is_token(name)) return err("A request header name is invalid.");
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      // Tab is the only control character allowed in a value. Bytes 0x80 and up pass unchanged.
      if ((c < 0x20 && c != '\t') || c == 0x7F) return err("A request header value is invalid.");
    }
    out.emplace_back(std::move(lower), std::move(value));
  }
  return out;
}

Origin origin(const url::Url& address) {
  Origin o;
  o.scheme = address.scheme();
  o.host = address.hostname();
  for (auto& c : o.host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (address.port()) {
    o.port = *address.port();
  } else {
    const auto s = address.scheme();
    // Any scheme not named here, https included, defaults to 443.
    o.port = (s == "http" || s == "ws") ? 80 : s == "ftp" ? 21 : 443;
  }
  return o;
}

// A code with no case, such as 299 or 600, gets the empty string.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace tovik::remote_fetch
