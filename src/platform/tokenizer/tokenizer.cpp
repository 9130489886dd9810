/*
 * Loads a BPE tokenizer description from JSON text and converts strings to token ids and back.
 * Loading runs from_file, then from_json, then build: the text is checked for size and nesting
 * before parsing, and then an Impl is assembled. The Impl holds the vocabulary and merge table,
 * the added tokens sorted longest first, closures for normalizing, pre-tokenizing and decoding
 * (each built recursively from the JSON), and the settings for special tokens, truncation and
 * padding. Encoding cuts the raw text on added tokens, normalizes what remains, cuts again on
 * normalized added tokens, pre-tokenizes each piece into words and runs BPE on each word, then
 * adds special tokens, truncates and pads. Decoding maps ids back to token strings and passes them
 * to the decoder closure. Failures travel as Result values, and the public entry points turn any
 * exception thrown inside into an error.
 */
#include "platform/tokenizer/tokenizer.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <queue>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/core/text.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::tokenizer {

using json = nlohmann::json;

namespace {

// ---- UTF-8 helpers

// Code points of valid UTF-8 text with their byte offsets.
struct CodePoint {
  // `c` is the decoded code point; `begin` and `end` are the half-open byte range it occupies in
  // the source string.
  UChar32 c;
  std::size_t begin, end;
};

// U8_NEXT advances `i` past one code point per step. The byte count bounds the number of code
// points, so one reserve is enough. Example: "aé" (bytes 61 C3 A9) yields {'a', 0, 1} and {U+00E9,
// 1, 3}.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i)});
  }
  return out;
}

// Encodes one code point with U8_APPEND. If the code point cannot be encoded, the error flag is
// set and nothing is appended.
void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

// Uses Unicode's White_Space property, the same set that translate_pattern puts in place of \s.
// The Strip normalizer and the lstrip/rstrip handling of added tokens therefore agree with the
// split patterns.
bool is_whitespace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }
// Covers the Nd, Nl and No general categories, so digits of other scripts and letter-like numerals
// also count. The Digits pre-tokenizer uses this test.
bool is_numeric(UChar32 c) {
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
// Letters and digits as ICU classifies them, plus underscore. A single_word added token is refused
// when a neighbouring character passes this test.
bool is_word_char(UChar32 c) { return u_isalnum(c) != 0 || c == '_'; }

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ---- byte-level alphabet: every byte gets a printable character

struct ByteAlphabet {
  // `byte_to_text` holds the UTF-8 text of the character assigned to each byte. `char_to_byte` is
  // the inverse map, which the ByteLevel decoder uses.
  std::array<std::string, 256> byte_to_text;
  std::unordered_map<UChar32, std::uint8_t> char_to_byte;
  // Bytes in the three printable ranges keep their own value as their code point. Every other
  // byte, in ascending order, takes the next code point from 256 upward. Example: bytes 0 to 32
  // are the first 33 outside those ranges, so byte 0 gets U+0100, space (32) gets U+0120 and byte
  // 127 gets U+0121. Because every assigned code point is either the byte itself or above 255, no
  // two bytes share a character, and both maps end up with 256 entries.
  ByteAlphabet() {
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const UChar32 c = printable ? b : 256 + extra++;
      append_utf8(byte_to_text[b], c);
      char_to_byte[c] = static_cast<std::uint8_t>(b);
    }
  }
};

// A function-local static, so the alphabet is built once, on first use, with initialization that
// C++ makes thread-safe.
const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

// Each assigned character takes one or two bytes in UTF-8, since the largest code point assigned
// is 256 plus 67. That is why reserving twice the input size is enough.
std::string bytes_to_alphabet(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) out += byte_alphabet().byte_to_text[static_cast<std::uint8_t>(ch)];
  return out;
}

// ---- regular expressions (ICU), with the pattern dialect of tokenizer.json

// In the patterns these files carry, \s and \S mean Unicode white space (as in the regex engine
// the format was written for); ICU's \s leaves out a few characters, so they are spelled out.
std::string translate_pattern(std::string_view p) {
  // Only \s and \S are rewritten. Every other backslash pair is copied as two characters and the
  // index skips the second one, so an escaped backslash followed by `s` stays literal. The rewrite
  // also applies inside brackets, as in the byte-level pattern's [^\s…], where a property escape
  // is valid too. A trailing lone backslash is copied unchanged.
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      if (n == 's') out += "\\p{White_Space}";
      else if (n == 'S') out += "\\P{White_Space}";
      else {
        out += p[i];
        out += n;
      }
      ++i;
    } else {
      out += p[i];
    }
  }
  return out;
}

// The pattern is converted to UTF-16 and compiled with no flags. It is held as a shared pointer to
// const so that one compiled pattern can be captured by every copy of the closures that use it.
// The error message quotes the pattern as the file wrote it, not the translated form.
Result<std::shared_ptr<const icu::RegexPattern>> compile(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  const auto text = icu::UnicodeString::fromUTF8(translate_pattern(pattern));
  std::shared_ptr<const icu::RegexPattern> re(icu::RegexPattern::compile(text, 0, parse, status));
  if (U_FAILURE(status) || !re) {
    return err("invalid regular expression `" + std::string(pattern) + "`: " + u_errorName(status));
  }
  return re;
}

std::string escape_literal(std::string_view s) {
  // \Q…\E quotes everything except a literal "\E" inside, which is split.
  std::string out = "\\Q";
  // Example: the literal a\Eb becomes \Qa\E\\E\Qb\E, which is quoted "a", an escaped backslash, a
  // bare E, and then quoted "b".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'E') {
      out += "\\E\\\\E\\Q";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out + "\\E";
}

// The matching work one text may take, in the regex engine's time units (ten thousand steps
// each, added up over all the matches in the text). Patterns come from the file, and some
// backtrack exponentially: this ends them. The split patterns in use take one unit per some 500
// characters, so this leaves them ample room, while a text cut into many short pieces cannot add
// up more than a few steps per character of waste either.
int32_t match_budget(int32_t length) { return 1 + length / 32; }

