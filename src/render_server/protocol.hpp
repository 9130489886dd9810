#pragma once
// The render server's wire interface: one length-prefixed JSON request per connection, one reply.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace tovik::render_server {

inline constexpr std::uint32_t kMaxRequestBytes = 1048576;

struct Request {
  std::string token;  // empty when absent
  std::optional<std::string> op;
  std::optional<std::string> tool_url;
  std::optional<std::string> tool_id;
  std::optional<std::string> query;
  std::optional<std::string> format;
  std::optional<std::map<std::string, std::string>> params;  // ascending key order
  std::optional<std::string> out_path;
};

// Reads a request body; the error is the JSON reader's description of the fault.
Result<Request> parse_request(std::string_view body);

// The command-line arguments a user would type for the same render ("run", spec, --flags…).
Result<std::vector<std::string>> build_args(const Request& request);

// Comparison whose time depends only on the lengths.
bool token_matches(std::string_view expected, std::string_view given);

// 16 random bytes as 32 lower-case hex digits; absent when the random source fails.
std::optional<std::string> fresh_token();

// Compact JSON with keys in ascending byte order; the fixed fallback when the value cannot be written.
std::string json_reply(const nlohmann::json& value);
std::string error_reply(std::string_view message);
std::string ping_reply(std::uint64_t pid, std::string_view version);
std::string bytes_reply(const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& filename);
std::string written_reply(std::string_view path, std::uint64_t size);
inline constexpr std::string_view kFallbackReply = R"({"ok":false,"error":"could not encode the reply"})";

// Writes the 4-byte big-endian length, then the body (MSG_NOSIGNAL on every write).
Status write_frame(int fd, std::string_view body);

}  // namespace tovik::render_server
