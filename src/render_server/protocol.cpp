/*
 * Decodes render-server requests and encodes the replies and their frames. parse_request accepts
 * either a JSON object keyed by the names in kFields or an array giving them by position; both
 * forms fill the Request through set_field. build_args turns a request into the argument list of a
 * "run" command. token_matches and fresh_token handle the shared secret, the *_reply functions
 * build compact JSON, and write_frame sends one reply prefixed with its length.
 */
#include "render_server/protocol.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/core/base64.hpp"
#include "platform/core/text.hpp"
#include "platform/core/unicode.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::render_server {
using json = nlohmann::json;

namespace {

// A field's position here is its index. Array elements map to it in order, and set_field switches
// on it, so reordering changes both the array form and which member each key fills.
constexpr const char* kFields[] = {"token", "op", "toolUrl", "toolId", "query", "format", "params", "outPath"};

// JSON null means absent. Any other value that is not a string gets the error from
// wire::as_string.
Result<std::optional<std::string>> optional_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = wire::as_string(v);
  if (!s) return std::move(s).take_error();
  return std::optional<std::string>(std::move(*s));
}

// Null means no map. Otherwise every value must be a string, and the keys are kept as given.
Result<std::optional<std::map<std::string, std::string>>> optional_params(const json& v) {
  if (v.is_null()) return std::optional<std::map<std::string, std::string>>{};
  if (!v.is_object()) return err(wire::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, value] : v.items()) {
    auto s = wire::as_string(value);
    if (!s) return std::move(s).take_error();
    out[k] = std::move(*s);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// Decodes field `index` (declaration order) into the request.
Status set_field(Request& r, int index, const json& v) {
  // Each optional field takes null as absent, and anything else must be a string.
  auto assign = [&](std::optional<std::string>& slot) -> Status {
    auto s = optional_string(v);
    if (!s) return std::move(s).take_error();
    slot = std::move(*s);
    return {};
  };
  switch (index) {
    case 0: {
      auto s = wire::as_string(v);  // null is an error for the token
      if (!s) return std::move(s).take_error();
      r.token = std::move(*s);
      return {};
    }
    case 1: return assign(r.op);
    case 2: return assign(r.tool_url);
    case 3: return assign(r.tool_id);
    case 4: return assign(r.query);
    case 5: return assign(r.format);
    case 6: {
      auto p = optional_params(v);
      if (!p) return std::move(p).take_error();
      r.params = std::move(*p);
      return {};
    }
    // Index 7, outPath, lands here. Callers pass only indices 0 to 7.
    default: return assign(r.out_path);
  }
}

// Returns -1 for a name that is not a request field. Matching is exact and case-sensitive.
int field_index(std::string_view key) {
  for (int i = 0; i < 8; ++i)
    if (key == kFields[i]) return i;
  return -1;
}

std::string parse_error_text(std::string_view what) {
  // The description quotes the bytes last read, which need not be UTF-8; the reply must be.
  return text::utf8_lossy(wire::json_error_text(what));
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A parameter name must start with a letter or underscore, then continue with letters, digits,
// '.', '_' or '-', so it can never begin with '-'. std::isalpha and std::isalnum follow the
// current locale.
bool usable_param_name(std::string_view key) {
  if (key.empty()) return false;
  const auto first = static_cast<unsigned char>(key[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

// Absent, empty and all-white-space strings all count as blank.
bool blank(const std::optional<std::string>& s) { return !s || unicode::trim_white_space(*s).empty(); }

}  // namespace

// An object ignores unknown keys, an array takes up to eight values by position, and any other
// JSON value is an error. A field left out keeps the Request default, so a missing token stays
// empty.
Result<Request> parse_request(std::string_view body) {
  // A known key given twice at the top level is refused; the parser itself would keep the last one.
  std::string duplicate;
  std::set<std::string> seen;
  bool top_is_object = false;
  // Sees each parse event but only acts for the top-level object. At depth 1 it records the first
  // known key that appears twice. Returning true keeps every value, so the callback never alters
  // the parsed result.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
    if (top_is_object && depth == 1 && event == json::parse_event_t::key && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (field_index(key) >= 0 && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  // The JSON reader skips a leading byte-order mark; in a request it is not white space.
  if (body.starts_with(kByteOrderMark))
    return err("parse error at line 1, column 1: syntax error while parsing value - a byte-order mark is not JSON "
               "white space");
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), watch);
  } catch (const json::exception& e) {
    return err(parse_error_text(e.what()));
  }
  // This runs only after a successful parse, so a syntax error is reported before any duplicate.
  if (!duplicate.empty()) return err("duplicate field `" + duplicate + "`");

  Request r;
  if (doc.is_object()) {
    // nlohmann objects iterate in sorted key order, so when several fields are bad, the error
    // names the alphabetically first one.
    for (const auto& [key, value] : doc.items()) {
      const int index = field_index(key);
      if (index < 0) continue;
      if (auto s = set_field(r, index, value); !s) return std::move(s).take_error();
    }
    return r;
  }
  if (doc.is_array()) {
    // Example: nine elements are refused, while three fill token, op and toolUrl and leave the
    // rest unset.
    if (doc.size() > 8) return err(wire::invalid_length(doc.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < doc.size(); ++i)
      if (auto s = set_field(r, static_cast<int>(i), doc[i]); !s) return std::move(s).take_error();
    return r;
  }
  return err(wire::invalid_type(doc, "struct Request"));
}

Result<std::vector<std::string>> build_args(const Request& r) {
  std::string spec;
  if (!blank(r.tool_url)) {
    spec = std::string(unicode::trim_white_space(*r.tool_url));
  } else if (!blank(r.tool_id)) {
    spec = std::string(unicode::trim_white_space(*r.tool_id));
    if (!blank(r.query)) {
      std::string_view q = unicode::trim_white_space(*r.query);
      while (!q.empty() && q.front() == '?') q.remove_prefix(1);
      spec += "?";
      spec += q;
    }
  } else {
    return err("a render job needs toolUrl, or toolId with an optional query");
  }
  std::vector<std::string> args{"run", spec};
  if (r.params) {
    for (const auto& [key, value] : *r.params) {
      // The first bad name ends the call. Values are not checked and are passed as given.
      if (!usable_param_name(key)) return err("\"" + key + "\" is not a usable parameter name");
      args.push_back("--" + key + "=" + value);
    }
  }
  if (!blank(r.format)) args.push_back("--format=" + std::string(unicode::trim_white_space(*r.format)));
  if (!blank(r.out_path)) {
    const std::string_view path = unicode::trim_white_space(*r.out_path);
    if (path == "-") return err("a render job cannot write to stdout; leave outPath out to get the bytes back");
    args.push_back("--output=" + std::string(path));
  }
  return args;
}

// The length is checked first, and an empty expected token never matches. After that the loop
// visits every byte instead of stopping at the first difference.
bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char sink = diff;
  return sink == 0;
}

// Fills 16 random bytes, continuing after short reads and interruptions, and returns them as 32
// lowercase hex characters; byte 0xA7 becomes "a7". Any other getrandom failure gives nullopt.
std::optional<std::string> fresh_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : raw) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// dump throws when a string is not valid UTF-8, and then the fixed fallback reply is returned.
std::string json_reply(const json& value) {
  try {
    return value.dump();  // nlohmann objects keep their keys sorted; compact; UTF-8 unescaped
  } catch (const json::exception&) {
    return std::string(kFallbackReply);
  }
}

std::string error_reply(std::string_view message) {
  return json_reply(json{{"error", std::string(message)}, {"ok", false}});
}

std::string ping_reply(std::uint64_t pid, std::string_view version) {
  return json_reply(json{{"ok", true}, {"pid", pid}, {"pong", true}, {"version", std::string(version)}});
}

// size is the raw byte count, not the length of the base64 text. filename is JSON null when
// absent.
std::string bytes_reply(const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& filename) {
  return json_reply(json{{"bytes", base64::encode(bytes)},
                         {"filename", filename ? json(*filename) : json(nullptr)},
                         {"ok", true},
                         {"size", static_cast<std::uint64_t>(bytes.size())}});
}

std::string written_reply(std::string_view path, std::uint64_t size) {
  return json_reply(json{{"ok", true}, {"path", std::string(path)}, {"size", size}});
}

namespace {
// Loops over partial sends. MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE
// signal.
Status send_all(int fd, const char* data, std::size_t size, const char* what) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string(what) + std::strerror(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

// The body is preceded by its length in four big-endian bytes, so a 300-byte body gets 00 00 01
// 2C. A body of 2^32 bytes or more is refused before anything is sent.
Status write_frame(int fd, std::string_view body) {
  if (body.size() >= (std::uint64_t{1} << 32)) return err("reply is too large to frame");
  const auto n = static_cast<std::uint32_t>(body.size());
  const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
  if (auto s = send_all(fd, head, 4, "could not write the frame length: "); !s) return s;
  return send_all(fd, body.data(), body.size(), "could not write the frame body: ");
}

}  // namespace tovik::render_server