// Segments of `text` (UTF-8) as (piece, is_match) covering it; empty matches are dropped.
Result<std::vector<std::pair<std::string, bool>>> regex_segments(const icu::RegexPattern& re, const std::string& text) {
  // Matcher offsets are UTF-16 indices, so every piece is cut from `u` and converted back, never
  // from `text`.
  const auto u = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(re.matcher(u, status));
  if (U_FAILURE(status) || !m) return err(std::string("regular expression: ") + u_errorName(status));
  // The limit is set once per matcher, so it covers all the find() calls on this text together.
  // Example: 1000 UTF-16 units get 1 + 1000/32 = 32 time units; an empty text gets 1.
  m->setTimeLimit(match_budget(u.length()), status);
  if (U_FAILURE(status)) return err(std::string("regular expression: ") + u_errorName(status));
  std::vector<std::pair<std::string, bool>> out;
  int32_t prev = 0;
  // The loop stops when no further match exists or when the status fails, for example when the
  // time limit is exceeded.
  while (m->find(status) && U_SUCCESS(status)) {
    const int32_t s = m->start(status), e = m->end(status);
    // An empty match yields no segment; the text around it remains part of the surrounding
    // unmatched piece.
    if (s == e) continue;
    // Any gap before a match becomes an unmatched segment, so the segments always cover the text
    // in order. Example: \s+ on "a  b" gives ("a", false), ("  ", true), ("b", false).
    if (prev < s) out.emplace_back(to_utf8(u.tempSubStringBetween(prev, s)), false);
    out.emplace_back(to_utf8(u.tempSubStringBetween(s, e)), true);
    prev = e;
  }
  // A failure after some matches, such as a time-out, discards the whole result rather than
  // returning a partial split.
  if (U_FAILURE(status)) return err(std::string("regular expression: ") + u_errorName(status));
  if (prev < u.length()) out.emplace_back(to_utf8(u.tempSubStringBetween(prev)), false);
  return out;
}

// Segments split by a per-character predicate: every matching character is its own match.
std::vector<std::pair<std::string, bool>> char_segments(const std::string& text, bool (*pred)(UChar32)) {
  // `run` collects consecutive characters that fail the test, and each character that passes
  // becomes its own segment. Example: digits in "ab12" give ("ab", false), ("1", true), ("2",
  // true).
  std::vector<std::pair<std::string, bool>> out;
  std::string run;
  for (const auto& cp : code_points(text)) {
    if (pred(cp.c)) {
      if (!run.empty()) out.emplace_back(std::move(run), false);
      run.clear();
      out.emplace_back(text.substr(cp.begin, cp.end - cp.begin), true);
    } else {
      run.append(text, cp.begin, cp.end - cp.begin);
    }
  }
  if (!run.empty()) out.emplace_back(std::move(run), false);
  return out;
}

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Result<Behavior> parse_behavior(const json& j) {
  // A missing or non-string behavior reads as the empty name and is refused with empty backticks
  // in the message.
  const std::string b = j.is_string() ? j.get<std::string>() : "";
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  return err("unsupported split behavior `" + b + "`");
}

// Applies a delimiter behaviour to matched segments, as the format defines it.
std::vector<std::string> apply_behavior(std::vector<std::pair<std::string, bool>> segs, Behavior b) {
  std::vector<std::pair<std::string, bool>> acc;
  switch (b) {
    // Isolated keeps every segment as it is. Removed drops the matches and keeps only the text
    // between them.
    case Behavior::Isolated: acc = std::move(segs); break;
    case Behavior::Removed:
      for (auto& s : segs) {
        if (!s.second) acc.push_back(std::move(s));
      }
      break;
    // A match joins the segment before it unless that segment was itself a match, so runs of
    // matches do not chain into one. Example: "a", "-", "b" with "-" matched gives "a-", "b".
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (auto& [piece, is_match] : segs) {
        if (is_match && !previous_match && !acc.empty()) acc.back().first += piece;
        else acc.emplace_back(piece, is_match);
        previous_match = is_match;
      }
      break;
    }
    // Mirrors MergedWithPrevious by walking backwards, prepending each match to the segment after
    // it, then reversing the result. Example: "a", "-", "b" gives "a", "-b".
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        auto& [piece, is_match] = *it;
        if (is_match && !previous_match && !acc.empty()) acc.back().first = piece + acc.back().first;
        else acc.emplace_back(piece, is_match);
        previous_match = is_match;
      }
      std::reverse(acc.begin(), acc.end());
      break;
    }
    // Adjacent segments of the same kind are joined. Example: Digits on "a12" gives "a", "1", "2",
    // which becomes "a", "12".
    case Behavior::Contiguous: {
      bool previous_match = false;
      for (auto& [piece, is_match] : segs) {
        if (is_match == previous_match && !acc.empty()) acc.back().first += piece;
        else acc.emplace_back(piece, is_match);
        previous_match = is_match;
      }
      break;
    }
  }
  // Empty pieces are dropped here, after merging, so no behaviour ever produces an empty word.
  std::vector<std::string> out;
  for (auto& s : acc) {
    if (!s.first.empty()) out.push_back(std::move(s.first));
  }
  return out;
}

// ---- pipeline stages

using Normalize = std::function<Result<std::string>(std::string)>;
using PreTokenize = std::function<Result<std::vector<std::string>>(std::vector<std::string>)>;
using Decode = std::function<std::vector<std::string>(std::vector<std::string>)>;

