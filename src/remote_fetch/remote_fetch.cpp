/*
 * Decodes a fetch request from JSON, runs it, and writes the response back either as a JSON value
 * or as hand-built JSON text. Engine::fetch validates the URL, method, headers and body size, then
 * follows redirects itself, one hop at a time. Each hop resolves and vets the host through the
 * engine's resolver and address policy, pins curl to those addresses and caps the body it reads.
 * The production engine pairs the system resolver with the public-address policy.
 */
#include "remote_fetch/remote_fetch.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/wire/record.hpp"

namespace tovik::remote_fetch {

namespace {
using json = nlohmann::json;

constexpr std::string_view kStruct = "RemoteFetchRequest";

// A [name, value] pair as the reader takes a two-element tuple: elements decode in order, a short
// array fails at its first missing element, a long one once both have decoded.
Result<std::pair<std::string, std::string>> as_header_pair(const json& v) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (!v.is_array()) return err(wire::invalid_type(v, kTuple));
  std::string parts[2];
  for (std::size_t i = 0; i < 2; ++i) {
    // For example, ["accept"] decodes element 0 and then fails here with length 1; an element that
    // is not a string fails before any length check.
    if (i >= v.size()) return err(wire::invalid_length(i, kTuple));
    auto s = wire::as_string(v[i]);
    if (!s) return std::move(s).take_error();
    parts[i] = std::move(*s);
  }
  // ["a","b","c"] decodes both strings first and only then fails on its total length, 3.
  if (v.size() > 2) return err(wire::invalid_length(v.size(), "fewer elements in array"));
  return std::pair{std::move(parts[0]), std::move(parts[1])};
}

Result<HeaderList> as_headers(const json& v) {
  return wire::as_list<std::pair<std::string, std::string>>(v, as_header_pair);
}

// Field order is the array form's element order; "headers" may be left out of either form.
const std::array<wire::Field<RemoteFetchRequest>, 5> kFields = {{
    {"method", [](const json& v, RemoteFetchRequest& r) { return wire::store(wire::as_string(v), r.method); }, true},
    {"url", [](const json& v, RemoteFetchRequest& r) { return wire::store(wire::as_string(v), r.url); }, true},
    {"headers", [](const json& v, RemoteFetchRequest& r) { return wire::store(as_headers(v), r.headers); }, false,
     true},
    {"body", [](const json& v, RemoteFetchRequest& r) { return wire::store_opt(v, wire::as_bytes, r.body); }},
    {"timeoutMs", [](const json& v, RemoteFetchRequest& r) { return wire::store_opt(v, wire::as_u64, r.timeout_ms); }},
}};

}  // namespace

Result<RemoteFetchRequest> decode_request(const json& value) {
  return wire::decode_record(value, kStruct, kFields);
}

nlohmann::ordered_json encode_response(const RemoteFetchResponse& response) {
  nlohmann::ordered_json out;
  out["status"] = response.status;
  out["statusText"] = response.status_text;
  out["url"] = response.url;
  auto headers = nlohmann::ordered_json::array();
  for (const auto& [n, v] : response.headers) headers.push_back({n, v});
  out["headers"] = std::move(headers);
  out["body"] = response.body;
  return out;
}

