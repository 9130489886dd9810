#pragma once
// One HTTP exchange over libcurl with the settings every outbound fetch of the program shares: no
// proxy whatever the environment says, no content decoding, an explicit protocol list, an optional
// pin of the host name to vetted addresses (CURLOPT_RESOLVE) and a check of every socket address
// before it is dialled (the open-socket callback), so that no connection reaches an address the
// caller's policy refuses, whatever name resolution curl might do on its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_fetch/rules.hpp"

namespace tovik::http {

using remote_fetch::HeaderList;
using remote_fetch::IpAddress;

// Which addresses a connection may go to.
using AddressPolicy = std::function<bool(const IpAddress&)>;

struct Pin {
  std::string host;  // as it appears in the URL (no brackets for IPv6 literals: those are not pinned)
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  const std::vector<std::uint8_t>* body = nullptr;  // sent when not null and not empty
  std::string user_agent;                           // not sent when the headers carry "user-agent"
  std::chrono::milliseconds timeout{60000};         // whole exchange: connect, send, head and body
  long max_redirects = 0;                           // 0: 3xx responses come back as they are
  std::string protocols = "https";                  // curl protocol list, also for redirects
  std::optional<Pin> pin;
  AddressPolicy allow;   // null: every address
  std::string ca_file;   // extra trust anchor for tests; empty: the system's store
};

struct Head {
  std::uint16_t status = 0;
  HeaderList headers;  // names in lower case, values as received, arrival order
  std::optional<std::uint64_t> content_length;
  std::optional<std::string_view> first(std::string_view name) const;
};

enum class Verdict { Continue, Stop };

struct Outcome {
  enum class Kind { Done, Stopped, NotReached, BodyFailed, NoClient } kind = Kind::Done;
  std::string description;  // curl's description of a failure
  std::optional<Head> head;  // the final head, once seen
  std::optional<IpAddress> peer;  // the address of the last connection made, if any
  bool ok() const { return kind == Kind::Done; }
};

// Runs one exchange. `on_head` sees the final response head (3xx heads that curl follows are not
// shown) and may stop the exchange before any body byte is read; `on_chunk` receives the body and
// may stop it too (return false). Blocking; thread-safe.
Outcome perform(const Request& request, const std::function<Verdict(const Head&)>& on_head,
                const std::function<bool(std::string_view)>& on_chunk);

// Keeps only values made of TAB and 0x20..0x7E.
bool is_visible_ascii(std::string_view value);

}  // namespace tovik::http