// A member that is missing or of another type yields the fallback, so a value of the wrong type is
// ignored rather than reported. bool_or below behaves the same way.
std::string str_or(const json& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}
bool bool_or(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A whole number of the file from 0 to `max`. Anything else (negative, fractional, written as a
// float, too large, not a number) is refused rather than converted: a conversion would wrap or,
// for a float out of range, be undefined.
std::optional<std::uint64_t> whole_number(const json& v, std::uint64_t max) {
  // nlohmann stores unsigned, signed and floating numbers as distinct kinds, so a value written as
  // 3.0 matches neither branch and is refused. Examples with max 4: -1 is refused, 5 is refused, 4
  // is accepted.
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
  else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  else return std::nullopt;
  if (n > max) return std::nullopt;
  return n;
}

// A value of the file as a message shows it: numbers as written, other kinds by name.
std::string shown(const json& v) {
  // dump() shows numbers exactly as stored and null as "null". Every other kind is shown as its
  // type name with an article, such as "a string" or "an object".
  if (v.is_number() || v.is_null()) return v.dump();
  const std::string kind = v.type_name();
  return (kind == "array" || kind == "object" ? "an " : "a ") + kind;
}

// An id below `bound`, or the failure naming the field.
Result<std::uint32_t> read_id(const json& v, std::uint64_t bound, const std::function<std::string()>& field) {
  // A bound of 0 admits no id, and the check is skipped so that `bound - 1` cannot wrap around.
  // With a bound of 10, 9 is accepted and 10 is refused. `field` is a function so that the name is
  // built only on failure, which matters inside the loop over a large vocabulary.
  if (bound > 0) {
    if (auto n = whole_number(v, bound - 1)) return static_cast<std::uint32_t>(*n);
  }
  return err(field() + " is not an id below " + std::to_string(bound) + ": " + shown(v));
}

// A length (truncation, padding) of at most kMaxLength, or the failure naming the field.
Result<std::size_t> read_length(const json& v, const std::string& field) {
  if (auto n = whole_number(v, kMaxLength)) return static_cast<std::size_t>(*n);
  return err(field + " is not a length from 0 to " + std::to_string(kMaxLength) + ": " + shown(v));
}

// A "pattern" member: {"String": "…"} or {"Regex": "…"}.
Result<std::shared_ptr<const icu::RegexPattern>> pattern_of(const json& j) {
  // A "String" pattern is quoted with escape_literal so that it matches literally. When both keys
  // are present, "String" takes precedence.
  auto it = j.find("pattern");
  if (it == j.end() || !it->is_object()) return err("missing pattern");
  if (auto s = it->find("String"); s != it->end() && s->is_string()) return compile(escape_literal(s->get<std::string>()));
  if (auto r = it->find("Regex"); r != it->end() && r->is_string()) return compile(r->get<std::string>());
  return err("unsupported pattern");
}

Result<Normalize> build_normalizer(const json& j);

Result<Normalize> icu_normalizer(const std::string& type) {
  UErrorCode status = U_ZERO_ERROR;
  // Any name other than NFC, NFD or NFKC falls through to NFKD; build_normalizer calls this only
  // with the four names. The instances come from ICU and are not owned here, so the raw pointer is
  // captured by the closure.
  const icu::Normalizer2* n = type == "NFC"    ? icu::Normalizer2::getNFCInstance(status)
                              : type == "NFD"  ? icu::Normalizer2::getNFDInstance(status)
                              : type == "NFKC" ? icu::Normalizer2::getNFKCInstance(status)
                                               : icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || n == nullptr) return err("normalizer " + type + ": " + u_errorName(status));
  return Normalize([n](std::string s) -> Result<std::string> {
    UErrorCode st = U_ZERO_ERROR;
    auto out = n->normalize(icu::UnicodeString::fromUTF8(s), st);
    if (U_FAILURE(st)) return err(std::string("normalize: ") + u_errorName(st));
    return to_utf8(out);
  });
}

Result<Normalize> build_normalizer(const json& j) {
  // With no normalizer, the text passes through unchanged.
  if (j.is_null()) return Normalize([](std::string s) -> Result<std::string> { return s; });
  const std::string type = str_or(j, "type", "");
  // Parts are built recursively, and the first one that fails to build fails the whole load. When
  // run, each part's output feeds the next, and the first error stops the chain.
  if (type == "Sequence") {
    std::vector<Normalize> parts;
    for (const auto& n : j.value("normalizers", json::array())) {
      auto p = build_normalizer(n);
      if (!p) return p;
      parts.push_back(std::move(*p));
    }
    return Normalize([parts](std::string s) -> Result<std::string> {
      for (const auto& p : parts) {
        auto r = p(std::move(s));
        if (!r) return r;
        s = std::move(*r);
      }
      return s;
    });
  }
  if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") return icu_normalizer(type);
  // Lowercases with the root locale, so the result does not depend on the process locale.
  if (type == "Lowercase") {
    return Normalize([](std::string s) -> Result<std::string> {
      auto u = icu::UnicodeString::fromUTF8(s);
      u.toLower(icu::Locale::getRoot());
      return to_utf8(u);
    });
  }
  // An empty text stays empty, so prepending never creates text out of nothing. Example with "_":
  // "hi" becomes "_hi".
  if (type == "Prepend") {
    const std::string prepend = str_or(j, "prepend", "");
    return Normalize([prepend](std::string s) -> Result<std::string> { return s.empty() ? s : prepend + s; });
  }
  // Every non-empty match is replaced by `content` and the rest is kept. A regex time-out surfaces
  // as an error from this closure.
  if (type == "Replace") {
    auto re = pattern_of(j);
    if (!re) return std::move(re).take_error();
    const std::string content = str_or(j, "content", "");
    return Normalize([re = *re, content](std::string s) -> Result<std::string> {
      auto segs = regex_segments(*re, s);
      if (!segs) return std::move(segs).take_error();
      std::string out;
      for (const auto& [piece, is_match] : *segs) out += is_match ? content : piece;
      return out;
    });
  }
  if (type == "Strip") {
    // Both sides default to stripping. Work is done on code points, so multi-byte white space is
    // removed as well. Example: "  a " becomes "a".
    const bool left = bool_or(j, "strip_left", true), right = bool_or(j, "strip_right", true);
    return Normalize([left, right](std::string s) -> Result<std::string> {
      const auto cps = code_points(s);
      std::size_t b = 0, e = cps.size();
      while (left && b < e && is_whitespace(cps[b].c)) ++b;
      while (right && e > b && is_whitespace(cps[e - 1].c)) --e;
      // When the whole text is white space, b equals e and the result is empty; this also avoids
      // reading cps[e - 1] when e is 0.
      if (b == e) return std::string();
      return s.substr(cps[b].begin, cps[e - 1].end - cps[b].begin);
    });
  }
  return err("unsupported normalizer `" + type + "`");
}

// The split pattern of the byte-level pre-tokenizer.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Applies `f` to each piece, flattens the results and drops empty strings. The first error aborts
// the whole stage.
PreTokenize split_each(std::function<Result<std::vector<std::string>>(const std::string&)> f) {
  return [f = std::move(f)](std::vector<std::string> pieces) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
      auto r = f(p);
      if (!r) return r;
      for (auto& s : *r) {
        if (!s.empty()) out.push_back(std::move(s));
      }
    }
    return out;
  };
}

