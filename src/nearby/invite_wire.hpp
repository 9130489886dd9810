#pragma once
// The invite protocol: one TCP connection, two length-prefixed JSON messages (an invite, then a
// reply or a decline), the exact text the writers produce, the reader's limits and error texts, and
// the receiver's acceptance window.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/result.hpp"
#include "platform/net/net.hpp"

namespace tovik::nearby {

inline constexpr std::size_t FRAME_MAX = 131072;
inline constexpr std::size_t RECEIVED_TOKEN_MAX = 16384;
inline constexpr std::size_t NONCE_MAX = 128;
inline constexpr std::uint64_t INVITE_LIFETIME_MS = 120000;
inline constexpr std::uint64_t EXPIRED_GRACE_MS = 30000;
inline constexpr std::uint64_t FUTURE_LIMIT_MS = 150000;

struct Invite {
  std::string token;
  std::string nonce;
  std::uint64_t exp = 0;
};
struct Reply {
  std::string token;
};
struct Decline {};
using Message = std::variant<Invite, Reply, Decline>;

// "frame too large" above 131,072 bytes (nothing written); otherwise the socket's error text.
Status write_frame(const net::Socket& stream, std::string_view body);
// "frame length out of range" for 0 or above 131,072 (nothing more read); else the socket's text.
Result<std::string> read_frame(const net::Socket& stream);

// The first failing check gives the text: "message too large", "unparseable message",
// "unsupported message version", "unknown message kind", then per kind "missing nonce",
// "nonce out of range", "missing token", "token out of range", "missing exp".
Result<Message> parse_message(std::string_view body);

void json_escape_into(std::string_view text, std::string& out);
std::string encode_invite(std::string_view token, std::uint64_t exp, std::string_view nonce);
std::string encode_reply(std::string_view token);
std::string encode_decline();  // 24 bytes

// The receiver's window: refused when expired more than 30 s ago, more than 150 s ahead, or when
// the token is longer than 16,384 bytes.
bool invite_acceptable(std::uint64_t now_ms, const Invite& invite);

}  // namespace tovik::nearby
