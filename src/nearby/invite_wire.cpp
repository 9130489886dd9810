/*
 * Framing and JSON codec for the invite messages. Each frame is a 4-byte big-endian length
 * followed by its body. parse_message first runs a SAX pass that refuses repeated protocol keys,
 * then a DOM parse into Wire fields, then checks each kind before building the Message variant.
 * The encoders write exact JSON text by hand through json_escape_into. invite_acceptable judges an
 * invite's expiry against the receiver's clock.
 */
#include "nearby/invite_wire.hpp"

#include <limits>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

namespace tovik::nearby {

// The length is written big-endian, so 300 bytes gives 00 00 01 2C. The size check comes before
// the cast, so the length is never truncated. When the head write fails, the body is not sent.
Status write_frame(const net::Socket& stream, std::string_view body) {
  if (body.size() > FRAME_MAX) return err("frame too large");
  const auto len = static_cast<std::uint32_t>(body.size());
  const std::uint8_t head[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
  if (auto st = stream.write_all(head); !st) return st;
  return stream.write_all({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

Result<std::string> read_frame(const net::Socket& stream) {
  std::uint8_t head[4];
  if (auto st = stream.read_exact(head); !st) return std::move(st).take_error();
  const std::uint32_t len = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                            (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
  // A zero length is refused, and the cap means a peer can make the reader allocate at most
  // 131,072 bytes.
  if (len == 0 || len > FRAME_MAX) return err("frame length out of range");
  std::string body(len, '\0');
  if (auto st = stream.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}); !st)
    return std::move(st).take_error();
  return body;
}

namespace {

// Refuses a body in which one of the protocol's keys appears twice in the top-level object; the
// DOM parser would silently keep the last one.
class DuplicateCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Scalar events are all accepted; only keys and nesting depth matter to this check.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Objects and arrays both raise the depth, so only keys of the top-level object are seen at
  // depth 1.
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    // Other keys may repeat. A second insert of a protocol key returns false, which stops
    // sax_parse with failure.
    if (k != "v" && k != "kind" && k != "token" && k != "exp" && k != "nonce") return true;
    return seen_.insert(k).second;
  }
  // Returning false makes malformed JSON fail in this pass too.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
};

struct Wire {
  std::uint32_t v = 0;
  std::string kind;
  std::optional<std::string> token;
  std::optional<std::uint64_t> exp;
  std::optional<std::string> nonce;
};

std::optional<Wire> read_wire(std::string_view body) {
  DuplicateCheck check;
  // Strict mode also refuses trailing content after the value. The DOM parse that follows runs
  // with exceptions off, so an error yields a discarded value.
  if (!nlohmann::json::sax_parse(body, &check, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Wire w;
  auto v = j.find("v");
  // v must be a non-negative integer that fits 32 bits; 1.0, -1 and 4294967296 are all refused.
  if (v == j.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  w.v = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return std::nullopt;
  w.kind = kind->get<std::string>();
  // An absent or null token or nonce leaves its field empty; any other non-string type rejects the
  // whole message.
  for (auto [key, slot] : {std::pair{"token", &w.token}, std::pair{"nonce", &w.nonce}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  // A negative exp is parsed as a signed integer and is refused here.
  if (auto it = j.find("exp"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    w.exp = it->get<std::uint64_t>();
  }
  return w;
}

// This only bounds the token by FRAME_MAX; the tighter 16,384-byte limit is applied later by
// invite_acceptable.
std::optional<std::string> token_error(const std::optional<std::string>& token) {
  if (!token) return "missing token";
  if (token->empty() || token->size() > FRAME_MAX) return "token out of range";
  return std::nullopt;
}

}  // namespace

Result<Message> parse_message(std::string_view body) {
  if (body.size() > FRAME_MAX) return err("message too large");
  auto w = read_wire(body);
  if (!w) return err("unparseable message");
  if (w->v != 1) return err("unsupported message version");
  if (w->kind == "reply") {
    if (auto e = token_error(w->token)) return err(*e);
    return Message(Reply{std::move(*w->token)});
  }
  // A decline ignores any token, nonce or exp it carries.
  if (w->kind == "decline") return Message(Decline{});
  if (w->kind == "invite") {
    if (!w->nonce) return err("missing nonce");
    // A nonce must be 1 to 128 bytes long.
    if (w->nonce->empty() || w->nonce->size() > NONCE_MAX) return err("nonce out of range");
    if (auto e = token_error(w->token)) return err(*e);
    if (!w->exp) return err("missing exp");
    return Message(Invite{std::move(*w->token), std::move(*w->nonce), *w->exp});
  }
  return err("unknown message kind");
}

void json_escape_into(std::string_view text, std::string& out) {
  static const char* digits = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

// The keys come out in a fixed order, for example
// {"v":1,"kind":"invite","token":"a","exp":5,"nonce":"n"}; exp is written in decimal.
std::string encode_invite(std::string_view token, std::uint64_t exp, std::string_view nonce) {
  std::string out = R"({"v":1,"kind":"invite","token":")";
  json_escape_into(token, out);
  out += R"(","exp":)" + std::to_string(exp) + R"(,"nonce":")";
  json_escape_into(nonce, out);
  out += "\"}";
  return out;
}

std::string encode_reply(std::string_view token) {
  std::string out = R"({"v":1,"kind":"reply","token":")";
  json_escape_into(token, out);
  out += "\"}";
  return out;
}

std::string encode_decline() { return R"({"v":1,"kind":"decline"})"; }

// saturating_add caps at the maximum, so an exp near 2^64 cannot wrap. With now 200,000, exp
// 150,000 is refused (200,000 > 180,000), and so is exp 400,000 (400,000 > 350,000).
bool invite_acceptable(std::uint64_t now, const Invite& invite) {
  auto saturating_add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  if (now > saturating_add(invite.exp, EXPIRED_GRACE_MS)) return false;
  if (invite.exp > saturating_add(now, FUTURE_LIMIT_MS)) return false;
  return invite.token.size() <= RECEIVED_TOKEN_MAX;
}

}  // namespace tovik::nearby
