/*
 * Parses URLs following the WHATWG URL standard's state machine and stores each result as one
 * serialized string plus offsets. Parser::run trims and cleans the input, then walks it byte by
 * byte through State, collecting scheme, credentials, host, port, path, query and fragment into
 * its own fields, and borrows parts from an optional base Url. finish then joins those fields into
 * href_ and records where each part starts; the Url accessors slice href_ with those offsets.
 * Hosts go through parse_host, which picks IPv6, opaque, IPv4 or a domain mapped with ICU's UTS
 * #46. Percent-encoding uses the EncodeSet tables, each built on the one before it.
 */
#include "platform/url/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/core/text.hpp"

namespace tovik::url {
namespace {

// ---- character classes -----------------------------------------------------------------------

constexpr bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Only A–Z change; bytes at or above 0x80 pass through, so UTF-8 sequences are never altered.
constexpr unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Callers check is_hex first; OR-ing 0x20 folds 'A'–'F' onto 'a'–'f', so 'B' gives 11.
constexpr int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Percent-encode sets as bit tables over the 128 ASCII bytes; every byte above 0x7E is encoded.
struct EncodeSet {
  // Indexed by byte value; has() never reads past the table, because bytes from 0x80 up return
  // true before the lookup.
  std::array<bool, 128> bits{};
  constexpr bool has(unsigned char c) const { return c >= 0x80 || bits[c]; }
};
// Starts from a copy of from when one is given, so each set is its parent plus extra; C0 controls
// and 0x7F are always added. As a result kUserinfo holds everything in kPath, which holds
// everything in kQuery.
constexpr EncodeSet make_set(const char* extra, const EncodeSet* from = nullptr) {
  EncodeSet s{};
  if (from != nullptr) s = *from;
  for (int c = 0; c < 0x20; ++c) s.bits[c] = true;
  s.bits[0x7F] = true;
  for (const char* p = extra; *p != 0; ++p) s.bits[static_cast<unsigned char>(*p)] = true;
  return s;
}
// Only the controls and DEL, as used for opaque paths and opaque hosts.
constexpr EncodeSet kC0 = make_set("");
constexpr EncodeSet kFragment = make_set(" \"<>`");
constexpr EncodeSet kQuery = make_set(" \"#<>");
// Special schemes also encode the apostrophe in queries.
constexpr EncodeSet kSpecialQuery = make_set("'", &kQuery);
// Node's URL (and the standard it follows) leaves "^" unencoded in paths.
constexpr EncodeSet kPath = make_set("?`{}", &kQuery);
// Adds the delimiters that would otherwise end a user name or password, such as ':' and '@'.
constexpr EncodeSet kUserinfo = make_set("/:;=@[\\]^|", &kPath);

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Example: a space (0x20) under kQuery becomes "%20"; hex digits are written in upper case.
inline void encode_byte(std::string& out, unsigned char c, const EncodeSet& set) {
  if (set.has(c)) {
    out.push_back('%');
    out.push_back(kHexUpper[c >> 4]);
    out.push_back(kHexUpper[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}
inline void encode_bytes(std::string& out, std::string_view s, const EncodeSet& set) {
  for (const char ch : s) encode_byte(out, static_cast<unsigned char>(ch), set);
}

// ---- special schemes --------------------------------------------------------------------------

struct Special {
  std::string_view name;
  int port;  // -1: none (file)
};
// Index 0 is a placeholder for every non-special scheme, so special_index can return 0 for "not
// special" and special_ doubles as a table index.
constexpr std::array<Special, 7> kSpecial{{
    {"", -1}, {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};
// Index of "file" in kSpecial; it must move with the table.
constexpr std::uint8_t kFile = 2;

// Starts at 1 so the empty placeholder never matches; the parser hands over schemes already
// lower-cased.
std::uint8_t special_index(std::string_view scheme) {
  for (std::uint8_t i = 1; i < kSpecial.size(); ++i)
    if (kSpecial[i].name == scheme) return i;
  return 0;
}

// ---- hosts ------------------------------------------------------------------------------------

constexpr bool forbidden_host(unsigned char c) {
  // Characters that may not appear in any host; opaque hosts are checked against this set alone.
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains also reject every C0 control, '%' and DEL; domain_to_ascii applies this after mapping.
constexpr bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Decodes only well-formed escapes; "%4" or "%zz" are copied as they are, so "a%zz%41" gives
// "a%zzA". The output may not be UTF-8, and parse_host repairs that.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// IPv4 number parser: absent on failure; values beyond 2^32 saturate (they fail later anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part fails, so "1..2" is not read as IPv4.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A "0x" prefix means hex, and a leading 0 with more digits means octal: "0x1A" is 26 and "017"
  // is 15, while a lone "0" stays decimal. "0x" alone yields 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_digit(c) || (radix == 8 && c > '7')) return std::nullopt;
      d = c - '0';
    }
    v = v * radix + d;
    // The cap at 2^40 keeps the next v * 16 inside 64 bits; any capped value is above 2^32, so
    // parse_ipv4 rejects it.
    if (v > (1ull << 40)) v = 1ull << 40;
  }
  return v;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, and the last label
// counts when it is all digits or a valid hex or octal number. "foo.09" ends in a number and then
// fails in parse_ipv4; "example.com" does not end in one.
bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (const char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
  if (digits) return true;
  return ipv4_number(last).has_value();
}

// Accepts up to four parts. Every part but the last must fit in a byte, and the last fills the
// remaining bytes. Example: "0x7f.1" gives 127 and 1; the last part must be below 2^24, and the
// value is 1 + (127 << 24), which serializes as 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<std::uint64_t, 4> nums{};
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Checked before a fifth part is read, so "1.2.3.4.5" fails.
    if (n == 4) return std::nullopt;
    const auto v = ipv4_number(part);
    if (!v) return std::nullopt;
    nums[n++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (nums[i] > 255) return std::nullopt;
  // With n parts, the last one has 5 - n bytes: a single part may span all 32 bits, and with four
  // parts it gets one byte.
  if (nums[n - 1] >= (1ull << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t v = nums[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

// Writes the most significant byte first, as a decimal dotted quad.
void serialize_ipv4(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((v >> (8 * i)) & 255);
    if (i > 0) out.push_back('.');
  }
}

// Parses the text between brackets into eight 16-bit pieces. compress records the piece index
// where "::" appeared, and the pieces read after it are shifted to the end afterwards. A leading
// colon must be part of a full "::" pair.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 past the end, so every lookahead also serves as an end check.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits; a fifth leaves p on a digit, which the checks below
    // reject.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          const int d = at(p) - '0';
          // Leading zeros are refused: "01" fails, while "0" alone is accepted. Each number must
          // stay at or below 255.
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 1.2 becomes 0x0102.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:", fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end. Example: "1::2" leaves 1 at index 0 and 2 at
  // index 2 with compress 2; one swap moves 2 to index 7, giving 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

// Writes lower-case hex without leading zeros. The piece before the compressed run already ends
// with ':', so only one more colon is added unless the run starts the address; for example
// 0:0:0:0:0:0:0:1 becomes "[::1]".
void serialize_ipv6(std::string& out, const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  out.push_back('[');
  // After the run, zeros are skipped up to the next nonzero piece; these are exactly the run's own
  // zeros, because the run was maximal.
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    int n = 0;
    unsigned v = a[i];
    char tmp[4];
    // Digits come out least significant first into tmp and are reversed into buf.
    do { tmp[n++] = "0123456789abcdef"[v & 15]; v >>= 4; } while (v != 0);
    for (int k = 0; k < n; ++k) buf[k] = tmp[n - 1 - k];
    out.append(buf, static_cast<std::size_t>(n));
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// Opened once, on first use, through a function-local static, whose initialization C++ makes
// thread-safe. The value is nullptr when ICU cannot open it, and then every domain that needs
// mapping fails.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_FAILURE(status) ? nullptr : p;
  }();
  return idna;
}

}  // namespace

// Returns the lower-cased ASCII form of a domain, or nothing on failure. Pure ASCII names with no
// label starting "xn--" skip ICU. All other names go through UTS #46 with bidi and ContextJ checks
// and nontransitional processing.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Plain ASCII without any "xn--" label needs no mapping beyond lower-casing.
  bool ascii = true, punycode = false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) { ascii = false; break; }
    // A label starts at index 0 or right after a dot. The case-insensitive "xn--" prefix sends the
    // name to ICU, so its Punycode gets validated.
    if ((i == 0 || domain[i - 1] == '.') && i + 4 <= domain.size() && lower(c) == 'x' &&
        lower(domain[i + 1]) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-')
      punycode = true;
  }
  std::string out;
  if (ascii && !punycode) {
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) out[i] = static_cast<char>(lower(domain[i]));
  } else {
    const UIDNA* idna = uts46();
    // The size limit keeps the length within ICU's int32_t arguments even after the buffer below
    // multiplies it by four.
    if (idna == nullptr || domain.size() > 0x7FFFFFF) return std::nullopt;
    // Four output bytes per input byte plus slack is the first guess. When that is too small, ICU
    // reports the needed length and the call is repeated once with that much room.
    std::vector<char> buf(domain.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    auto n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                                    static_cast<int32_t>(buf.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      buf.resize(static_cast<std::size_t>(n) + 1);
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                                 static_cast<int32_t>(buf.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // The URL standard runs UTS #46 with CheckHyphens and VerifyDnsLength off.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any other reported error, such as a disallowed code point or a failed bidi check, rejects
    // the domain.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.assign(buf.data(), static_cast<std::size_t>(n));
  }
  // An empty result fails. The forbidden-character check runs on both paths, so it is what rejects
  // '%' or '<' in an ASCII domain.
  if (out.empty()) return std::nullopt;
  for (const char c : out)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

// Only special schemes with a port in kSpecial have a default: "wss" gives 443, while "file" and
// unknown schemes give nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const auto i = special_index(scheme);
  if (i == 0 || kSpecial[i].port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(kSpecial[i].port);
}

// ---- Url accessors ----------------------------------------------------------------------------

std::string_view Url::username() const { return {href_.data() + username_start_, password_start_ - username_start_}; }
// password_start_ sits on the ':' and host_start_ just after the '@', so one byte is trimmed on
// each side.
std::string_view Url::password() const {
  if (!has_password()) return {};
  return {href_.data() + password_start_ + 1, host_start_ - 1 - password_start_ - 1};
}
std::string_view Url::host() const {
  if (!has_host()) return {};
  return {href_.data() + host_start_, path_start_ - host_start_};
}
// The Port state drops default ports, so port_ never holds one and the table supplies it here. The
// result is 0 when the scheme has no default.
std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return special_ != 0 && kSpecial[special_].port >= 0 ? static_cast<std::uint16_t>(kSpecial[special_].port) : 0;
}
// A lone "?" gives an empty string; otherwise the view keeps the leading '?'.
std::string_view Url::search() const {
  if (fragment_start_ - query_start_ <= 1) return {};
  return {href_.data() + query_start_, fragment_start_ - query_start_};
}
std::string_view Url::hash() const {
  if (href_.size() - fragment_start_ <= 1) return {};
  return {href_.data() + fragment_start_, href_.size() - fragment_start_};
}
// Unlike search(), this leaves out the '?', so a present but empty query yields an empty view.
std::string_view Url::query() const {
  if (!has_query()) return {};
  return {href_.data() + query_start_ + 1, fragment_start_ - query_start_ - 1};
}
std::string_view Url::fragment() const {
  if (!has_fragment()) return {};
  return {href_.data() + fragment_start_ + 1, href_.size() - fragment_start_ - 1};
}

// blob: URLs take the origin of the URL in their path when that URL is http or https. Other
// special schemes except file give the protocol, "//" and host(), which carries any non-default
// port. Non-special schemes and file give "null".
std::string Url::origin() const {
  const auto s = scheme();
  if (s == "blob") {
    // The inner URL must be http or https, so its own origin call never reaches the blob branch
    // again.
    if (auto inner = parse(pathname())) {
      if (inner->scheme() == "http" || inner->scheme() == "https") return inner->origin();
    }
    return "null";
  }
  if (special_ == 0 || special_ == kFile) return "null";
  std::string out(protocol());
  out += "//";
  out += host();
  return out;
}

// ---- the parser -------------------------------------------------------------------------------

class Parser {
 public:
  std::optional<Url> run(std::string_view input, const Url* base);

 private:
  // The names follow the states of the WHATWG basic URL parser; run switches on them once per
  // input byte.
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment
  };

  bool parse_host(std::string_view input, bool opaque);
  void shorten_path();
  void copy_from_base(bool credentials_host_port, bool path, bool query);
  Url finish();

  // Borrowed for one run and never owned; it must outlive that run.
  const Url* base_ = nullptr;
  std::string scheme_;
  std::uint8_t special_ = 0;
  std::string username_, password_;
  bool host_set_ = false;
  std::string host_;
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;
  std::string path_;  // "" or "/seg/seg…"; an opaque path verbatim
  // Set for URLs like "mailto:x", whose path is not split into segments; finish then never adds
  // the "/." guard.
  bool opaque_ = false;
  bool has_query_ = false, has_fragment_ = false;
  std::string query_, fragment_;
};

namespace {
// With normalized set, only ':' is accepted; otherwise '|' is also accepted, as in "C|", which the
// Path state rewrites to "C:".
bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
// True for "C:", "C:/x" and "c|?" but not for "C:x": the drive must end the string or be followed
// by a separator, '?' or '#'.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
// Dot segments may be percent-encoded: "%2e" and "%2E" both count as ".".
bool single_dot(std::string_view s) { return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e'); }
// Covers "..", ".%2e", "%2e." and "%2e%2e", with the 'e' in either case.
bool double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return (s[0] == '.' && s[1] == '%' && s[2] == '2' && lower(s[3]) == 'e') ||
                   (s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e' && s[3] == '.');
    case 6: return s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e' && s[3] == '%' && s[4] == '2' && lower(s[5]) == 'e';
    default: return false;
  }
}
}  // namespace

// Drops the last segment: "/a/b" becomes "/a", and "/a" becomes "". A file path whose only segment
// is a normalized drive letter, such as "/C:", is kept, so ".." cannot climb above the drive.
void Parser::shorten_path() {
  if (path_.empty()) return;
  const auto last = path_.rfind('/');
  if (special_ == kFile && last == 0 && windows_drive_letter(std::string_view(path_).substr(1), true)) return;
  path_.resize(last);
}

// base_ must be set; run calls this only on paths where a base exists. Each flag copies one whole
// part, replacing what the fields held before.
void Parser::copy_from_base(bool authority, bool path, bool query) {
  if (authority) {
    username_ = base_->username();
    password_ = base_->password();
    host_set_ = base_->has_host();
    host_ = base_->hostname();
    host_kind_ = base_->host_kind();
    port_ = base_->port();
  }
  if (path) path_ = base_->pathname();
  if (query) {
    has_query_ = base_->has_query();
    query_ = base_->query();
  }
}

// Fills host_ and host_kind_; returning false fails the whole parse. Bracketed input is IPv6, and
// opaque hosts of non-special schemes are only checked and C0-encoded. Everything else is
// percent-decoded, mapped to ASCII, and then read as IPv4 when its last label is numeric.
bool Parser::parse_host(std::string_view input, bool opaque) {
  host_.clear();
  host_set_ = true;
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return false;
    serialize_ipv6(host_, *a);
    host_kind_ = HostKind::IPv6;
    return true;
  }
  if (opaque) {
    for (const char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return false;
    encode_bytes(host_, input, kC0);
    host_kind_ = input.empty() ? HostKind::Empty : HostKind::Opaque;
    return true;
  }
  bool plain = true;  // ASCII without escapes: nothing to decode
  for (const char c : input) plain &= c != '%' && static_cast<unsigned char>(c) < 0x80;
  std::string decoded;
  if (!plain) {
    decoded = percent_decode(input);
    // Bytes decoded from escapes may not form UTF-8; invalid sequences are replaced here instead
    // of failing.
    if (!text::is_valid_utf8(decoded)) decoded = text::utf8_lossy(decoded);
    input = decoded;
  }
  auto ascii = domain_to_ascii(input);
  if (!ascii) return false;
  if (ends_in_number(*ascii)) {
    auto v = parse_ipv4(*ascii);
    if (!v) return false;
    serialize_ipv4(host_, *v);
    host_kind_ = HostKind::IPv4;
    return true;
  }
  host_ = std::move(*ascii);
  host_kind_ = HostKind::Domain;
  return true;
}

// Every field must still hold its default, so a Parser serves only one call; parse creates a fresh
// one each time.
std::optional<Url> Parser::run(std::string_view raw, const Url* base) {
  base_ = base;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // One look over the bytes decides whether any copy is needed: most addresses are plain ASCII
  // without tabs or newlines and are parsed in place.
  bool strip = false, ascii = true;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    // CR is stripped as well, along with tab and LF.
    strip |= c == '\t' || c == '\n' || c == '\r';
    ascii &= c < 0x80;
  }
  std::string cleaned;
  std::string_view input = raw;
  if (strip) {
    cleaned.reserve(raw.size());
    for (const char c : raw)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    input = cleaned;
  }
  std::string lossy;
  // Invalid UTF-8 is repaired with U+FFFD instead of failing, so the later stages only see valid
  // UTF-8.
  if (!ascii && !text::is_valid_utf8(input)) {
    lossy = text::utf8_lossy(input);
    input = lossy;
  }

  State state = State::SchemeStart;
  std::string buffer;
  buffer.reserve(input.size());
  bool at_sign = false, inside_brackets = false, password_seen = false;
  const std::size_t n = input.size();
  // True when the byte after p is c; used to consume a second '/' early.
  const auto remaining_starts = [&](std::size_t p, char c) { return p + 1 < n && input[p + 1] == c; };

  // Runs one step past the end, so every state sees the -1 end marker and can flush its buffer. A
  // state that wants the same byte read again in a new state decrements p before the loop's ++p;
  // at p = 0 the unsigned index wraps and comes back to 0.
  for (std::size_t p = 0; p <= n; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : -1;  // -1: end of input
    switch (state) {
      case State::SchemeStart:
        if (c != -1 && is_alpha(static_cast<unsigned char>(c))) {
          buffer.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (c != -1 && (is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) ||
                        c == '+' || c == '-' || c == '.')) {
          buffer.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
        } else if (c == ':') {
          scheme_ = std::move(buffer);
          buffer.clear();
          // From here on, special_ decides which delimiters end each part; for special schemes
          // '\\' acts like '/'.
          special_ = special_index(scheme_);
          if (special_ == kFile) {
            state = State::File;
          } else if (special_ != 0 && base != nullptr && base->scheme() == scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special_ != 0) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            opaque_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // No valid scheme was found, so parsing starts over from the first byte without a
          // scheme; p wraps to 0 at the loop's increment.
          p = static_cast<std::size_t>(-1);
        }
        break;
      case State::NoScheme:
        // A relative reference needs a base, and against a base with an opaque path only a lone
        // fragment like "#x" is allowed.
        if (base == nullptr || (base->has_opaque_path() && c != '#')) return std::nullopt;
        if (base->has_opaque_path() && c == '#') {
          scheme_ = base->scheme();
          special_ = special_index(scheme_);
          copy_from_base(false, true, true);
          opaque_ = true;
          has_fragment_ = true;
          state = State::Fragment;
        } else if (base->scheme() != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        scheme_ = base->scheme();
        special_ = special_index(scheme_);
        // References that start with a slash keep only the base's scheme; anything else starts
        // from the base's authority, path and query.
        if (c == '/' || (special_ != 0 && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_from_base(true, true, true);
          if (c == '?') {
            has_query_ = true;
            query_.clear();
            state = State::Query;
          } else if (c == '#') {
            has_fragment_ = true;
            state = State::Fragment;
          } else if (c != -1) {
            has_query_ = false;
            query_.clear();
            // A plain relative segment replaces the base's last segment: "c" against "/a/b" starts
            // from "/a".
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (special_ != 0 && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One '/' followed by something other than a slash is an absolute path on the base's
          // host, e.g. "/x".
          copy_from_base(true, false, false);
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Exactly "//" is consumed here, or else nothing is. SpecialAuthorityIgnoreSlashes then
        // skips any number of '/' or '\\', so "http:example.com" still gets the host example.com.
        if (c == '/' && remaining_starts(p, '/')) ++p;
        else --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign) buffer.insert(0, "%40");
          at_sign = true;
          for (const char ch : buffer) {
            // The first ':' across all credential parts splits the user from the password; later
            // colons are encoded into the password.
            if (ch == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            encode_byte(password_seen ? password_ : username_, static_cast<unsigned char>(ch), kUserinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special_ != 0 && c == '\\')) {
          if (at_sign && buffer.empty()) return std::nullopt;
          // Rewinds to just before the host text so the Host state reads it again; the loop's ++p
          // lands on its first byte.
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          // Appends up to the next delimiter in one step. '@' is among the delimiters, so the
          // branch above sees every '@'.
          std::size_t e = p + 1;
          while (e < n && input[e] != '@' && input[e] != '/' && input[e] != '?' && input[e] != '#' &&
                 !(special_ != 0 && input[e] == '\\'))
            ++e;
          buffer.append(input.data() + p, e - p);
          p = e - 1;
        }
        break;
      case State::Host:
        // Colons inside brackets belong to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          if (!parse_host(buffer, special_ == 0)) return std::nullopt;
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special_ != 0 && c == '\\')) {
          --p;
          if (special_ != 0 && buffer.empty()) return std::nullopt;
          if (!parse_host(buffer, special_ == 0)) return std::nullopt;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // The run stops at '[' and ']' so the bracket flag above sees each of them.
          std::size_t e = p + 1;
          while (e < n && input[e] != ':' && input[e] != '/' && input[e] != '?' && input[e] != '#' &&
                 input[e] != '[' && input[e] != ']' && !(special_ != 0 && input[e] == '\\'))
            ++e;
          buffer.append(input.data() + p, e - p);
          p = e - 1;
        }
        break;
      case State::Port:
        if (c != -1 && is_digit(static_cast<unsigned char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special_ != 0 && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t v = 0;
            for (const char d : buffer) {
              v = v * 10 + static_cast<std::uint32_t>(d - '0');
              if (v > 65535) return std::nullopt;
            }
            if (special_ != 0 && kSpecial[special_].port == static_cast<int>(v)) port_.reset();
            else port_ = static_cast<std::uint16_t>(v);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        scheme_ = "file";
        special_ = kFile;
        // Every file URL has a host, which is empty unless one is written or inherited.
        host_set_ = true;
        host_.clear();
        host_kind_ = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme() == "file") {
          host_set_ = base->has_host();
          host_ = base->hostname();
          host_kind_ = base->host_kind();
          copy_from_base(false, true, true);
          if (c == '?') {
            has_query_ = true;
            query_.clear();
            state = State::Query;
          } else if (c == '#') {
            has_fragment_ = true;
            state = State::Fragment;
          } else if (c != -1) {
            has_query_ = false;
            query_.clear();
            // A reference that starts with a drive letter, like "C:/x", discards the base's path
            // instead of shortening it.
            if (!starts_with_drive_letter(input.substr(p))) shorten_path();
            else path_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme() == "file") {
            host_set_ = base->has_host();
            host_ = base->hostname();
            host_kind_ = base->host_kind();
            if (!starts_with_drive_letter(input.substr(p))) {
              const auto bp = base->pathname();
              const auto seg_end = bp.find('/', 1);
              const auto first = bp.size() > 1 ? bp.substr(1, seg_end == std::string_view::npos ? bp.npos : seg_end - 1)
                                               : std::string_view{};
              if (!bp.empty() && windows_drive_letter(first, true)) {
                path_ += '/';
                path_ += first;
              }
            }
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer, false)) {
            state = State::Path;
          } else if (buffer.empty()) {
            host_set_ = true;
            host_.clear();
            host_kind_ = HostKind::Empty;
            state = State::PathStart;
          } else {
            if (!parse_host(buffer, false)) return std::nullopt;
            if (host_ == "localhost") {
              host_.clear();
              host_kind_ = HostKind::Empty;
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::PathStart:
        // Special schemes always get a path that begins with '/'. One leading slash or backslash
        // is consumed; any other byte is read again as the start of the first segment.
        if (special_ != 0) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          has_query_ = true;
          state = State::Query;
        } else if (c == '#') {
          has_fragment_ = true;
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == -1 || c == '/' || (special_ != 0 && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special_ != 0 && c == '\\');
          // Example: in "/a/b/.." the path shortens to "/a", and since no slash follows, a '/' is
          // added, giving "/a/". In "/a/./b" the "." is dropped.
          if (double_dot(buffer)) {
            shorten_path();
            if (!slash) path_ += '/';
          } else if (single_dot(buffer) && !slash) {
            path_ += '/';
          } else if (!single_dot(buffer)) {
            // A leading "C|" in a file path becomes "C:".
            if (special_ == kFile && path_.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
            path_ += '/';
            path_ += buffer;
          }
          buffer.clear();
          if (c == '?') {
            has_query_ = true;
            state = State::Query;
          } else if (c == '#') {
            has_fragment_ = true;
            state = State::Fragment;
          }
        } else {
          // Copy a run of bytes that need no escape and end no segment in one step.
          std::size_t e = p;
          // kPath holds '?' and '#', so the run also stops at the query and fragment delimiters.
          // '%' is copied as it is, so existing escapes survive.
          while (e < n && !kPath.has(static_cast<unsigned char>(input[e])) && input[e] != '/' &&
                 !(special_ != 0 && input[e] == '\\'))
            ++e;
          if (e > p) {
            buffer.append(input.data() + p, e - p);
            p = e - 1;
          } else {
            encode_byte(buffer, static_cast<unsigned char>(c), kPath);
          }
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          has_query_ = true;
          state = State::Query;
        } else if (c == '#') {
          has_fragment_ = true;
          state = State::Fragment;
        } else if (c != -1) {
          // Opaque paths are only C0-encoded, so "mailto:a b" keeps the space.
          encode_byte(path_, static_cast<unsigned char>(c), kC0);
        }
        break;
      case State::Query:
        if (c == '#') {
          has_fragment_ = true;
          state = State::Fragment;
        } else if (c != -1) {
          // The set holds "#", so a run of plain bytes never swallows the fragment.
          const EncodeSet& set = special_ != 0 ? kSpecialQuery : kQuery;
          std::size_t e = p;
          while (e < n && !set.has(static_cast<unsigned char>(input[e]))) ++e;
          if (e > p) {
            query_.append(input.data() + p, e - p);
            p = e - 1;
          } else {
            encode_byte(query_, static_cast<unsigned char>(c), set);
          }
        }
        break;
      case State::Fragment:
        // The fragment set does not hold '#', so a second '#' stays literal.
        if (c != -1) {
          std::size_t e = p;
          while (e < n && !kFragment.has(static_cast<unsigned char>(input[e]))) ++e;
          if (e > p) {
            fragment_.append(input.data() + p, e - p);
            p = e - 1;
          } else {
            encode_byte(fragment_, static_cast<unsigned char>(c), kFragment);
          }
        }
        break;
    }
  }
  return finish();
}

// Joins the parts into href_ and records their offsets. Each offset is taken right after the text
// before it, so empty parts get zero-length spans. The 32-bit offsets rely on the size limit in
// parse.
Url Parser::finish() {
  Url u;
  std::string& h = u.href_;
  h.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() + query_.size() +
            fragment_.size() + 16);
  h = scheme_;
  u.scheme_end_ = static_cast<std::uint32_t>(h.size());
  h.push_back(':');
  if (host_set_) {
    h += "//";
    u.username_start_ = static_cast<std::uint32_t>(h.size());
    h += username_;
    u.password_start_ = static_cast<std::uint32_t>(h.size());
    // password_start_ is recorded before the ':', so password() skips it; the '@' is written only
    // when some credential is present.
    if (!password_.empty()) {
      h.push_back(':');
      h += password_;
    }
    if (!username_.empty() || !password_.empty()) h.push_back('@');
    u.host_start_ = static_cast<std::uint32_t>(h.size());
    h += host_;
    u.host_end_ = static_cast<std::uint32_t>(h.size());
    if (port_) {
      h.push_back(':');
      h += std::to_string(*port_);
    }
    u.host_kind_ = host_kind_;
  } else {
    u.username_start_ = u.password_start_ = u.host_start_ = u.host_end_ = static_cast<std::uint32_t>(h.size());
    // Without a host, a path like "//x" would read back as an authority. "/." is put in front of
    // it and path_start_ is set after that, so pathname stays "//x".
    if (!opaque_ && path_.size() > 1 && path_[1] == '/') h += "/.";
  }
  u.path_start_ = static_cast<std::uint32_t>(h.size());
  h += path_;
  u.query_start_ = static_cast<std::uint32_t>(h.size());
  if (has_query_) {
    h.push_back('?');
    h += query_;
  }
  u.fragment_start_ = static_cast<std::uint32_t>(h.size());
  if (has_fragment_) {
    h.push_back('#');
    h += fragment_;
  }
  u.port_ = port_;
  u.special_ = special_;
  u.opaque_path_ = opaque_;
  return u;
}

// base may be null, and then only absolute URLs parse, because the NoScheme state fails without a
// base.
std::optional<Url> parse(std::string_view input, const Url* base) {
  // Offsets are 32-bit; percent-encoding can triple the input.
  if (input.size() > 0x40000000) return std::nullopt;
  Parser p;
  return p.run(input, base);
}

// The base string is parsed first, and a base that fails to parse fails the call. b lives until
// the inner parse returns; the result's parts are copied into its own strings, so nothing in it
// refers to b.
std::optional<Url> parse(std::string_view input, std::string_view base) {
  auto b = parse(base);
  if (!b) return std::nullopt;
  return parse(input, &*b);
}

}  // namespace tovik::url