// Sets `byte_level` when a ByteLevel stage appears anywhere, including inside nested sequences.
// This function never resets it to false.
Result<PreTokenize> build_pre_tokenizer(const json& j, bool& byte_level) {
  if (j.is_null()) return PreTokenize([](std::vector<std::string> p) -> Result<std::vector<std::string>> { return p; });
  const std::string type = str_or(j, "type", "");
  if (type == "Sequence") {
    std::vector<PreTokenize> parts;
    for (const auto& p : j.value("pretokenizers", json::array())) {
      auto r = build_pre_tokenizer(p, byte_level);
      if (!r) return r;
      parts.push_back(std::move(*r));
    }
    return PreTokenize([parts](std::vector<std::string> pieces) -> Result<std::vector<std::string>> {
      for (const auto& p : parts) {
        auto r = p(std::move(pieces));
        if (!r) return r;
        pieces = std::move(*r);
      }
      return pieces;
    });
  }
  if (type == "ByteLevel") {
    byte_level = true;
    const bool add_prefix_space = bool_or(j, "add_prefix_space", true);
    const bool use_regex = bool_or(j, "use_regex", true);
    // The split pattern is compiled once, at build time, and shared by every call of the stage.
    auto re = compile(kByteLevelPattern);
    if (!re) return std::move(re).take_error();
    return split_each([re = *re, add_prefix_space, use_regex](const std::string& piece)
                          -> Result<std::vector<std::string>> {
      std::string s = piece;
      // A leading space is added when the piece does not already start with one, so "hello"
      // becomes " hello" and splits like a word in the middle of a text.
      if (add_prefix_space && (s.empty() || s[0] != ' ')) s = " " + s;
      std::vector<std::string> parts;
      if (use_regex) {
        // All segments are kept (Isolated), matched or not, so the pieces still cover the whole
        // text before mapping.
        auto segs = regex_segments(*re, s);
        if (!segs) return std::move(segs).take_error();
        parts = apply_behavior(std::move(*segs), Behavior::Isolated);
      } else {
        parts.push_back(std::move(s));
      }
      // Each piece is rewritten in the byte alphabet. Example: " hello" becomes U+0120 followed by
      // "hello".
      for (auto& p : parts) p = bytes_to_alphabet(p);
      return parts;
    });
  }
  if (type == "Digits") {
    const bool individual = bool_or(j, "individual_digits", false);
    return split_each([individual](const std::string& piece) -> Result<std::vector<std::string>> {
      // Example: "a123" gives "a", "1", "2", "3" with individual digits, and "a", "123" otherwise.
      return apply_behavior(char_segments(piece, is_numeric), individual ? Behavior::Isolated : Behavior::Contiguous);
    });
  }
  if (type == "Split") {
    auto re = pattern_of(j);
    if (!re) return std::move(re).take_error();
    auto behavior = parse_behavior(j.value("behavior", json()));
    if (!behavior) return std::move(behavior).take_error();
    const bool invert = bool_or(j, "invert", false);
    return split_each([re = *re, b = *behavior, invert](const std::string& piece) -> Result<std::vector<std::string>> {
      auto segs = regex_segments(*re, piece);
      if (!segs) return std::move(segs).take_error();
      // With `invert`, the pattern describes the pieces to keep, and the behaviour then acts on
      // those flipped matches.
      if (invert) {
        for (auto& s : *segs) s.second = !s.second;
      }
      return apply_behavior(std::move(*segs), b);
    });
  }
  if (type == "Whitespace" || type == "WhitespaceSplit") {
    // Both patterns go through translate_pattern, so \s and \S use White_Space. Only matches are
    // kept, which drops white space. Example: Whitespace on "hi, you" gives "hi", ",", "you".
    auto re = compile(type == "Whitespace" ? R"(\w+|[^\w\s]+)" : R"(\S+)");
    if (!re) return std::move(re).take_error();
    return split_each([re = *re](const std::string& piece) -> Result<std::vector<std::string>> {
      auto segs = regex_segments(*re, piece);
      if (!segs) return std::move(segs).take_error();
      std::vector<std::string> out;
      for (auto& [p, m] : *segs) {
        if (m) out.push_back(std::move(p));
      }
      return out;
    });
  }
  return err("unsupported pre-tokenizer `" + type + "`");
}

Result<Decode> build_decoder(const json& j) {
  // With no decoder, the tokens are joined with single spaces into one string.
  if (j.is_null()) {
    return Decode([](std::vector<std::string> tokens) {
      std::string joined;
      for (std::size_t i = 0; i < tokens.size(); ++i) joined += (i ? " " : "") + tokens[i];
      return std::vector<std::string>{joined};
    });
  }
  const std::string type = str_or(j, "type", "");
  if (type == "Sequence") {
    std::vector<Decode> parts;
    for (const auto& d : j.value("decoders", json::array())) {
      auto r = build_decoder(d);
      if (!r) return r;
      parts.push_back(std::move(*r));
    }
    return Decode([parts](std::vector<std::string> tokens) {
      // Each decoder receives the previous decoder's output. ByteLevel and Fuse each return a
      // single string, so any decoder after them sees one token.
      for (const auto& p : parts) tokens = p(std::move(tokens));
      return tokens;
    });
  }
  if (type == "ByteLevel") {
    // Characters of the byte alphabet become their bytes; a token holding any other character
    // (an added token written in plain text) keeps its own bytes.
    return Decode([](std::vector<std::string> tokens) {
      std::string bytes;
      for (const auto& t : tokens) {
        std::string own;
        bool mapped = true;
        // Lookup is per code point, and the first character outside the alphabet stops the scan,
        // so each token is converted either completely or not at all.
        for (const auto& cp : code_points(t)) {
          auto it = byte_alphabet().char_to_byte.find(cp.c);
          if (it == byte_alphabet().char_to_byte.end()) {
            mapped = false;
            break;
          }
          own.push_back(static_cast<char>(it->second));
        }
        bytes += mapped ? own : t;
      }
      // The bytes can end in the middle of a character, for example when the ids decoded are a
      // prefix of an encoding, so they go through text::utf8_lossy before being returned.
      return std::vector<std::string>{text::utf8_lossy(bytes)};
    });
  }
  if (type == "Fuse") {
    // Concatenates the tokens with no separator.
    return Decode([](std::vector<std::string> tokens) {
      std::string joined;
      for (const auto& t : tokens) joined += t;
      return std::vector<std::string>{joined};
    });
  }
  return err("unsupported decoder `" + type + "`");
}