std::string write_response(const RemoteFetchResponse& response) {
  // Strings go through the JSON writer (escaping, invalid UTF-8 replaced as the responder does);
  // the body's numbers are written by hand.
  const auto text = [](const std::string& s) {
    // Dumping one string gives its quoted, escaped JSON text; with replace, invalid UTF-8 becomes
    // U+FFFD instead of throwing.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out;
  out.reserve(96 + response.url.size() + response.body.size() * 4);
  out += "{\"status\":";
  out += std::to_string(response.status);
  out += ",\"statusText\":";
  out += text(response.status_text);
  out += ",\"url\":";
  out += text(response.url);
  out += ",\"headers\":[";
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    out += text(response.headers[i].first);
    out += ',';
    out += text(response.headers[i].second);
    out += ']';
  }
  out += "],\"body\":[";
  // Each byte as its decimal text and a comma, from a table, into a buffer sized for the worst case.
  static const auto kNumbers = [] {
    // Entry b holds b's decimal digits and a comma, left-aligned in four chars; shorter entries
    // end in zero padding.
    std::array<std::array<char, 4>, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      const auto digits = std::to_string(b) + ",";
      std::copy(digits.begin(), digits.end(), t[b].begin());
    }
    return t;
  }();
  const std::size_t start = out.size();
  out.resize(start + response.body.size() * 4);
  char* w = out.data() + start;
  for (const std::uint8_t b : response.body) {
    const auto& n = kNumbers[b];
    // All four chars are copied, but the pointer advances only by the entry's length. For example,
    // byte 7 writes "7," plus two pad chars and advances 2, and the next write covers the padding.
    // Four chars per byte keep the last copy inside the buffer.
    std::memcpy(w, n.data(), 4);
    w += b >= 100 ? 4 : b >= 10 ? 3 : 2;
  }
  // The last advance ended after a comma, so stepping back one drops it; the resize then trims the
  // unused worst-case tail.
  if (!response.body.empty()) --w;  // no comma after the last number
  out.resize(static_cast<std::size_t>(w - out.data()));
  out += "]}";
  return out;
}

// Each hop gets its own timeout: absent means 60000 ms, 500 rises to 1000, and 400000 falls to
// 300000.
std::chrono::milliseconds hop_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(60000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1000, 300000));
}

const std::string& user_agent() {
  static const std::string agent = "Tovik/1.0 (+https://tovik.app)";
  return agent;
}

// Asks for stream addresses of both families and keeps each address once, in the order returned.
// The getaddrinfo message becomes the error, and the list may be empty.
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return err(gai_strerror(rc));
  std::vector<IpAddress> out;
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    auto ip = IpAddress::from_sockaddr(p->ai_addr);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

Engine::Engine(Resolver resolver, http::AddressPolicy policy, std::string ca_file, std::uint64_t response_cap)
    : resolver_(std::move(resolver)),
      policy_(std::move(policy)),
      ca_file_(std::move(ca_file)),
      response_cap_(response_cap) {}

const Engine& Engine::production() {
  static const Engine engine(system_resolve, [](const IpAddress& ip) { return is_public_ip(ip); });
  return engine;
}

// An IP literal is its own only address; a name goes to the resolver. The pin is refused when no
// address comes back or when any one address fails the policy, so a single refused address rejects
// the whole name.
Result<http::Pin> Engine::vet_host(const url::Url& address) const {
  http::Pin pin;
  pin.port = address.port_or_default();
  if (auto ip = host_ip(address)) {
    pin.host = ip->to_string();
    pin.addresses.push_back(*ip);
  } else {
    pin.host = address.hostname();
    auto found = resolver_(pin.host, pin.port);
    if (!found) return err("The remote name could not be resolved.");
    pin.addresses = std::move(*found);
  }
  if (pin.addresses.empty()) return err("The remote address does not resolve to public network space.");
  for (const auto& a : pin.addresses)
    if (!policy_(a)) return err("The remote address does not resolve to public network space.");
  return pin;
}

