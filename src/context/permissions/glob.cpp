/*
 * Matches text against shell-style glob patterns with "*", "?", "[...]" classes, backslash escapes
 * and, when separators are literal, "**" spanning path components. glob_escape produces patterns
 * that match a string literally. Matcher walks the pattern and the text together and backtracks by
 * recursion at each wildcard.
 */
#include "context/permissions/glob.hpp"

#include <optional>

namespace tovik::permissions {
namespace {

// Matches one character class starting at pattern[i] == '['; returns the index after "]" and whether
// `c` is in it, or nothing when the class is not closed (then "[" is literal).
std::optional<std::pair<std::size_t, bool>> match_class(std::string_view p, std::size_t i, char c) {
  std::size_t j = i + 1;
  bool negate = false;
  // A "!" or "^" right after "[" negates the class. A "]" in the first member place is a member,
  // so "[]a]" holds "]" and "a".
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  while (j < p.size() && (p[j] != ']' || first)) {
    first = false;
    char lo = p[j];
    if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
    char hi = lo;
    // A "-" not followed by "]" forms a range: "[a-c]" tested with "b" gives lo 'a', hi 'c' and a
    // match. In "[a-]" the "-" stays literal.
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      hi = p[j + 2];
      if (hi == '\\' && j + 3 < p.size()) {
        hi = p[j + 3];
        ++j;
      }
      j += 2;
    }
    if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(c) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi)) {
      found = true;
    }
    ++j;
  }
  if (j >= p.size()) return std::nullopt;
  return std::make_pair(j + 1, found != negate);
}

class Matcher {
 public:
  Matcher(std::string_view p, std::string_view t, GlobOptions o) : p_(p), t_(t), o_(o) {}

  bool run(std::size_t pi, std::size_t ti) const {
    while (pi < p_.size()) {
      char pc = p_[pi];
      // "**" as a whole component (or the whole pattern) spans components.
      if (pc == '*' && pi + 1 < p_.size() && p_[pi + 1] == '*' && o_.literal_separator &&
          (pi == 0 || p_[pi - 1] == '/') && (pi + 2 == p_.size() || p_[pi + 2] == '/')) {
        std::size_t rest = pi + 2;
        if (rest == p_.size()) return all_components_ok(ti, t_.size());
        // "**/" may match zero components.
        if (run(rest + 1, ti)) return true;
        for (std::size_t k = ti; k < t_.size(); ++k) {
          if (t_[k] == '/' && all_components_ok(ti, k) && run(rest + 1, k + 1)) return true;
        }
        return false;
      }
      if (pc == '*') {
        while (pi < p_.size() && p_[pi] == '*') ++pi;
        // Tries every split point, growing the span one wild_ok character at a time, so "*" stops
        // at "/" and never takes a leading dot.
        for (std::size_t k = ti;; ++k) {
          if (k > ti && !wild_ok(k - 1)) break;
          if (run(pi, k)) return true;
          if (k >= t_.size()) break;
        }
        return false;
      }
      if (ti >= t_.size()) return false;
      char tc = t_[ti];
      if (pc == '?') {
        if (!wild_ok(ti)) return false;
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '[') {
        if (auto cls = match_class(p_, pi, tc)) {
          // Like "?", a class cannot match "/" or a leading dot.
          if (!cls->second || !wild_ok(ti)) return false;
          pi = cls->first;
          ++ti;
          continue;
        }
      }
      // A backslash makes the next pattern character literal; a lone trailing backslash is itself
      // literal.
      if (pc == '\\' && pi + 1 < p_.size()) pc = p_[++pi];
      if (pc != tc) return false;
      ++pi;
      ++ti;
    }
    return ti == t_.size();
  }

 private:
  // May a wildcard consume t_[k]?
  bool wild_ok(std::size_t k) const {
    if (o_.literal_separator && t_[k] == '/') return false;
    // A dot counts as leading at the start of the text or right after a "/".
    if (o_.literal_leading_dot && t_[k] == '.' && (k == 0 || (o_.literal_separator && t_[k - 1] == '/'))) return false;
    return true;
  }
  // Components of t_[from, to) matched by "**": none may begin with a dot when dots are literal.
  bool all_components_ok(std::size_t from, std::size_t to) const {
    if (!o_.literal_leading_dot) return true;
    for (std::size_t k = from; k < to; ++k) {
      if (t_[k] == '.' && (k == from || t_[k - 1] == '/')) return false;
    }
    return true;
  }

  std::string_view p_, t_;
  GlobOptions o_;
};

}  // namespace

Glob::Glob(std::string pattern, GlobOptions options) : pattern_(std::move(pattern)), options_(options) {}

bool Glob::matches(std::string_view text) const { return Matcher(pattern_, text, options_).run(0, 0); }

std::string glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Example: "/tmp/a[1]" becomes "/tmp/a\[1\]".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '{' || c == '}' || c == '!') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tovik::permissions