struct AddedToken {
  // `normalized` chooses the split_added pass in which the token is matched. `lstrip` and `rstrip`
  // make the token's piece absorb white space next to it. `single_word` refuses matches that sit
  // inside a word.
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

struct Truncation {
  // `max_length` includes the special tokens, which encode subtracts before cutting. `left` keeps
  // the end of the sequence.
  std::size_t max_length = 0;
  bool left = false;
};

struct Padding {
  std::optional<std::size_t> fixed;  // absent: the longest of the batch (one sequence: no padding)
  bool left = false;
  // A `multiple_of` of 0 means no rounding. `pad_id` stays 0 when the file gives none.
  std::size_t multiple_of = 0;
  std::uint32_t pad_id = 0;
};

// Special tokens added around a sequence when asked for.
struct PostProcess {
  // An unsupported type is recorded rather than refused, so the load still succeeds; encode
  // reports it only when asked to add special tokens.
  std::vector<std::uint32_t> before, after;
  bool supported = true;
  std::string unsupported;
};

// `where` names the processor in messages; its ids must be below `id_bound`, the vocabulary size.
Result<PostProcess> build_post_processor(const json& j, const std::string& where, std::uint64_t id_bound) {
  PostProcess out;
  if (j.is_null()) return out;
  const std::string type = str_or(j, "type", "");
  // ByteLevel post-processing adds no ids.
  if (type == "ByteLevel") return out;
  if (type == "Sequence") {
    std::size_t index = 0;
    for (const auto& p : j.value("processors", json::array())) {
      auto r = build_post_processor(p, where + ".processors[" + std::to_string(index++) + "]", id_bound);
      if (!r) return r;
      // The first unsupported part becomes the whole result, dropping the ids collected from
      // earlier parts.
      if (!r->supported) return r;
      out.before.insert(out.before.end(), r->before.begin(), r->before.end());
      // Later processors' `after` ids go in front of earlier ones'. Example: A after [x] then B
      // after [y] gives [y, x].
      out.after.insert(out.after.begin(), r->after.begin(), r->after.end());
    }
    return out;
  }
  // Only the "single" template is read. Ids of special tokens before the first Sequence piece go
  // to `before`, and ids after it go to `after`, in template order.
  if (type == "TemplateProcessing") {
    const auto& specials = j.value("special_tokens", json::object());
    bool seen_sequence = false;
    for (const auto& piece : j.value("single", json::array())) {
      // contains() is false for a piece that is not an object, so such a piece ends up as
      // "unsupported template piece".
      if (piece.contains("Sequence")) {
        seen_sequence = true;
        continue;
      }
      if (!piece.contains("SpecialToken")) return err("unsupported template piece");
      const std::string name = str_or(piece["SpecialToken"], "id", "");
      auto it = specials.find(name);
      if (it == specials.end() || !it->contains("ids")) return err("template names unknown special token `" + name + "`");
      std::size_t index = 0;
      for (const auto& id : (*it)["ids"]) {
        auto v = read_id(id, id_bound, [&] {
          return where + ".special_tokens `" + name + "`.ids[" + std::to_string(index) + "]";
        });
        if (!v) return std::move(v).take_error();
        (seen_sequence ? out.after : out.before).push_back(*v);
        ++index;
      }
    }
    return out;
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    // `cls` and `sep` are [text, id] pairs and only the id is used. at() throws for a missing
    // member, and from_json turns that into an error.
    auto cls = read_id(j.at("cls").at(1), id_bound, [&] { return where + ".cls[1]"; });
    if (!cls) return std::move(cls).take_error();
    auto sep = read_id(j.at("sep").at(1), id_bound, [&] { return where + ".sep[1]"; });
    if (!sep) return std::move(sep).take_error();
    out.before.push_back(*cls);
    out.after.push_back(*sep);
    return out;
  }
  // An unknown processor type is recorded here rather than failing the load.
  out.supported = false;
  out.unsupported = type;
  return out;
}

}  // namespace

// Filled once by build and then only read by const methods. Encoding goes split_added, normalize,
// split_added, pre_tokenize, bpe and merge_all.
struct Tokenizer::Impl {
  // The BPE model.
  std::unordered_map<std::string, std::uint32_t> vocab;
  // Model and added tokens by id. A map, not a table: ids come from the file, and one huge id
  // must not make the load allocate for every id below it.
  std::unordered_map<std::uint32_t, std::string> id_to_token;
  // Counts both model and added tokens. Post-processor and padding ids are checked against it, and
  // vocab_size returns it.
  std::size_t id_bound = 0;  // the largest id plus one
  struct Merge {
    // `rank` is the merge's position in the file, with lower ranks applied first; `id` is the
    // merged token's id.
    std::uint32_t rank, id;
  };
  // Keyed by key(left id, right id).
  std::unordered_map<std::uint64_t, Merge> merges;
  // When absent, characters the vocabulary lacks are dropped.
  std::optional<std::string> unk_token;
  std::string continuing_subword_prefix, end_of_word_suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

  // Sorted by content length in bytes. The sort is stable, so equal lengths keep their file order.
  std::vector<AddedToken> added;  // longest content first
  std::unordered_set<std::uint32_t> special_ids;

  Normalize normalize;
  PreTokenize pre_tokenize;
  Decode decoder;
  PostProcess post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // Packs two 32-bit ids into one 64-bit key. Example: (1, 2) becomes 0x0000000100000002.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

