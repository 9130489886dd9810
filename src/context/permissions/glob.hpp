#pragma once
// Glob patterns for window labels and file-system scopes. "*" matches any run of characters and
// "?" one character, neither crossing "/" when separators are literal; a component that is exactly
// "**" matches any number of components; "[…]" is a character class ("[!…]" negated); "\" escapes.
// With `literal_leading_dot`, no wildcard matches the "." that begins a name.
#include <string>
#include <string_view>
#include <vector>

namespace tovik::permissions {

struct GlobOptions {
  bool literal_separator = false;
  bool literal_leading_dot = false;
};

class Glob {
 public:
  explicit Glob(std::string pattern, GlobOptions options = {});
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  GlobOptions options_;
};

// Escapes every glob metacharacter so that `text` matches only itself.
std::string glob_escape(std::string_view text);

}  // namespace tovik::permissions
