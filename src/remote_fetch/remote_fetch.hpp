#pragma once
// The remote fetch: one HTTPS request for the page under the request rules, every hop's host
// resolved once, vetted and pinned, redirects followed here (at most five), no proxy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "remote_fetch/http_client.hpp"
#include "remote_fetch/rules.hpp"

namespace tovik::remote_fetch {

struct RemoteFetchRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::vector<std::uint8_t>> body;
  std::optional<std::uint64_t> timeout_ms;
};

struct RemoteFetchResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::string url;
  HeaderList headers;
  std::vector<std::uint8_t> body;
};

// The JSON forms: an object or a five-element array; the exact reader messages.
Result<RemoteFetchRequest> decode_request(const nlohmann::json& value);
nlohmann::ordered_json encode_response(const RemoteFetchResponse& response);
// The same answer written straight to compact JSON text: a body of n bytes becomes about 4n bytes
// of text, where a JSON value holding it would take 16 bytes per body byte before it is written.
std::string write_response(const RemoteFetchResponse& response);

inline constexpr std::uint64_t kMaxBody = 268435456;  // 256 MiB, both ways
inline constexpr int kMaxRedirects = 5;
std::chrono::milliseconds hop_timeout(std::optional<std::uint64_t> timeout_ms);
const std::string& user_agent();

// Resolves (host, port) to every address the system resolver knows, in its order.
using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);

// The fetch engine. The program uses `Engine::production()` (the system resolver, public addresses
// only, the system's trust store); nothing the page sends, no file and no environment variable can
// change those. Tests construct their own with a fake resolver and a policy admitting loopback.
class Engine {
 public:
  // `response_cap` exists so tests can exercise the streamed-body cap without 256 MiB of traffic.
  Engine(Resolver resolver, http::AddressPolicy policy, std::string ca_file = {},
         std::uint64_t response_cap = kMaxBody);
  static const Engine& production();

  Result<RemoteFetchResponse> fetch(RemoteFetchRequest request) const;

 private:
  Result<http::Pin> vet_host(const url::Url& address) const;
  Resolver resolver_;
  http::AddressPolicy policy_;
  std::string ca_file_;
  std::uint64_t response_cap_;
};

// The command's handler: `Engine::production().fetch(request)`. Blocking (run it on the pool).
Result<RemoteFetchResponse> remote_fetch(RemoteFetchRequest request);

}  // namespace tovik::remote_fetch