Result<RemoteFetchResponse> Engine::fetch(RemoteFetchRequest request) const {
  // The checks run in this order, so the first invalid part of the request is the one reported.
  auto address = validate_url(request.url);
  if (!address) return std::move(address).take_error();
  auto method = validate_method(request.method);
  if (!method) return std::move(method).take_error();
  auto headers = validate_headers(std::move(request.headers));
  if (!headers) return std::move(headers).take_error();
  std::vector<std::uint8_t> body = request.body ? std::move(*request.body) : std::vector<std::uint8_t>{};
  if (body.size() > kMaxBody) return err("The request body is larger than Tovik will send.");
  const auto timeout = hop_timeout(request.timeout_ms);

  url::Url current = std::move(*address);
  std::string verb = std::move(*method);
  HeaderList header_set = std::move(*headers);
  const auto drop = [&header_set](std::string_view name) {
    std::erase_if(header_set, [name](const auto& h) { return h.first == name; });
  };

  // Hop 0 is the request itself, so up to kMaxRedirects redirects are followed, and each hop vets
  // its host afresh before connecting.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto pin = vet_host(current);
    if (!pin) return std::move(pin).take_error();

    http::Request req;
    req.method = verb;
    req.url = current.href();
    req.headers = header_set;
    // Points into the local body, which lives until perform returns. The body is cleared when a
    // redirect turns the method into GET, so later hops then send nothing.
    req.body = body.empty() ? nullptr : &body;
    req.user_agent = user_agent();
    req.timeout = timeout;
    req.protocols = "https";
    // IP literals need no pin: curl makes no lookup for them; the socket check still applies.
    if (!host_ip(current)) req.pin = *pin;
    // curl may dial only an address that passes the policy and was vetted for this hop; this also
    // covers IP literals, which carry no pin.
    req.allow = [this, addresses = pin->addresses](const IpAddress& ip) {
      return policy_(ip) && std::find(addresses.begin(), addresses.end(), ip) != addresses.end();
    };
    req.ca_file = ca_file_;

    std::vector<std::uint8_t> received;
    std::optional<std::string> body_error;
    // Redirect heads are stopped, so this loop follows them itself with vetting. A declared length
    // over the cap stops before any body byte, except for HEAD, which gets no body.
    const auto on_head = [&](const http::Head& head) {
      if (head.status >= 300 && head.status <= 399) return http::Verdict::Stop;
      if (verb != "HEAD" && head.content_length && *head.content_length > response_cap_) {
        body_error = "The remote response is larger than Tovik will read.";
        return http::Verdict::Stop;
      }
      return http::Verdict::Continue;
    };
    const auto on_chunk = [&](std::string_view chunk) {
      // Counts the body as it arrives, so a response without a length header is still held to the
      // cap.
      if (received.size() + chunk.size() > response_cap_) {
        body_error = "The remote response is larger than Tovik will read.";
        received.clear();
        return false;
      }
      received.insert(received.end(), chunk.begin(), chunk.end());
      return true;
    };
    auto outcome = http::perform(req, on_head, on_chunk);
    // This is checked first because a cap stop leaves the outcome Stopped with a head, which would
    // otherwise pass the checks below as a finished response.
    if (body_error) return err(*body_error);
    if (outcome.kind == http::Outcome::Kind::NoClient) return err("The native HTTP client could not be created.");
    if (outcome.kind == http::Outcome::Kind::NotReached || !outcome.head)
      return err("The remote service could not be reached.");
    if (outcome.kind == http::Outcome::Kind::BodyFailed) return err("The remote response ended unexpectedly.");
    const auto& head = *outcome.head;

    if (head.status >= 300 && head.status <= 399) {
      if (hop == kMaxRedirects) return err("The remote service redirected too many times.");
      const auto location = head.first("location");
      // The location must be visible ASCII; a relative one such as /next resolves against the
      // current URL.
      if (!location || !http::is_visible_ascii(*location))
        return err("The remote service redirected without a valid destination.");
      auto target = url::parse(*location, &current);
      if (!target) return err("The remote service redirected to an invalid destination.");
      auto next = validate_url(target->href());
      if (!next) return std::move(next).take_error();
      // Credentials stay with the origin they were given to; a hop to another origin loses them.
      if (origin(current) != origin(*next)) {
        drop("authorization");
        drop("cookie");
      }
      // A 303, or a 301 or 302 after a POST, becomes a bodiless GET. A 307, a 308 and other cases
      // resend the same method and body.
      if (head.status == 303 || ((head.status == 301 || head.status == 302) && verb == "POST")) {
        verb = "GET";
        body.clear();
        drop("content-type");
      }
      current = std::move(*next);
      continue;
    }

    RemoteFetchResponse response;
    response.status = head.status;
    response.status_text = reason_phrase(head.status);
    response.url = current.href();
    // Names in first-arrival order, each name's values in arrival order.
    std::vector<std::string> names;
    for (const auto& h : head.headers)
      if (std::find(names.begin(), names.end(), h.first) == names.end()) names.push_back(h.first);
    for (const auto& name : names)
      for (const auto& [n, v] : head.headers)
        if (n == name && http::is_visible_ascii(v)) response.headers.emplace_back(n, v);
    response.body = std::move(received);
    return response;
  }
  return err("The remote service redirected too many times.");
}

// Runs the request on the process-wide production engine.
Result<RemoteFetchResponse> remote_fetch(RemoteFetchRequest request) {
  return Engine::production().fetch(std::move(request));
}

}  // namespace tovik::remote_fetch