  Status bpe(const std::string& word, std::vector<std::uint32_t>& out) const {
    // With ignore_merges, a word found whole in the vocabulary becomes a single id without any
    // merging.
    if (ignore_merges) {
      if (auto it = vocab.find(word); it != vocab.end()) {
        out.push_back(it->second);
        return {};
      }
    }
    std::vector<std::uint32_t> symbols;
    const auto cps = code_points(word);
    bool last_unk = false;
    // Each code point starts as one symbol. The prefix goes on every symbol but the first and the
    // suffix on the last. Example with prefix "##": "ab" looks up "a" and "##b".
    for (std::size_t i = 0; i < cps.size(); ++i) {
      std::string piece = word.substr(cps[i].begin, cps[i].end - cps[i].begin);
      if (i > 0) piece = continuing_subword_prefix + piece;
      if (i + 1 == cps.size()) piece += end_of_word_suffix;
      if (auto it = vocab.find(piece); it != vocab.end()) {
        symbols.push_back(it->second);
        last_unk = false;
        continue;
      }
      // Byte fallback applies only when every byte of the character has a "<0xHH>" entry; a
      // partial set falls through to the unknown token.
      if (byte_fallback) {
        std::vector<std::uint32_t> bytes;
        for (std::size_t b = cps[i].begin; b < cps[i].end; ++b) {
          char name[8];
          // Two uppercase hex digits, so byte 0xC3 looks up "<0xC3>". The six characters plus the
          // terminator fit in the 8-byte buffer.
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(static_cast<std::uint8_t>(word[b])));
          auto it = vocab.find(name);
          if (it == vocab.end()) break;
          bytes.push_back(it->second);
        }
        if (bytes.size() == cps[i].end - cps[i].begin) {
          symbols.insert(symbols.end(), bytes.begin(), bytes.end());
          last_unk = false;
          continue;
        }
      }
      if (unk_token) {
        auto it = vocab.find(*unk_token);
        // An unknown token missing from the vocabulary is detected only here, during encode, not
        // at load.
        if (it == vocab.end()) return err("unk token `" + *unk_token + "` is not in the vocabulary");
        // With fuse_unk, a run of unknown characters yields a single unknown id.
        if (!(fuse_unk && last_unk)) symbols.push_back(it->second);
        last_unk = true;
      }
      // Without an unknown token, a character the vocabulary lacks is dropped.
    }
    merge_all(symbols);
    // Ids are appended, because `out` collects the ids of every word in the text.
    out.insert(out.end(), symbols.begin(), symbols.end());
    return {};
  }

  // Applies the best-ranked merge of adjacent symbols (leftmost on a tie) until none is left. A
  // queue of candidate pairs keeps this at n log n, so a long run of letters without a space
  // costs no more than its length suggests.
  void merge_all(std::vector<std::uint32_t>& symbols) const {
    if (symbols.size() < 2) return;
    // The nodes form a doubly linked list over the original positions. A merge keeps the left node
    // and unlinks the right one, so node 0 is never removed.
    struct Node {
      std::uint32_t id;
      std::size_t prev, next;  // kNone at the ends
      bool alive;
    };
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    struct Candidate {
      std::uint32_t rank;
      std::size_t pos;  // the left symbol; positions keep the order of the word
      // With std::greater the queue's top is the lowest rank, and on equal ranks the leftmost
      // position.
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::vector<Node> nodes(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      nodes[i] = {symbols[i], i == 0 ? kNone : i - 1, i + 1 < symbols.size() ? i + 1 : kNone, true};
    }
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    // Queues the pair that starts at `left` if a merge exists for it. kNone and the last node are
    // ignored.
    const auto consider = [&](std::size_t left) {
      if (left == kNone || nodes[left].next == kNone) return;
      auto it = merges.find(key(nodes[left].id, nodes[nodes[left].next].id));
      if (it != merges.end()) queue.push({it->second.rank, left});
    };
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) consider(i);
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Node& left = nodes[top.pos];
      // A left node that has been removed or has no right neighbour left makes the entry stale.
      if (!left.alive || left.next == kNone) continue;
      // A pair that has changed since it was queued no longer has this rank (ranks are unique).
      auto it = merges.find(key(left.id, nodes[left.next].id));
      if (it == merges.end() || it->second.rank != top.rank) continue;
      Node& right = nodes[left.next];
      // The merged id replaces the left symbol, and the right node is unlinked from both sides.
      left.id = it->second.id;
      right.alive = false;
      left.next = right.next;
      if (right.next != kNone) nodes[right.next].prev = top.pos;
      // The new pairs with the previous neighbour and with the new right neighbour are queued.
      // Older entries for those positions are filtered out by the rank check. Example: a, b, c
      // with merges (a,b) of rank 0 and (ab,c) of rank 1: the first pop gives ab, c, which queues
      // (1, 0), and the next pop gives abc.
      consider(left.prev);
      consider(top.pos);
    }
    symbols.clear();
    // The walk starts at node 0, which is always alive, and follows `next` until kNone.
    for (std::size_t i = 0; i != kNone; i = nodes[i].next) symbols.push_back(nodes[i].id);
  }

  // Splits text on added tokens; pieces without an id are ordinary text.
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> split_added(const std::string& text,
                                                                               bool normalized_pass) const {
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> out;
    const auto cps = code_points(text);
    std::size_t plain_from = 0;  // code point index where the pending plain text starts
    std::size_t i = 0;
    // Returns the index of the first code point starting at or after `byte`, which equals
    // cps.size() at the end of the text.
    auto cp_at_byte = [&](std::size_t byte) {
      return static_cast<std::size_t>(
          std::lower_bound(cps.begin(), cps.end(), byte, [](const CodePoint& c, std::size_t b) { return c.begin < b; }) -
          cps.begin());
    };
    while (i < cps.size()) {
      const AddedToken* match = nullptr;
      for (const auto& t : added) {  // longest first: the first hit is the longest one here
        if (t.normalized != normalized_pass || t.content.empty()) continue;
        // Compares the token's bytes at the current code point's offset; the comparison is bounded
        // by the text's end.
        if (text.compare(cps[i].begin, t.content.size(), t.content) != 0) continue;
        const std::size_t end_cp = cp_at_byte(cps[i].begin + t.content.size());
        // The token must end on a code point boundary, so content that would end inside a
        // character is skipped.
        if (end_cp > cps.size() || (end_cp < cps.size() && cps[end_cp].begin != cps[i].begin + t.content.size())) continue;
        if (t.single_word) {
          // single_word: the characters just before and after must not be word characters.
          if (i > 0 && is_word_char(cps[i - 1].c)) continue;
          if (end_cp < cps.size() && is_word_char(cps[end_cp].c)) continue;
        }
        match = &t;
        break;
      }
      if (match == nullptr) {
        ++i;
        continue;
      }
      std::size_t start = i;
      std::size_t end = cp_at_byte(cps[i].begin + match->content.size());
      // lstrip extends backwards over white space, but never into text already emitted, which
      // starts at plain_from.
      if (match->lstrip) {
        while (start > plain_from && is_whitespace(cps[start - 1].c)) --start;
      }
      if (match->rstrip) {
        while (end < cps.size() && is_whitespace(cps[end].c)) ++end;
      }
      // Any pending plain text before the token is emitted first.
      if (start > plain_from) {
        out.emplace_back(text.substr(cps[plain_from].begin, cps[start].begin - cps[plain_from].begin), std::nullopt);
      }
      const std::size_t end_byte = end < cps.size() ? cps[end].begin : text.size();
      // The token's piece includes the white space it absorbed; encode emits only its id. Example
      // with "<x>" and rstrip: "a<x>  b" gives ("a", none), ("<x>  ", id), ("b", none).
      out.emplace_back(text.substr(cps[start].begin, end_byte - cps[start].begin), match->id);
      // Scanning resumes after the token and any white space it absorbed.
      plain_from = i = end;
    }
    if (plain_from < cps.size()) out.emplace_back(text.substr(cps[plain_from].begin), std::nullopt);
    return out;
  }

  Result<std::vector<std::uint32_t>> encode(std::string_view input, bool add_special_tokens) const {
    // UTF-8 validity is checked up front; the code point walks that follow rely on it.
    if (!text::is_valid_utf8(input)) return err("input is not valid UTF-8");
    std::vector<std::uint32_t> ids;
    // The first pass matches only added tokens with normalized false, against the raw text; their
    // ids bypass normalization.
    for (auto& [raw, raw_id] : split_added(std::string(input), false)) {
      if (raw_id) {
        ids.push_back(*raw_id);
        continue;
      }
      auto normalized = normalize(std::move(raw));
      if (!normalized) return std::move(normalized).take_error();
      // The second pass matches the normalized added tokens, against the normalized text.
      for (auto& [piece, id] : split_added(*normalized, true)) {
        if (id) {
          ids.push_back(*id);
          continue;
        }
        // Each piece is pre-tokenized alone, so no word spans an added token.
        auto words = pre_tokenize({std::move(piece)});
        if (!words) return std::move(words).take_error();
        for (const auto& w : *words) {
          if (auto st = bpe(w, ids); !st) return std::move(st).take_error();
        }
      }
    }
    // An unsupported post-processor is an error only when special tokens are asked for.
    if (add_special_tokens && !post.supported) return err("unsupported post-processor `" + post.unsupported + "`");
    const std::size_t extra = add_special_tokens ? post.before.size() + post.after.size() : 0;
    if (truncation) {
      // Room is kept for the special tokens. Example: max_length 8 with one id before and one
      // after keeps 6 text ids. When max_length is at most `extra`, only the special tokens
      // remain.
      const std::size_t keep = truncation->max_length > extra ? truncation->max_length - extra : 0;
      if (ids.size() > keep) {
        if (truncation->left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
        else ids.resize(keep);
      }
    }
    if (add_special_tokens) {
      ids.insert(ids.begin(), post.before.begin(), post.before.end());
      ids.insert(ids.end(), post.after.begin(), post.after.end());
    }
    if (padding) {
      // Without a fixed length, the target is the current length, so only multiple_of can add
      // padding. Example: 10 ids with multiple_of 8 gives a target of 16, so 6 pad ids are added.
      // A fixed length below the count adds nothing and never cuts.
      std::size_t target = padding->fixed.value_or(ids.size());
      if (padding->multiple_of > 0 && target % padding->multiple_of != 0) {
        target += padding->multiple_of - target % padding->multiple_of;
      }
      if (ids.size() < target) {
        const std::size_t n = target - ids.size();
        ids.insert(padding->left ? ids.begin() : ids.end(), n, padding->pad_id);
      }
    }
    return ids;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace {

Result<std::unique_ptr<Tokenizer::Impl>> build(const json& root);

// Whether arrays and objects nest deeper than `limit` anywhere in the text (brackets inside
// strings do not count). Values are copied, printed and built recursively, so a file nested a
// million deep would end the process on a full stack; this is checked before parsing. Anything
// else wrong with the text is left to the parser.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // A single pass that tracks depth outside strings. A backslash inside a string skips the next
  // character, so an escaped quote does not end the string. Example with limit 2: "[[[1]]]"
  // returns true at the third bracket.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string too_large() { return "tokenizer.json is larger than " + std::to_string(kMaxFileBytes) + " bytes"; }

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  // The size check runs before the scan, and the scan runs before parsing, so neither the scan nor
  // the parser ever sees oversized input.
  if (json_text.size() > kMaxFileBytes) return err(too_large());
  if (nests_deeper_than(json_text, kMaxNesting)) {
    return err("tokenizer.json nests deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    // A number beyond a double's range comes as out_of_range, not parse_error.
    return err("tokenizer.json is not valid JSON: " + wire::json_error_text(e.what()));
  }
  if (!root.is_object()) return err("tokenizer.json is not a JSON object");
  // The builder reads members with nlohmann's checked accessors; a member of the wrong type ends
  // the load with that accessor's message.
  try {
    // Failures reported by build come back as Results; exceptions thrown by the checked accessors
    // are caught below.
    auto impl = build(root);
    if (!impl) return std::move(impl).take_error();
    return Tokenizer(std::move(*impl));
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read right after the failed open, before any other call can change it.
    const int e = errno;
    return err(std::system_category().message(e) + " (os error " + std::to_string(e) + ")");
  }
  // An oversized file is refused unread; one whose size is not known beforehand is read up to one
  // byte past the bound.
  std::error_code ec;
  // When the size cannot be determined, `ec` is set and the file is read anyway, bounded by the
  // loop below.
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kMaxFileBytes) return err(too_large());
  std::string text;
  char chunk[1 << 16];
  // Reading stops at end of file or once the text has grown past the bound, so an oversized file
  // is never read in full.
  while (in && text.size() <= kMaxFileBytes) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // End of file sets eof and fail but not bad, so only a real read error is reported here.
  if (in.bad()) return err("cannot read " + path.string());
  if (text.size() > kMaxFileBytes) return err(too_large());
  return from_json(text);
}

namespace {

Result<std::unique_ptr<Tokenizer::Impl>> build(const json& root) {
  auto impl = std::make_unique<Tokenizer::Impl>();
  // at() throws when "model" is missing; from_json turns that into an error. The model type
  // defaults to BPE when absent.
  const json& model = root.at("model");
  const std::string model_type = str_or(model, "type", "BPE");
  if (model_type != "BPE") return err("unsupported model `" + model_type + "`");
  if (!model.at("vocab").is_object()) return err("model vocab is not an object");

  // A later write for the same id replaces the text, so an added token's content overrides a model
  // token with the same id in decoding.
  auto set_token = [&](std::uint32_t id, const std::string& token) {
    impl->id_to_token[id] = token;
    impl->id_bound = std::max(impl->id_bound, std::size_t{id} + 1);
  };
  for (const auto& entry : model["vocab"].items()) {
    const std::string& token = entry.key();
    auto v = read_id(entry.value(), kMaxVocabSize, [&] { return "model.vocab `" + token + "`"; });
    if (!v) return std::move(v).take_error();
    impl->vocab.emplace(token, *v);
    set_token(*v, token);
  }
  if (auto u = model.find("unk_token"); u != model.end() && u->is_string()) impl->unk_token = u->get<std::string>();
  impl->continuing_subword_prefix = str_or(model, "continuing_subword_prefix", "");
  impl->end_of_word_suffix = str_or(model, "end_of_word_suffix", "");
  impl->fuse_unk = bool_or(model, "fuse_unk", false);
  impl->byte_fallback = bool_or(model, "byte_fallback", false);
  impl->ignore_merges = bool_or(model, "ignore_merges", false);

  std::uint32_t rank = 0;
  for (const auto& m : model.value("merges", json::array())) {
    std::string a, b;
    // The string form must contain exactly one space; the array form is two strings, and get()
    // throws for anything else.
    if (m.is_string()) {
      const auto s = m.get<std::string>();
      const auto space = s.find(' ');
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
        return err("merge `" + s + "` is not two tokens");
      }
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (m.is_array() && m.size() == 2) {
      a = m[0].get<std::string>();
      b = m[1].get<std::string>();
    } else {
      return err("merge " + m.dump() + " is not two tokens");
    }
    auto ia = impl->vocab.find(a), ib = impl->vocab.find(b);
    if (ia == impl->vocab.end()) return err("merge token `" + a + "` is not in the vocabulary");
    if (ib == impl->vocab.end()) return err("merge token `" + b + "` is not in the vocabulary");
    // The merged text is `a` followed by `b` without its continuing prefix. Example with "##": the
    // merge "a ##b" expects "ab" in the vocabulary.
    std::string merged = a;
    const auto& prefix = impl->continuing_subword_prefix;
    merged += !prefix.empty() && b.starts_with(prefix) ? b.substr(prefix.size()) : b;
    auto im = impl->vocab.find(merged);
    if (im == impl->vocab.end()) return err("merged token `" + merged + "` is not in the vocabulary");
    // emplace keeps the first entry, so a repeated pair keeps its lower rank.
    impl->merges.emplace(Tokenizer::Impl::key(ia->second, ib->second), Tokenizer::Impl::Merge{rank++, im->second});
  }

  std::size_t added_index = 0;
  for (const auto& t : root.value("added_tokens", json::array())) {
    AddedToken a;
    auto id = read_id(t.at("id"), kMaxVocabSize, [&] { return "added_tokens[" + std::to_string(added_index) + "].id"; });
    if (!id) return std::move(id).take_error();
    ++added_index;
    a.id = *id;
    a.content = t.at("content").get<std::string>();
    a.single_word = bool_or(t, "single_word", false);
    a.lstrip = bool_or(t, "lstrip", false);
    a.rstrip = bool_or(t, "rstrip", false);
    a.special = bool_or(t, "special", false);
    // Unless the file says otherwise, special tokens are matched on the raw text and other added
    // tokens on the normalized text.
    a.normalized = bool_or(t, "normalized", !a.special);
    set_token(a.id, a.content);
    if (a.special) impl->special_ids.insert(a.id);
    impl->added.push_back(std::move(a));
  }
  // Ordering longest first lets split_added take the first hit as the longest match at each
  // position.
  std::stable_sort(impl->added.begin(), impl->added.end(),
                   [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });

  auto normalizer = build_normalizer(root.value("normalizer", json()));
  if (!normalizer) return std::move(normalizer).take_error();
  impl->normalize = std::move(*normalizer);
  bool byte_level = false;
  auto pre = build_pre_tokenizer(root.value("pre_tokenizer", json()), byte_level);
  if (!pre) return std::move(pre).take_error();
  impl->pre_tokenize = std::move(*pre);
  auto decoder = build_decoder(root.value("decoder", json()));
  if (!decoder) return std::move(decoder).take_error();
  impl->decoder = std::move(*decoder);
  // Runs after the vocabulary and added tokens are read, so id_bound already covers every id they
  // define.
  auto post = build_post_processor(root.value("post_processor", json()), "post_processor", impl->id_bound);
  if (!post) return std::move(post).take_error();
  impl->post = std::move(*post);

  if (const auto& t = root.value("truncation", json()); t.is_object()) {
    auto max_length = read_length(t.at("max_length"), "truncation.max_length");
    if (!max_length) return std::move(max_length).take_error();
    // Only the exact direction "Left" truncates from the front; anything else keeps the front.
    impl->truncation = Truncation{*max_length, str_or(t, "direction", "Right") == "Left"};
  }
  if (const auto& p = root.value("padding", json()); p.is_object()) {
    Padding pad;
    // A strategy that is not an object, such as the default "BatchLongest", leaves `fixed` empty.
    const auto& strategy = p.value("strategy", json("BatchLongest"));
    if (strategy.is_object() && strategy.contains("Fixed")) {
      auto fixed = read_length(strategy["Fixed"], "padding.strategy.Fixed");
      if (!fixed) return std::move(fixed).take_error();
      pad.fixed = *fixed;
    }
    pad.left = str_or(p, "direction", "Right") == "Left";
    // A null pad_to_multiple_of means no rounding.
    if (auto m = p.find("pad_to_multiple_of"); m != p.end() && !m->is_null()) {
      auto multiple_of = read_length(*m, "padding.pad_to_multiple_of");
      if (!multiple_of) return std::move(multiple_of).take_error();
      pad.multiple_of = *multiple_of;
    }
    if (auto id = p.find("pad_id"); id != p.end()) {
      auto pad_id = read_id(*id, impl->id_bound, [] { return std::string("padding.pad_id"); });
      if (!pad_id) return std::move(pad_id).take_error();
      pad.pad_id = *pad_id;
    }
    impl->padding = pad;
  }
  return impl;
}

}  // namespace

// Turns any exception thrown inside encoding, such as an allocation failure, into an error.
Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  try {
    return impl_->encode(text, add_special_tokens);
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  try {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    // Ids with no token are skipped silently, and special ids are skipped when asked. The
    // decoder's output pieces are then concatenated.
    for (const auto id : ids) {
      auto token = impl_->id_to_token.find(id);
      if (token == impl_->id_to_token.end()) continue;
      if (skip_special_tokens && impl_->special_ids.contains(id)) continue;
      tokens.push_back(token->second);
    }
    std::string out;
    for (auto& piece : impl_->decoder(std::move(tokens))) out += piece;
    return out;
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are searched first, so when an added token and a vocabulary entry share the same
  // text, the added token's id wins.
  for (const auto& a : impl_->added) {
    if (a.content == token) return a.id;
  }
  auto it = impl_->vocab.find(std::string(token));
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  auto it = impl_->id_to_token.find(id);
  if (it == impl_->id_to_token.end()) return std::nullopt;
  return it->second;
}

bool Tokenizer::is_special(std::uint32_t id) const { return impl_->special_ids.contains(id); }

// Returns the largest id plus one, counting added tokens, which can differ from the number of
// entries.
std::size_t Tokenizer::vocab_size() const { return impl_->id_bound; }

}  // namespace tovik::tokenizer
